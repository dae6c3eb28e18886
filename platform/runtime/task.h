// The one coroutine type of the platform: request handlers, the steps that
// serve a connection and the accept loop are Tasks.
//
// Why not Asio's awaitable: it needs a co_spawn and a trip through the
// scheduler for every busy spell, and a pump around each resumption (what
// that costs a request is in bench/README.md, "What each change bought").
// A Task, in its place, starts when it is awaited and, when it
// ends without having waited, its awaiter simply carries on, so a request
// that never has to wait runs from start to finish as plain calls, with no
// trip through the event loop and no stack growth however many such tasks
// follow one another.
//
// Invariants:
// - A chain (a root started by Spawn and the tasks it awaits) runs on the
//   one thread that runs its event loop: every wait ends on that loop
//   (event_loop.h). That is why the flags below are plain bools; debug
//   builds check it at every await of a task, and at Spawn.
// - Frames come from a per-thread cache (recycling.h).
#pragma once

#include <cassert>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace platform {

class EventLoop;

namespace task_detail {

/// Frames come from a per-thread cache: a busy connection creates a few per
/// request, and malloc would cost more than the rest of the call.
void* AllocateFrame(std::size_t size);
void FreeFrame(void* frame, std::size_t size) noexcept;
/// Starts a new period of the calling thread's cache, freeing frames beyond
/// what the last period needed at its peak; called now and then (a serving
/// thread's upkeep).
void TrimFrames() noexcept;
/// EventLoop::AssertOnLoopThread, for the templates here.
void AssertOnLoopThread(const EventLoop& loop) noexcept;

struct PromiseBase {
    static void* operator new(std::size_t size) { return AllocateFrame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { FreeFrame(frame, size); }

    /// The outermost coroutine of the chain this one runs in, set when the
    /// chain reaches this coroutine: it knows the event loop, and how to end
    /// the whole chain when the operation it waits on is dropped unfinished.
    PromiseBase* root = nullptr;
    std::coroutine_handle<> continuation = std::noop_coroutine();
    /// Set while the awaiter is still inside the call that started this
    /// coroutine; ending then returns to that call instead of resuming the
    /// awaiter, which is not suspended.
    bool startedInline = false;
    bool endedInline = false;
    std::exception_ptr failure;
    EventLoop* loop = nullptr;
    void (*destroyChain)(PromiseBase& root) = nullptr;
};

template <class T>
struct ValueSlot {
    T value{};
    template <class U>
    void return_value(U&& result) {
        value = std::forward<U>(result);
    }
    T Take() { return std::move(value); }
};

template <>
struct ValueSlot<void> {
    void return_void() noexcept {}
    void Take() noexcept {}
};

}  // namespace task_detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : task_detail::PromiseBase, task_detail::ValueSlot<T> {
        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct FinalAwaiter {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(
                std::coroutine_handle<promise_type> done) noexcept {
                promise_type& promise = done.promise();
                if (promise.startedInline) {
                    promise.endedInline = true;
                    return std::noop_coroutine();
                }
                return promise.continuation;
            }
            void await_resume() noexcept {}
        };
        FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { this->failure = std::current_exception(); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Awaiting runs the task in the awaiter's chain; its exception, if any,
    // is rethrown to the awaiter. The task runs within this call: if it ends
    // there, the awaiter does not suspend at all; if it waits, the awaiter
    // is resumed when it ends.
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> awaiter) {
        assert(handle_ && !handle_.done());
        promise_type& promise = handle_.promise();
        promise.continuation = awaiter;
        promise.root = awaiter.promise().root;
#ifndef NDEBUG
        // Every await of a chain is on the thread that runs its loop.
        task_detail::AssertOnLoopThread(*promise.root->loop);
#endif
        promise.startedInline = true;
        handle_.resume();
        promise.startedInline = false;
        return !promise.endedInline;
    }
    T await_resume() {
        promise_type& promise = handle_.promise();
        if (promise.failure) std::rethrow_exception(promise.failure);
        return promise.Take();
    }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

    std::coroutine_handle<promise_type> handle_;
};

namespace task_detail {

// The root of a chain: runs at once, owns the task it runs and what to call
// with the outcome, and frees itself when done.
struct Detached {
    struct promise_type : PromiseBase {
        template <class... Args>
        explicit promise_type(EventLoop& eventLoop, Args&...) noexcept {
            root = this;
            loop = &eventLoop;
            destroyChain = [](PromiseBase& self) {
                std::coroutine_handle<promise_type>::from_promise(static_cast<promise_type&>(self))
                    .destroy();
            };
        }
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// Awaits a task without rethrowing what it threw; the root reads the
// outcome itself.
template <class T>
struct Settle {
    Task<T>& task;
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> awaiter) {
        return task.await_suspend(awaiter);
    }
    std::exception_ptr await_resume() noexcept {
        try {
            if constexpr (std::is_void_v<T>) {
                task.await_resume();
            } else {
                result = task.await_resume();
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    std::conditional_t<std::is_void_v<T>, char, T> result{};
};

template <class T, class Done>
Detached runDetached(EventLoop&, Task<T> task, Done done) {
    // Locals go before parameters, in reverse order, when an unfinished chain
    // is destroyed: the task, which may refer to what `done` owns, goes first.
    Done ownedDone = std::move(done);
    Task<T> ownedTask = std::move(task);
    Settle<T> settle{ownedTask};
    std::exception_ptr failure = co_await settle;
    if constexpr (std::is_void_v<T>) {
        ownedDone(failure);
    } else {
        ownedDone(failure, std::move(settle.result));
    }
}

}  // namespace task_detail

/// Runs `task`, starting now, in the caller, which must be on the thread
/// that runs `loop`: the loop is where the task's waits complete. A task that
/// never waits has finished when Spawn returns. `done` is then called with
/// what the task threw (or null) and, for a Task<T>, its result; `done` must
/// not throw. If the event loop is destroyed while the task waits, the task
/// and `done` are destroyed without `done` being called.
template <class T, class Done>
void Spawn(EventLoop& loop, Task<T> task, Done done) {
#ifndef NDEBUG
    task_detail::AssertOnLoopThread(loop);
#endif
    task_detail::runDetached(loop, std::move(task), std::move(done));
}

}  // namespace platform
