// One thread's event loop: descriptors watched edge-triggered in epoll, with
// the peer's close among the events asked for, one kernel wait that also
// carries the earliest timer, and calls posted from other threads.
//
// Why not Asio's io_context: its reactor does not ask epoll for EPOLLRDHUP,
// so after a short read it cannot tell a drained socket from one whose peer
// has already closed, and every parked read is tried first and fails; and
// each timer it fires re-arms a timerfd. Here a read that came back short
// leaves the socket marked drained until the next edge, and the earliest
// timer is the wait's own time-out: a keep-alive request costs one read, one
// write and its share of one epoll_wait.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/deadline.h"

namespace platform {

/// Told of the events of a descriptor the loop watches, on the loop's thread.
class Readiness {
public:
    /// `events`: the epoll bits seen; 0 for a delivery asked for with
    /// EventLoop::Redeliver.
    virtual void OnReady(std::uint32_t events) = 0;

protected:
    ~Readiness() = default;
};

/// Something waiting on the loop: while held it keeps Run() going, and when
/// the loop is destroyed first it is abandoned, which must release it
/// (usually by destroying what waits, and with it the waiter).
class LoopWaiter {
public:
    virtual void Abandon() noexcept = 0;

protected:
    ~LoopWaiter() = default;

private:
    friend class EventLoop;
    LoopWaiter* prev_ = nullptr;
    LoopWaiter* next_ = nullptr;
    bool held_ = false;
};

/// A time at which the loop calls OnTime(), once per arming.
class LoopTimer {
public:
    virtual void OnTime() = 0;

protected:
    ~LoopTimer() = default;

private:
    friend class EventLoop;
    Clock::time_point at_ = Clock::time_point::max();
    bool armed_ = false;
};

/// A call run later by the loop; destroyed unrun if the loop goes first.
class LoopCall {
public:
    virtual ~LoopCall() = default;
    virtual void Run() = 0;
};

/// State the loop owns for one of its users (the pause queue), destroyed
/// with the loop after every waiter has been abandoned.
class LoopExtension {
public:
    virtual ~LoopExtension() = default;
};

class EventLoop {
public:
    /// A loop whose epoll set or eventfd could not be made (descriptors
    /// ran out) says why in StartError(); it runs nothing.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Runs until Stop() or until nothing is held, armed, posted or
    /// deferred. The thread that calls it is the loop's thread until it
    /// returns. Returns how many events, timers and calls it handled.
    std::size_t Run() { return RunUntil(Clock::time_point::max()); }
    /// Runs until Stop() or until `end` has passed, work or none.
    std::size_t RunUntil(Clock::time_point end);
    std::size_t RunFor(Clock::duration span) { return RunUntil(Clock::now() + span); }
    /// Makes Run() return soon; from any thread. Later Run() calls return
    /// at once.
    void Stop();
    bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
    const std::error_code& StartError() const { return startError_; }

    /// Runs `call` on the loop's thread; from any thread.
    template <class F>
    void Post(F call) {
        post(std::make_unique<CallOf<F>>(std::move(call)));
    }
    /// Runs `call` on the loop's thread once the current event is handled,
    /// before the loop waits again, but after it has looked at the
    /// descriptors once more when `call` comes from a deferred call itself;
    /// from the loop's thread only.
    template <class F>
    void Defer(F call) {
        deferred_.push_back(std::make_unique<CallOf<F>>(std::move(call)));
    }

    /// Watches `fd` for input, urgent input, output and the peer's close,
    /// edge-triggered.
    /// The watch ends when `fd` is closed; Forget() must come first, before
    /// `readiness` goes.
    std::error_code Watch(int fd, Readiness& readiness);
    /// Drops the events not yet delivered to `readiness`.
    void Forget(Readiness& readiness) noexcept;
    /// Delivers OnReady(0) to `readiness` once the current event is
    /// handled, in the same turn as the deferred calls.
    void Redeliver(Readiness& readiness) { redeliveries_.push_back(&readiness); }

    void Hold(LoopWaiter& waiter) noexcept;
    void Release(LoopWaiter& waiter) noexcept;

    void Arm(LoopTimer& timer, Clock::time_point at);
    void Disarm(LoopTimer& timer) noexcept;

    std::unique_ptr<LoopExtension>& PauseQueueSlot() { return pauses_; }

private:
    template <class F>
    struct CallOf final : LoopCall {
        explicit CallOf(F f) : call(std::move(f)) {}
        void Run() override { call(); }
        F call;
    };

    void post(std::unique_ptr<LoopCall> call);
    bool hasWork();
    std::size_t runPosted();
    std::size_t runDeferred();
    std::size_t fireTimers();
    void abandonAll() noexcept;

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::error_code startError_;
    std::atomic<bool> stopped_{false};

    // The batch being delivered, so that Forget() can drop what is left of it.
    static constexpr int kBatch = 256;
    epoll_event events_[kBatch];
    int batchNext_ = 0;
    int batchEnd_ = 0;

    std::vector<std::unique_ptr<LoopCall>> deferred_;
    std::vector<Readiness*> redeliveries_;
    std::vector<Readiness*>* pendingReady_ = nullptr;
    std::vector<LoopTimer*> timers_;
    LoopWaiter* held_ = nullptr;
    std::size_t heldCount_ = 0;

    std::mutex postedMutex_;
    std::vector<std::unique_ptr<LoopCall>> posted_;
    bool wakeSignalled_ = false;

    std::unique_ptr<LoopExtension> pauses_;
};

}  // namespace platform
