// A deadline: one timer of its loop, moved as its owner passes from step to
// step, and judged by the loop a turn after it is found passed.
#pragma once

#include "platform/runtime/event_loop.h"
#include "platform/runtime/timer_queue.h"

namespace platform {

/// When it has passed, the loop calls Expire() once, in the judgement step
/// of the turn after the one whose timers found it passed (event_loop.h):
/// after a stop of the process, work that was waiting (a request that
/// arrived, a pause that ended) is done before anyone's time-out. The owner
/// then ends on its own time.
///
/// Moving a deadline later, as a connection does phase after phase, costs a
/// store: the timer stays armed for the earlier time and, when that comes,
/// is armed for the current one. Moving it earlier arms it anew.
class Deadline : private LoopTimer {
public:
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// Armed, or found passed and awaiting its judgement.
    bool DeadlineArmed() const noexcept { return Armed() || awaitingJudgement(); }

protected:
    explicit Deadline(EventLoop& loop) noexcept : loop_(loop) {}
    ~Deadline();

    /// Inline: a request moves its deadline phase after phase.
    void ExpiresAt(Clock::time_point at) {
        if (awaitingJudgement()) loop_.unjudge(*this);
        at_ = at;
        if (!Armed() || at < DueAt()) loop_.Arm(*this, at);
    }
    /// No deadline: Expire() is not called until the next ExpiresAt().
    void Disarm() noexcept;
    EventLoop& DeadlineLoop() const noexcept { return loop_; }

private:
    friend class EventLoop;

    virtual void Expire() noexcept = 0;
    std::coroutine_handle<> OnTime() final;
    // Found passed: the timer is out of the queue, the time is kept.
    bool awaitingJudgement() const noexcept {
        return !Armed() && at_ != Clock::time_point::max();
    }
    // The loop's judgement, of a deadline neither moved nor disarmed since
    // it was found passed.
    void judge() noexcept;

    EventLoop& loop_;
    Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace platform
