// Awaiting one Asio operation from a Task: the operation's completion
// resumes the awaiting coroutine directly.
#pragma once

#include <coroutine>
#include <utility>

#include "platform/task.h"

namespace platform {

/// The completion handler given to Asio. Asio destroys a handler it never
/// calls when its event loop is destroyed; the waiting chain then goes too,
/// so that nothing it owns is left behind.
template <class Result>
class Resumption {
public:
    Resumption(std::coroutine_handle<> waiting, task_detail::PromiseBase& root, Result& result)
        : waiting_(waiting), root_(&root), result_(&result) {}
    Resumption(Resumption&& other) noexcept
        : waiting_(std::exchange(other.waiting_, {})), root_(other.root_), result_(other.result_) {}
    Resumption& operator=(Resumption&&) = delete;
    ~Resumption() {
        if (waiting_) root_->destroyChain(*root_);
    }

    template <class... Args>
    void operator()(Args&&... args) {
        *result_ = Result{std::forward<Args>(args)...};
        std::exchange(waiting_, {}).resume();
    }

private:
    std::coroutine_handle<> waiting_;
    task_detail::PromiseBase* root_;
    Result* result_;
};

template <class Result, class Initiate>
class OperationAwaiter {
public:
    explicit OperationAwaiter(Initiate initiate) : initiate_(std::move(initiate)) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        initiate_(Resumption<Result>(waiting, *waiting.promise().root, result_));
    }
    Result await_resume() { return std::move(result_); }

private:
    Initiate initiate_;
    Result result_{};
};

/// `co_await AwaitOperation<Result>([&](auto handler) { socket.async_wait(..., std::move(handler)); })`
/// yields the completion's arguments as a Result.
template <class Result, class Initiate>
OperationAwaiter<Result, Initiate> AwaitOperation(Initiate initiate) {
    return OperationAwaiter<Result, Initiate>(std::move(initiate));
}

/// The event loop of the chain a coroutine runs in, for the I/O objects it
/// creates.
struct CurrentLoop {
    boost::asio::io_context* loop = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    bool await_suspend(std::coroutine_handle<Promise> waiting) noexcept {
        loop = waiting.promise().root->loop;
        return false;
    }
    boost::asio::io_context& await_resume() const noexcept { return *loop; }
};

}  // namespace platform
