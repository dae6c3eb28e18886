// The loop's timers, in a balanced tree ordered by their time.
#include "platform/runtime/timer_queue.h"

#include <utility>

namespace platform {

void TimerQueue::Arm(LoopTimer& timer, Clock::time_point at) {
    if (timer.is_linked()) timers_.erase(timers_.iterator_to(timer));
    // The smallest step later keeps the timer out of the round now firing.
    timer.at_ = at <= firingAt_ ? firingAt_ + Clock::duration(1) : at;
    timers_.insert(timer);
}

void TimerQueue::Disarm(LoopTimer& timer) noexcept {
    if (timer.is_linked()) timers_.erase(timers_.iterator_to(timer));
}

std::size_t TimerQueue::FireDue(Clock::time_point now) {
    std::size_t fired = 0;
    const Clock::time_point outer = std::exchange(firingAt_, now);
    while (!timers_.empty() && timers_.begin()->at_ <= now) {
        LoopTimer& timer = *timers_.begin();
        timers_.erase(timers_.begin());
        if (auto woken = timer.OnTime()) woken.resume();
        ++fired;
    }
    firingAt_ = outer;
    return fired;
}

}  // namespace platform
