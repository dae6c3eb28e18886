// Handler pauses: a list per event loop under the loop's timer.
#include "platform/runtime/sleep.h"

#include <algorithm>

#include <memory>

#include "platform/runtime/event_loop.h"

namespace platform {

// The pauses of one event loop, in order of their end, under the loop's
// timer. Every pause of the service has the same length, so a new one almost
// always goes last: inserting walks back from the tail and usually stops at
// once, and a wake-up takes the due pauses from the head. A timer queue would
// instead keep a heap entry and a handler per pause. The loop's timer is its
// wait's own time-out, so moving it costs no system call.
class PauseQueue final : public LoopExtension, private LoopWaiter, private LoopTimer {
public:
    explicit PauseQueue(EventLoop& loop) : loop_(loop) {}
    ~PauseQueue() override { Abandon(); }

    static PauseQueue& Of(EventLoop& loop) {
        auto& slot = loop.PauseQueueSlot();
        if (!slot) slot = std::make_unique<PauseQueue>(loop);
        return static_cast<PauseQueue&>(*slot);
    }

    void Insert(Pause& pause) {
        Pause* before = tail_;
        while (before != nullptr && before->end_ > pause.end_) before = before->prev_;
        pause.queue_ = this;
        pause.prev_ = before;
        pause.next_ = before != nullptr ? before->next_ : head_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = &pause;
        (before != nullptr ? before->next_ : head_) = &pause;
        loop_.Hold(*this);
        // A pause begun by a chain that a wake-up resumed is timed by the
        // wake-up's own arm(), once the due pauses are gone.
        if (head_ == &pause && !waking_) arm();
    }

    void Remove(Pause& pause) noexcept {
        (pause.prev_ != nullptr ? pause.prev_->next_ : head_) = pause.next_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = pause.prev_;
        pause.queue_ = nullptr;
        pause.prev_ = pause.next_ = nullptr;
        if (head_ == nullptr) {
            loop_.Release(*this);
            loop_.Disarm(*this);
        }
    }

private:
    // The loop goes before the chains still waiting: they go with it, as
    // those waiting on a socket do.
    void Abandon() noexcept override {
        while (head_ != nullptr) {
            Pause& pause = *head_;
            Remove(pause);
            if (pause.root_->destroyChain != nullptr) pause.root_->destroyChain(*pause.root_);
        }
        loop_.Release(*this);
        loop_.Disarm(*this);
    }

    void arm() {
        if (head_ != nullptr) loop_.Arm(*this, head_->end_);
    }

    void OnTime() override {
        const Clock::time_point now = Clock::now();
        // A resumed chain may pause again (behind these) or end another
        // pause; the head is read afresh each time.
        waking_ = true;
        while (head_ != nullptr && head_->end_ <= now) {
            Pause& pause = *head_;
            Remove(pause);
            pause.waiting_.resume();
        }
        waking_ = false;
        arm();
    }

    EventLoop& loop_;
    bool waking_ = false;
    Pause* head_ = nullptr;
    Pause* tail_ = nullptr;
};

Pause::~Pause() {
    if (queue_ != nullptr) queue_->Remove(*this);
}

void Pause::enqueue(std::coroutine_handle<> waiting, task_detail::PromiseBase& root) {
    waiting_ = waiting;
    root_ = &root;
    PauseQueue::Of(*root.loop).Insert(*this);
}

Pause Sleep(std::chrono::steady_clock::duration duration) {
    // The end is rounded up to a whole millisecond, so that the pauses of many
    // requests end together: one wake-up serves them all instead of one each.
    return Pause(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() + duration));
}

}  // namespace platform
