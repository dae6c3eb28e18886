// Serves the requests of one connection, in order, until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

/// How much an idle connection reads when its next request begins to
/// arrive: a short request whole, so that it costs one read; a longer one is
/// read on into the connection's input buffer.
inline constexpr std::size_t kIdleReadSize = 56;

/// Per-thread helpers; either may be null, as in tests without a server.
struct ConnectionResources {
    DeadlineSweeper* sweeper = nullptr;
    StatePool* pool = nullptr;
};

/// Serves the requests arriving on `transport`, in order, from the one whose
/// clock started at `requestStart` and whose first bytes, `received`, were
/// read while the connection was idle, until the connection falls idle with
/// nothing left to read (returns true: the caller waits for readability and
/// calls again) or ends (returns false: the peer left, a deadline passed, a
/// request asked to close or could not be parsed, or a handler threw, which
/// is logged). While idle the connection holds no buffers and no coroutine.
Task<bool> ServeRequests(Transport& transport, Deadline& deadline,
                         const ConnectionSettings& settings, StatePool* pool,
                         Clock::time_point requestStart, std::string_view received);

/// Serves a whole connection, idle waits included, until it ends. The
/// caller owns `transport` and closes it afterwards.
Task<void> ServeConnection(Transport& transport, const ConnectionSettings& settings,
                           ConnectionResources resources);

}  // namespace platform
