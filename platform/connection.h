// Serves the requests of one connection, in order, until it ends.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "platform/connection_state.h"
#include "platform/deadline.h"
#include "platform/router.h"
#include "platform/transport.h"

namespace platform {

struct ConnectionSettings {
    const ServeMux* mux = nullptr;
    /// From the start of reading a request until its header has arrived.
    Clock::duration readHeaderTimeout;
    /// From the start of reading a request until its body has arrived.
    Clock::duration readTimeout;
    /// From the end of a request's header until its response is written.
    Clock::duration writeTimeout;
    /// From the end of a response until the next request begins to arrive.
    Clock::duration idleTimeout;
    /// The request line and header may hold this many bytes and 4,096 more.
    std::uint32_t maxHeaderBytes = 1 << 20;
};

/// Per-thread helpers; either may be null, as in tests without a server.
struct ConnectionResources {
    DeadlineSweeper* sweeper = nullptr;
    StatePool* pool = nullptr;
};

/// Reads requests from `transport`, routes each through `settings.mux` and
/// writes the responses, until the peer leaves, a deadline passes, a request
/// asks to close or cannot be parsed, or a handler throws (which is logged).
/// The caller owns `transport` and closes it afterwards.
boost::asio::awaitable<void> ServeConnection(Transport& transport,
                                             const ConnectionSettings& settings,
                                             ConnectionResources resources);

}  // namespace platform
