// The HTTP server: a listener whose connections are served, each on one of
// the serving threads, by the HTTP/1 connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/router.h"
#include "platform/http/server_options.h"
#include "platform/net/listener.h"

namespace platform {

class Server {
public:
    Server(ServerOptions options, const ServeMux& mux);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds and listens; after it succeeds, Port() is the bound port.
    ServeError Listen();
    std::uint16_t Port() const;
    /// Serves until accepting fails for good or Shutdown() is called; the
    /// calling thread is one of the serving threads.
    ServeError Serve();
    /// Ends Serve() from any thread; connections in progress are dropped.
    void Shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
