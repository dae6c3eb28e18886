// Handler pauses: a list per event loop under two timers.
#include "platform/runtime/sleep.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

// The pauses of one event loop, in order of their end, under two timers.
// Every pause of the service has the same length, so a new one almost
// always goes last: inserting walks back from the tail and usually stops at
// once, and a wake-up takes the due pauses from the head. Asio's timer
// queue would instead keep a heap entry, an operation and a handler
// allocation per pause, and move its kernel timer whenever the earliest
// entry changes.
//
// The two timers are set for the first two distinct ends. When the first
// fires, the loop already waits for the second, and the spare is set for
// the third, which is never the loop's earliest timer: a wake-up moves no
// kernel timer of its own. As a service of the loop, the queue is destroyed
// with it, and the chains still waiting go with it, as those waiting on a
// socket do.
class PauseQueue : public boost::asio::execution_context::service {
public:
    using key_type = PauseQueue;
    static inline boost::asio::execution_context::id id;

    explicit PauseQueue(boost::asio::execution_context& context)
        : service(context),
          timers_{Timer(static_cast<boost::asio::io_context&>(context)),
                  Timer(static_cast<boost::asio::io_context&>(context))} {}

    void Insert(Pause& pause) {
        Pause* before = tail_;
        while (before != nullptr && before->end_ > pause.end_) before = before->prev_;
        pause.queue_ = this;
        pause.prev_ = before;
        pause.next_ = before != nullptr ? before->next_ : head_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = &pause;
        (before != nullptr ? before->next_ : head_) = &pause;
        // Only an end before the later timer's (or any end, while a timer
        // is free) can be one of the first two.
        // A pause begun by a chain that a wake-up resumed waits for the
        // wake-up's own arm(), when the due pauses are gone.
        const bool covered = pause.end_ == timers_[0].at || pause.end_ == timers_[1].at;
        if (!waking_ && !covered && pause.end_ < std::max(timers_[0].at, timers_[1].at)) arm();
    }

    void Remove(Pause& pause) noexcept {
        (pause.prev_ != nullptr ? pause.prev_->next_ : head_) = pause.next_;
        (pause.next_ != nullptr ? pause.next_->prev_ : tail_) = pause.prev_;
        pause.queue_ = nullptr;
        pause.prev_ = pause.next_ = nullptr;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kFree = Clock::time_point::max();

    struct Timer {
        explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
        boost::asio::steady_timer timer;
        Clock::time_point at = kFree;
        // Tells a wait that fired from one replaced after it fired.
        unsigned generation = 0;
    };

    void shutdown() override {
        while (head_ != nullptr) {
            Pause& pause = *head_;
            Remove(pause);
            if (pause.root_->destroyChain != nullptr) pause.root_->destroyChain(*pause.root_);
        }
    }

    // Sets the timers for the first two distinct ends; a timer already set
    // for one of them stays as it is.
    void arm() {
        Clock::time_point wanted[2] = {kFree, kFree};
        if (head_ != nullptr) {
            wanted[0] = head_->end_;
            const Pause* next = head_;
            while (next != nullptr && next->end_ == wanted[0]) next = next->next_;
            if (next != nullptr) wanted[1] = next->end_;
        }
        bool keep[2];
        for (int i = 0; i < 2; ++i) {
            keep[i] = timers_[i].at != kFree &&
                      (timers_[i].at == wanted[0] || timers_[i].at == wanted[1]);
        }
        for (const Clock::time_point end : wanted) {
            if (end == kFree || end == timers_[0].at || end == timers_[1].at) continue;
            // A free timer first; otherwise one set for an end no pause has.
            const int i = !keep[0] && (timers_[0].at == kFree || keep[1]) ? 0 : 1;
            keep[i] = true;
            set(i, end);
        }
    }

    void set(int i, Clock::time_point end) {
        Timer& t = timers_[i];
        t.at = end;
        const unsigned generation = ++t.generation;
        t.timer.expires_at(end);
        t.timer.async_wait([this, i, generation](const boost::system::error_code& ec) {
            // A wait replaced by another ends as aborted, or fired before it
            // was replaced; either way the timer is already set anew.
            if (ec || timers_[i].generation != generation) return;
            timers_[i].at = kFree;
            wake();
        });
    }

    void wake() {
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

    Timer timers_[2];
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
    boost::asio::use_service<PauseQueue>(*root.loop).Insert(*this);
}

Pause Sleep(std::chrono::steady_clock::duration duration) {
    // The end is rounded up to a whole millisecond, so that the pauses of many
    // requests end together: one wake-up serves them all instead of one each.
    return Pause(
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() + duration));
}

}  // namespace platform
