// Handler pauses: a list per event loop under one timer.
#include "platform/runtime/sleep.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

// The pauses of one event loop, in order of their end, under one timer set
// for the first. Every pause of the service has the same length, so a new
// one almost always goes last: inserting walks back from the tail and
// usually stops at once, and a wake-up takes the due pauses from the head.
// Asio's timer queue would instead keep a heap entry, an operation and a
// handler allocation per pause, and move its kernel timer whenever the
// earliest entry changes. As a service of the loop, the queue is destroyed
// with it, and the chains still waiting go with it, as those waiting on a
// socket do.
class PauseQueue : public boost::asio::execution_context::service {
public:
    using key_type = PauseQueue;
    static inline boost::asio::execution_context::id id;

    explicit PauseQueue(boost::asio::execution_context& context)
        : service(context), timer_(static_cast<boost::asio::io_context&>(context)) {}

    void Insert(Pause& pause) {
        Pause* before = tail_;
        while (before != nullptr && before->end_ > pause.end_) before = before->prev_;
        pause.queue_ = this;
        pause.prev_ = before;
        pause.next_ = before != nullptr ? before->next_ : head_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = &pause;
        (before != nullptr ? before->next_ : head_) = &pause;
        arm();
    }

    void Remove(Pause& pause) noexcept {
        (pause.prev_ != nullptr ? pause.prev_->next_ : head_) = pause.next_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = pause.prev_;
        pause.queue_ = nullptr;
        pause.prev_ = pause.next_ = nullptr;
    }

private:
    void shutdown() override {
        while (head_ != nullptr) {
            Pause& pause = *head_;
            Remove(pause);
            if (pause.root_->destroyChain != nullptr) pause.root_->destroyChain(*pause.root_);
        }
    }

    // Sets the timer for the first pause, unless it is already set for it.
    void arm() {
        if (head_ == nullptr || head_->end_ >= armedFor_) return;
        armedFor_ = head_->end_;
        timer_.expires_at(armedFor_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            // A wait replaced by an earlier one ends as aborted; the earlier
            // one is already set.
            if (!ec) wake();
        });
    }

    void wake() {
        armedFor_ = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        // A resumed chain may pause again (behind these) or end another
        // pause; the head is read afresh each time.
        while (head_ != nullptr && head_->end_ <= now) {
            Pause& pause = *head_;
            Remove(pause);
            pause.waiting_.resume();
        }
        arm();
    }

    using Clock = std::chrono::steady_clock;
    boost::asio::steady_timer timer_;
    Clock::time_point armedFor_ = Clock::time_point::max();
    Pause* head_ = nullptr;
    Pause* tail_ = nullptr;
};

Pause::~Pause() {
    if (queue_ != nullptr) queue_->Remove(*this);
}

void Pause::enqueue(std::coroutine_handle<> waiting, task_detail::PromiseBase& root) {
    waiting_ = waiting;
    root_ = &root;
    boost::asio::use_service<PauseQueue>(*root.loop).Insert(*this);
}

Pause Sleep(std::chrono::steady_clock::duration duration) {
    // The end is rounded up to a whole millisecond, so that the pauses of many
    // requests end together: one wake-up serves them all instead of one each.
    return Pause(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() + duration));
}

}  // namespace platform
