// When each phase of a request's life must end: the one place that turns
// the server's time-outs and a request's clocks into a connection's
// deadline.
#pragma once

#include <chrono>

#include "platform/http/server_options.h"
#include "platform/runtime/deadline.h"

namespace platform {

/// The phases of one request, in the order it lives.
enum class Phase {
    /// Between requests: waiting for the next request's first byte.
    Idle,
    /// Reading the request line and header fields.
    Header,
    /// The handler runs (or the platform picks its own reply).
    Handler,
    /// The response is written.
    Answer,
    /// Body bytes the handler left unread are read and dropped, to learn
    /// whether the connection can carry another request.
    Body,
    /// A closing connection reads what the client still sends, so that the
    /// close does not turn into a reset that destroys the response.
    LingeringClose,
};

/// The clocks of the request in progress.
struct RequestClocks {
    /// When its first byte arrived; for a connection's first request, when
    /// the connection was accepted.
    Clock::time_point requestStart;
    /// When its header had arrived, or was refused.
    Clock::time_point headerEnd;
};

/// How long a lingering close waits for the client to finish sending.
inline constexpr Clock::duration kLingerTimeout = std::chrono::seconds(1);

/// The deadline of `phase`, entered at `now`.
constexpr Clock::time_point PhaseDeadline(Phase phase, const ServerOptions& options,
                                          const RequestClocks& clocks, Clock::time_point now) {
    switch (phase) {
        case Phase::Idle:
            return now + options.idleTimeout;
        case Phase::Header:
            return clocks.requestStart + options.readHeaderTimeout;
        case Phase::Handler:
        case Phase::Answer:
            // One write time-out covers the handler and its response.
            return clocks.headerEnd + options.writeTimeout;
        case Phase::Body:
            // The read time-out bounds the whole request, body included,
            // though the body is read after the answer has left.
            return clocks.requestStart + options.readTimeout;
        case Phase::LingeringClose:
            return now + kLingerTimeout;
    }
    return now;
}

}  // namespace platform
