// Listen-and-serve: the listener, the serving threads and their settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/router.h"

namespace platform {

struct ServerOptions {
    /// "host:port". A wildcard host ("0.0.0.0" or empty) listens on one
    /// dual-stack IPv6 socket where the host has IPv6, else on IPv4.
    std::string address = "0.0.0.0:8085";
    /// From the start of reading a request until its header has arrived.
    std::chrono::milliseconds readHeaderTimeout{5000};
    /// From the start of reading a request until all of it has arrived.
    std::chrono::milliseconds readTimeout{10000};
    /// From the end of a request's header until its response is written.
    std::chrono::milliseconds writeTimeout{10000};
    /// From the end of a response until the next request begins.
    std::chrono::milliseconds idleTimeout{60000};
    /// Request line and header may hold this many bytes, plus 4,096 of slack.
    std::uint32_t maxHeaderBytes = 1 << 20;
    /// Serving threads; 0 means one per core.
    unsigned threads = 0;
};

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
