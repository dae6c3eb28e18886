// A connection's deadline: one timer of its loop, moved as the connection
// passes from phase to phase.
#pragma once

#include "platform/runtime/event_loop.h"
#include "platform/runtime/timer_queue.h"

namespace platform {

/// When it passes, Expire() is called once, and the owner then ends on its
/// own time (a connection closes its socket, and its pending wait completes
/// with an error).
///
/// Moving a deadline later, as every request does phase after phase, costs
/// a store: the timer stays armed for the earlier time and, when that comes,
/// is armed for the current one. Moving it earlier arms it anew. A deadline
/// found passed is judged in the loop's next turn, after that turn's ready
/// I/O and the other timers then due: after a stop of the process, work
/// that was waiting (a request that arrived, a pause that ended) is done
/// before anyone's time-out, without a second clock.
class Deadline : private LoopTimer {
public:
    explicit Deadline(EventLoop& loop) noexcept : loop_(loop) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void ExpiresAt(Clock::time_point at) {
        at_ = at;
        judging_ = false;
        if (!Armed() || at < DueAt()) loop_.Arm(*this, at);
    }
    /// No deadline: Expire() is not called until the next ExpiresAt().
    void Disarm() noexcept {
        at_ = Clock::time_point::max();
        loop_.Disarm(*this);
    }
    bool DeadlineArmed() const noexcept { return Armed(); }

protected:
    ~Deadline() = default;

private:
    virtual void Expire() noexcept = 0;
    std::coroutine_handle<> OnTime() final;

    EventLoop& loop_;
    Clock::time_point at_ = Clock::time_point::max();
    // Found passed in the last round: expires at the next unless moved.
    bool judging_ = false;
};

}  // namespace platform
