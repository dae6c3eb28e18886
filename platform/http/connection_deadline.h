// When a client is cut off. A connection's life is a loop of phases, in the
// order a request lives:
//
//   phase           its deadline                 whose clock starts when
//   Idle            entered + idle time-out      the last answer has left
//   Header          request start + header read  the request's clock starts:
//                                                 - the thread took a new
//                                                   connection (its first
//                                                   request);
//                                                 - the first bytes of a
//                                                   kept-alive connection's
//                                                   next request arrived;
//                                                 - the request before a
//                                                   pipelined one ended
//   Handler         header end + write time-out  the header arrived whole,
//   Answer          (the same)                    or was refused
//   Body            request start + read time-out (the request's clock)
//   LingeringClose  entered + 1 s                 the connection began to
//                                                 close
//
// The time-outs are the server's options (server_options.h). Times are the
// loop's, read once a turn (loop_time.h).
//
// The judgement: a deadline's timer that finds it passed hands it to the
// loop, which judges it in the next turn's judgement step, behind that
// turn's ready I/O and due timers (event_loop.h), unless the connection
// moved on first. Then the connection's transport closes; its pending read
// or write fails in the loop's next deferred round, and the connection ends.
#pragma once

#include <chrono>

#include "platform/runtime/deadline.h"
#include "platform/runtime/event_loop.h"

namespace platform {

struct ServingThread;
class Transport;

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

/// How long a lingering close waits for the client to finish sending.
inline constexpr Clock::duration kLingerTimeout = std::chrono::seconds(1);

/// A connection's deadline and the clocks of its request in progress.
class ConnectionDeadline : private Deadline {
public:
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    // The events that start a request's clocks.
    /// The thread took a new connection: its first request's clock starts.
    void Accepted() noexcept { requestStart_ = DeadlineLoop().Now(); }
    /// A request's first bytes arrived: its clock starts, unless it started
    /// when the connection was taken.
    void FirstBytesArrived() noexcept {
        if (requestStart_ == Clock::time_point{}) requestStart_ = DeadlineLoop().Now();
    }
    /// The request before a pipelined one has ended: the next one's clock
    /// starts, since its bytes are already here.
    void PreviousRequestEnded() noexcept { requestStart_ = DeadlineLoop().Now(); }
    /// The header arrived whole, or was refused: the handler's clock starts.
    void HeaderEnded() noexcept { headerEnd_ = DeadlineLoop().Now(); }

    /// Enters `phase` at the loop's time: the one place a connection's
    /// deadline is set.
    void EnterPhase(Phase phase);

    using Deadline::DeadlineArmed;

protected:
    explicit ConnectionDeadline(ServingThread& thread) noexcept;
    ~ConnectionDeadline() = default;

    /// No deadline: the connection is closing.
    void DisarmDeadline() noexcept { Deadline::Disarm(); }
    /// The transport the judgement closes.
    virtual Transport& transport() = 0;

    ServingThread& thread_;

private:
    void Expire() noexcept final;

    // When the request in progress began to arrive; unset (the epoch) while
    // the connection is idle.
    Clock::time_point requestStart_{};
    // When its header had arrived, or was refused.
    Clock::time_point headerEnd_{};
#ifndef NDEBUG
    // The phase entered last, to check their order.
    Phase entered_ = Phase::Idle;
#endif
};

}  // namespace platform
