// The pause of a handler: `co_await Sleep(d)`. A pause is a timer of its
// loop, kept in the awaiting coroutine's frame, so it allocates nothing; its
// end is rounded up to a whole millisecond, so that the pauses of many
// requests end together and one wake-up ends them all.
#pragma once

#include <chrono>
#include <coroutine>

#include "platform/runtime/parked_chain.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer_queue.h"

namespace platform {

/// What `co_await Sleep(d)` waits on. A chain destroyed while it waits
/// disarms it.
class [[nodiscard]] Pause final : private LoopTimer {
public:
    explicit Pause(Clock::duration duration) noexcept : duration_(duration) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) noexcept {
        parked_.Park(waiting);
        start();
    }
    void await_resume() const noexcept {}

private:
    void start() noexcept;
    std::coroutine_handle<> OnTime() override { return parked_.Wake(); }

    Clock::duration duration_;
    ParkedChain parked_;
};

/// Suspends the calling handler for at least `duration` of its loop's time
/// (its end rounded up to the next millisecond); only that request waits.
inline Pause Sleep(Clock::duration duration) { return Pause(duration); }

/// What `co_await YieldTurn()` waits on: the chain goes on once the loop has
/// handled the other work ready now, in the deferred round of this turn or
/// of the next (event_loop.h). Only the loop's end drops it, with the call
/// that would wake it.
class [[nodiscard]] TurnYield final {
public:
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        parked_.Park(waiting);
        parked_.Loop().Defer([this] {
            if (auto woken = parked_.Wake()) woken.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    ParkedChain parked_;
};

/// Lets the loop's other ready work run before the calling chain goes on:
/// a connection's share of a turn.
inline TurnYield YieldTurn() { return {}; }

}  // namespace platform
