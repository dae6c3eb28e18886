// The pause of a handler: `co_await Sleep(d)`. Pauses are queued per event
// loop in order of their end, rounded up to whole milliseconds, under the
// loop's timer: a pause costs a link in a list, and one wake-up ends every
// pause due by then.
#pragma once

#include <chrono>
#include <coroutine>

#include "platform/runtime/task.h"

namespace platform {

class PauseQueue;

/// What `co_await Sleep(d)` waits on. It lives in the waiting coroutine's
/// frame and is linked into its loop's queue while it waits, so a pause
/// allocates nothing.
class [[nodiscard]] Pause {
public:
    explicit Pause(std::chrono::steady_clock::time_point end) noexcept : end_(end) {}
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    /// A chain destroyed while it waits leaves the queue.
    ~Pause();

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        enqueue(waiting, *waiting.promise().root);
    }
    void await_resume() const noexcept {}

private:
    friend class PauseQueue;
    void enqueue(std::coroutine_handle<> waiting, task_detail::PromiseBase& root);

    std::chrono::steady_clock::time_point end_;
    std::coroutine_handle<> waiting_;
    task_detail::PromiseBase* root_ = nullptr;
    PauseQueue* queue_ = nullptr;
    Pause* prev_ = nullptr;
    Pause* next_ = nullptr;
};

/// Suspends the calling handler for at least `duration` (its end rounded up
/// to the next millisecond); only that request waits.
Pause Sleep(std::chrono::steady_clock::duration duration);

}  // namespace platform
