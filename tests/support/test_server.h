// An in-process server on 127.0.0.1 and a free port, with short time-outs,
// stopped and joined when the fixture goes.
#pragma once

#include <thread>

#include "platform/http/server.h"

namespace testing_support {

inline platform::ServerOptions ShortTimeouts() {
    using namespace std::chrono_literals;
    platform::ServerOptions options;
    // Port 0 lets the kernel choose a free port, so tests have to ask Port() for the real one.
    options.address = "127.0.0.1:0";
    options.readHeaderTimeout = 500ms;
    options.readTimeout = 1000ms;
    options.writeTimeout = 1000ms;
    options.idleTimeout = 1000ms;
    options.threads = 2;
    return options;
}

class TestServer {
public:
    explicit TestServer(const platform::ServeMux& mux,
                        platform::ServerOptions options = ShortTimeouts())
        : server_(std::move(options), mux) {
        // Listening happens on the constructing thread, so its error is settled before a test can
        // ask for it, and the serving thread starts only on success.
        listenError_ = server_.Listen();
        if (!listenError_) thread_ = std::thread([this] { server_.Serve(); });
    }
    ~TestServer() {
        // Shutdown comes before the join, which waits for Serve() to return. After a failed
        // Listen() there is no thread to join.
        server_.Shutdown();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t Port() const { return server_.Port(); }
    const platform::ServeError& ListenError() const { return listenError_; }

private:
    platform::Server server_;
    platform::ServeError listenError_;
    std::thread thread_;
};

}  // namespace testing_support
