// Awaiting one Asio operation from a Task: the operation's completion
// resumes the awaiting coroutine directly.
#pragma once

#include <cassert>
#include <coroutine>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/task.h"

namespace platform {

/// The completion handler given to Asio. Asio destroys a handler it never
/// calls when its event loop is destroyed; the waiting chain then goes too,
/// so that nothing it owns is left behind. A handler dropped before the
/// operation was under way (its initiation threw) leaves the chain alone:
/// the exception reaches the waiting coroutine instead.
template <class Result>
class Resumption {
public:
    Resumption(std::coroutine_handle<> waiting, task_detail::PromiseBase& root,
               std::optional<Result>& result, const bool& started)
        : waiting_(waiting), root_(&root), result_(&result), started_(&started) {}
    Resumption(Resumption&& other) noexcept
        : waiting_(std::exchange(other.waiting_, {})),
          root_(other.root_),
          result_(other.result_),
          started_(other.started_) {}
    Resumption& operator=(Resumption&&) = delete;
    ~Resumption() {
        if (waiting_ && *started_) root_->destroyChain(*root_);
    }

    // The completion runs on the chain's own loop, whatever loop the I/O
    // object belongs to.
    using executor_type = boost::asio::io_context::executor_type;
    executor_type get_executor() const noexcept { return root_->loop->get_executor(); }

    template <class... Args>
    void operator()(Args&&... args) {
        assert(*started_ && "an operation completed within its initiation");
        result_->emplace(std::forward<Args>(args)...);
        std::exchange(waiting_, {}).resume();
    }

private:
    std::coroutine_handle<> waiting_;
    task_detail::PromiseBase* root_;
    std::optional<Result>* result_;
    const bool* started_;
};

template <class Result, class Initiate>
class OperationAwaiter {
public:
    explicit OperationAwaiter(Initiate initiate) : initiate_(std::move(initiate)) {}

    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        initiate_(Resumption<Result>(waiting, *waiting.promise().root, result_, started_));
        started_ = true;
    }
    Result await_resume() { return std::move(*result_); }

private:
    Initiate initiate_;
    // Empty until the operation completes: a result need not be default
    // constructible (an accepted socket is not).
    std::optional<Result> result_;
    bool started_ = false;
};

/// `co_await AwaitOperation<Result>([&](auto handler) { socket.async_wait(..., std::move(handler));
/// })` yields the completion's arguments as a Result. `initiate` hands the handler to exactly one
/// Asio operation, which must not complete within the initiation (Asio's never do): the waiting
/// coroutine is not suspended until `initiate` returns.
template <class Result, class Initiate>
OperationAwaiter<Result, Initiate> AwaitOperation(Initiate initiate) {
    return OperationAwaiter<Result, Initiate>(std::move(initiate));
}

}  // namespace platform
