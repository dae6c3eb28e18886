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

    /// Binds and listens, or takes the options' listening socket; after it
    /// succeeds, Port() is the bound port.
    ServeError Listen();
    std::uint16_t Port() const;
    /// Serves until accepting fails for good or Shutdown() is called; the
    /// calling thread is one of the serving threads.
    ServeError Serve();
    /// Ends Serve() from any thread; connections in progress are dropped.
    void Shutdown();
    /// Stops gracefully, from any thread: the listening socket closes at
    /// once, and so do the connections idle between requests; every request
    /// whose first byte has arrived is served, its answer closing its
    /// connection. Serve() then returns no error once the last connection
    /// has closed, or when the options' drain time-out has passed.
    void Drain();
    /// Drains once `fd` becomes readable, and reads it: where a signal's
    /// handler asks for the graceful stop. Before Serve().
    void DrainWhenReadable(int fd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
