// Where a loop keeps its timers: ordered by the time they are due, so that
// arming, disarming and finding the earliest cost O(log n) whoever uses them.
#pragma once

#include <coroutine>

#include <boost/intrusive/set.hpp>

#include "platform/runtime/loop_time.h"

namespace platform {

/// A time at which a loop calls OnTime(), once per arming. A timer still
/// armed when it is destroyed leaves its queue. OnTime() returns the chain
/// the time woke, or null: the loop resumes it once the call has returned.
class LoopTimer
    : public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>,
                                             boost::intrusive::optimize_size<true>> {
public:
    virtual std::coroutine_handle<> OnTime() = 0;
    bool Armed() const { return is_linked(); }
    Clock::time_point DueAt() const { return at_; }

protected:
    LoopTimer() = default;
    ~LoopTimer() = default;
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

private:
    friend class TimerQueue;
    Clock::time_point at_ = Clock::time_point::max();
};

/// The armed timers of one loop, earliest first; timers due at the same
/// time fire in the order they were armed.
class TimerQueue {
public:
    TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;
    ~TimerQueue() { Clear(); }

    /// Arms `timer` for `at`, or moves it there.
    void Arm(LoopTimer& timer, Clock::time_point at);
    void Disarm(LoopTimer& timer) noexcept;
    bool Empty() const { return timers_.empty(); }
    /// When the earliest timer is due; max() when none is armed.
    Clock::time_point Earliest() const {
        return timers_.empty() ? Clock::time_point::max() : timers_.begin()->at_;
    }
    /// Fires every timer due at or before `now`. A timer armed again by a
    /// call for a time already passed fires in the next round, not this
    /// one, so that a call cannot hold the loop. Returns how many fired.
    std::size_t FireDue(Clock::time_point now);
    /// Disarms every timer without firing it.
    void Clear() noexcept { timers_.clear(); }

private:
    struct ByTime {
        bool operator()(const LoopTimer& a, const LoopTimer& b) const { return a.at_ < b.at_; }
    };
    boost::intrusive::multiset<LoopTimer, boost::intrusive::compare<ByTime>,
                               boost::intrusive::constant_time_size<false>>
        timers_;
    // While FireDue runs: a timer armed for this time or earlier waits for
    // the next round.
    Clock::time_point firingAt_ = Clock::time_point::min();
};

}  // namespace platform
