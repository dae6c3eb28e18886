// A coroutine chain parked on its event loop until something wakes it: the
// one way a socket's readiness, an accept or a pause waits.
#pragma once

#include <coroutine>
#include <utility>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace platform {

/// While parked, the chain keeps its loop running; if the loop is destroyed
/// first, the whole chain is destroyed with it, as an unfinished operation
/// is dropped. Destroyed while parked (its chain destroyed from elsewhere),
/// it lets go of the loop.
class ParkedChain final : private LoopWaiter {
public:
    ParkedChain() = default;
    ~ParkedChain() {
        if (waiting_) root_->loop->Release(*this);
    }

    /// Parks `waiting`, whose chain runs on its root's loop.
    template <class Promise>
    void Park(std::coroutine_handle<Promise> waiting) noexcept {
        task_detail::PromiseBase& root = *waiting.promise().root;
        waiting_ = waiting;
        root_ = &root;
        root.loop->Hold(*this);
    }
    bool Parked() const { return static_cast<bool>(waiting_); }
    /// The loop of the chain parked last.
    EventLoop& Loop() const { return *root_->loop; }
    /// Lets go of the parked chain and returns it, for the loop to resume
    /// once the caller has returned (Readiness::OnReady, LoopTimer::OnTime):
    /// the chain may end what holds this object.
    [[nodiscard]] std::coroutine_handle<> Wake() noexcept {
        root_->loop->Release(*this);
        return std::exchange(waiting_, {});
    }

    /// Destroys the parked chain, as when the loop goes first.
    void Drop() noexcept { Abandon(); }

private:
    void Abandon() noexcept override {
        root_->loop->Release(*this);
        waiting_ = {};
        root_->destroyChain(*root_);
    }

    std::coroutine_handle<> waiting_;
    task_detail::PromiseBase* root_ = nullptr;
};

}  // namespace platform
