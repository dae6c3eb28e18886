// Listen-and-serve: the listener, the accept loop and the serving threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/router.h"
#include "platform/server_options.h"

namespace platform {

/// A listen address taken apart.
struct ListenAddress {
    /// Without brackets: "127.0.0.1", "::1"; empty for ":8085".
    std::string host;
    std::uint16_t port = 0;
    /// "", "0.0.0.0" and "::" listen on every address.
    bool wildcard = false;
};

/// Splits "host:port" or "[ipv6]:port". Nothing when the port is not a
/// decimal number up to 65535, or an IPv6 host lacks its brackets.
std::optional<ListenAddress> ParseListenAddress(std::string_view address);

/// Why serving ended: the failed operation ("listen tcp 0.0.0.0:8085: bind")
/// and the system's reason.
struct ServeError {
    std::string operation;
    std::error_code code;

    explicit operator bool() const { return static_cast<bool>(code); }
    /// "listen tcp 0.0.0.0:8085: bind: Address already in use".
    std::string Text() const;
};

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

/// Listen() then Serve(); returns only with the error that ended serving.
ServeError ListenAndServe(const ServerOptions& options, const ServeMux& mux);

}  // namespace platform
