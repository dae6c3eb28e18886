// One thread's event loop: descriptors watched edge-triggered in epoll, with
// the peer's close among the events asked for, one kernel wait that also
// carries the earliest timer, calls posted from other threads, and the
// objects closed during a turn, freed at its end.
//
// Why not Asio's io_context: its reactor does not ask epoll for EPOLLRDHUP,
// so after a short read it cannot tell a drained socket from one whose peer
// has already closed, and every parked read is tried first and fails; and
// each timer it fires re-arms a timerfd. Here a read that came back short
// leaves the socket marked drained until the next edge, and the earliest
// timer is the wait's own time-out: a keep-alive request costs one read, one
// write and its share of one epoll_wait.
//
// A turn, in order: wait; read the time once (loop_time.h); handle what is
// ready (descriptors, then calls deferred or posted); fire the timers due;
// free what was closed. Ready work always comes before a deadline is judged.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "platform/runtime/loop_time.h"
#include "platform/runtime/timer_queue.h"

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

using AutoUnlinkListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
struct HeldTag;
using HeldHook = boost::intrusive::list_base_hook<boost::intrusive::tag<HeldTag>,
                                                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// Something waiting on the loop: while held it keeps Run() going, and when
/// the loop is destroyed first it is abandoned, which must release it
/// (usually by destroying what waits). A waiter destroyed while held is
/// released.
class LoopWaiter : public HeldHook {
public:
    virtual void Abandon() noexcept = 0;

protected:
    LoopWaiter() = default;
    ~LoopWaiter() = default;
    LoopWaiter(const LoopWaiter&) = delete;
    LoopWaiter& operator=(const LoopWaiter&) = delete;

private:
    friend class EventLoop;
};

/// A call run later by the loop; destroyed unrun if the loop goes first.
class LoopCall {
public:
    virtual ~LoopCall() = default;
    virtual void Run() = 0;
};

/// An object closed on the loop's thread and freed by the loop at the end
/// of the turn, once no call in progress can still be inside it.
class LoopDisposable : public AutoUnlinkListHook {
public:
    virtual ~LoopDisposable() = default;
};

class EventLoop {
public:
    /// A loop whose epoll set or eventfd could not be made (descriptors
    /// ran out) says why in StartError(); it runs nothing.
    explicit EventLoop(TimeSource& time = SteadyTime());
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Runs until Stop() or until nothing is held, armed, posted, deferred
    /// or closing. The thread that calls it is the loop's thread until it
    /// returns. Returns how many events, timers and calls it handled.
    std::size_t Run() { return RunUntil(Clock::time_point::max()); }
    /// Runs until Stop() or until the loop's time reaches `end`, work or
    /// none; at least one turn, which waits for nothing when `end` has
    /// passed.
    std::size_t RunUntil(Clock::time_point end);
    std::size_t RunFor(Clock::duration span) { return RunUntil(time_.ReadFresh() + span); }
    /// Makes Run() return soon; from any thread. Later Run() calls return
    /// at once.
    void Stop();
    bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
    const std::error_code& StartError() const { return startError_; }
    /// How many times the loop has waited.
    std::uint64_t Turns() const { return turns_; }

    /// The loop's time, read once at the start of the turn (loop_time.h).
    Clock::time_point Now() const { return time_.Now(); }
    /// The loop's time read afresh.
    Clock::time_point ReadTimeFresh() { return time_.ReadFresh(); }
    /// Reads time from `source` from now on; before Run(), for tests.
    void UseTimeSource(TimeSource& source) { time_.UseSource(source); }

    /// Runs `call` on the loop's thread; from any thread.
    template <class F>
    void Post(F call) {
        post(std::make_unique<CallOf<F>>(std::move(call)));
    }
    /// Runs `call` on the loop's thread once the turn's events are handled,
    /// before its timers; a call deferred by a deferred call runs in the
    /// next turn. From the loop's thread only.
    template <class F>
    void Defer(F call) {
        AssertOnLoopThread();
        deferred_.push_back(std::make_unique<CallOf<F>>(std::move(call)));
    }

    /// Watches `fd` for input, urgent input, output and the peer's close,
    /// edge-triggered.
    /// The watch ends when `fd` is closed; Forget() must come first, before
    /// `readiness` goes.
    std::error_code Watch(int fd, Readiness& readiness);
    /// Drops the events not yet delivered to `readiness`.
    void Forget(Readiness& readiness) noexcept;
    /// Delivers OnReady(0) to `readiness` with the deferred calls.
    void Redeliver(Readiness& readiness) {
        AssertOnLoopThread();
        redeliveries_.push_back(&readiness);
    }

    void Hold(LoopWaiter& waiter) noexcept;
    void Release(LoopWaiter& waiter) noexcept;

    /// Calls timer.OnTime() once the loop's time reaches `at`.
    void Arm(LoopTimer& timer, Clock::time_point at) {
        AssertOnLoopThread();
        timers_.Arm(timer, at);
    }
    void Disarm(LoopTimer& timer) noexcept {
        AssertOnLoopThread();
        timers_.Disarm(timer);
    }

    /// Frees `closed` at the end of this turn. It must already be closed:
    /// no longer watched, held or armed.
    void Dispose(LoopDisposable& closed) noexcept {
        AssertOnLoopThread();
        closing_.push_back(closed);
    }

    /// Abandons every waiter, drops every call and timer and frees what
    /// was closed, as the loop's destruction does; the loop may then run
    /// again.
    void AbandonAll() noexcept;

    /// Debug builds check that loop calls come from the thread that runs
    /// the loop (any thread while none does).
    void AssertOnLoopThread() const noexcept {
#ifndef NDEBUG
        const std::thread::id runner = runner_.load(std::memory_order_relaxed);
        assert(runner == std::thread::id{} || runner == std::this_thread::get_id());
#endif
    }

private:
    template <class F>
    struct CallOf final : LoopCall {
        explicit CallOf(F f) : call(std::move(f)) {}
        void Run() override { call(); }
        F call;
    };

    void post(std::unique_ptr<LoopCall> call);
    bool hasWork();
    Clock::duration waitTimeout(Clock::time_point end) const;
    std::size_t handleBatch(int count);
    std::size_t runPosted();
    std::size_t runDeferred();
    void freeClosed() noexcept;

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::error_code startError_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> runner_{};
    LoopTime time_;
    std::uint64_t turns_ = 0;

    // The batch being delivered, so that Forget() can drop what is left of it.
    static constexpr int kBatch = 256;
    epoll_event events_[kBatch];
    int batchNext_ = 0;
    int batchEnd_ = 0;

    std::vector<std::unique_ptr<LoopCall>> deferred_;
    std::vector<Readiness*> redeliveries_;
    std::vector<Readiness*>* pendingReady_ = nullptr;
    TimerQueue timers_;
    boost::intrusive::list<LoopWaiter, boost::intrusive::base_hook<HeldHook>,
                           boost::intrusive::constant_time_size<false>>
        held_;
    boost::intrusive::list<LoopDisposable, boost::intrusive::base_hook<AutoUnlinkListHook>,
                           boost::intrusive::constant_time_size<false>>
        closing_;

    std::mutex postedMutex_;
    std::vector<std::unique_ptr<LoopCall>> posted_;
    bool wakeSignalled_ = false;
};

}  // namespace platform
