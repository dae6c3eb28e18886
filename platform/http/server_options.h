// The settings of a server and of every connection it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/runtime/loop_time.h"

namespace platform {

struct ServerOptions {
    /// "host:port". A wildcard host ("0.0.0.0", "::" or empty) listens on one
    /// dual-stack IPv6 socket where the host has IPv6, else on IPv4.
    std::string address = "0.0.0.0:8085";
    /// A socket already bound and listening, passed by a supervisor
    /// (systemd's socket activation): served in place of binding `address`,
    /// and owned by the server from Listen(). -1: none.
    int listeningSocket = -1;
    /// Header read: starts when a request's first byte arrives (at accept,
    /// for a connection's first request) and ends when its header has.
    std::chrono::milliseconds readHeaderTimeout{5000};
    /// Whole request: starts with the header read's clock and also bounds
    /// the body.
    std::chrono::milliseconds readTimeout{10000};
    /// Handler and response: starts when the request's header has arrived
    /// and ends when the response is written.
    std::chrono::milliseconds writeTimeout{10000};
    /// Idle: starts when a response is written and ends when the next
    /// request's first byte arrives.
    std::chrono::milliseconds idleTimeout{60000};
    /// Graceful stop (Server::Drain): starts when it is asked for and ends
    /// Serve() while connections are still open, which are then dropped.
    std::chrono::milliseconds drainTimeout{10000};
    /// Request line and header may hold this many bytes, plus 4,096 of slack.
    std::uint32_t maxHeaderBytes = 1 << 20;
    /// What requests in progress may hold, all connections together: input
    /// beyond a few KiB per connection, the request line's copies, the
    /// response buffers and the pooled states. A request that needs more
    /// once it is spent gets the 431 reply, and its connection closes.
    std::size_t requestMemoryBytes = std::size_t{128} << 20;
    /// Serving threads; 0 means one per CPU the process may use (UsableCpus).
    unsigned threads = 0;
    /// Where the serving threads read the time; the monotonic clock when
    /// null. Tests put a clock of their own here.
    TimeSource* clock = nullptr;
};

}  // namespace platform
