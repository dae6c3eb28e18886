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
// timer is the wait's own time-out: a keep-alive request of up to 4 KiB
// costs one read, one write and its share of one epoll_wait.
//
// A turn, in order (run()):
//   1. wait, for at most the time until the earliest timer;
//   2. read the time once (loop_time.h);
//   3. handle what is ready: descriptors, then calls deferred or posted;
//   4. fire the timers due, in the order of their times;
//   5. judge the deadlines that the timers of the turn before found passed
//      (deadline.h): each expires, behind this turn's ready work and timers;
//   6. free what was closed.
// Ready work always comes before a timer, and a timer before a deadline's
// judgement: after the process was stopped, a request that arrived whole is
// served and a pause that ended is ended before any time-out is judged. A
// loop with nothing due sleeps.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <coroutine>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/intrusive_list.h"
#include "platform/runtime/loop_time.h"
#include "platform/runtime/timer_queue.h"

namespace platform {

class Deadline;
class EventLoop;

/// Told of the events of a descriptor the loop watches, on the loop's thread.
class Readiness {
public:
    /// `events`: the epoll bits seen; 0 for a delivery asked for with
    /// EventLoop::Redeliver. Returns the chain the events woke, or null: the
    /// loop resumes it once this call has returned, so that nothing of the
    /// callee runs after the chain, which may end it.
    virtual std::coroutine_handle<> OnReady(std::uint32_t events) = 0;

protected:
    ~Readiness() = default;
};

/// A descriptor and its watch by a loop, which end together: ending the
/// watch (End(), or destruction) drops the events not yet delivered and
/// takes the descriptor out of the epoll set. An owned descriptor is closed,
/// which does that (owned descriptors are never duplicated); a borrowed one
/// is taken out explicitly and left open. No event can reach a watch that
/// has ended, and no descriptor stays in the set after its watch.
class LoopWatch : public Readiness {
public:
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    int Fd() const noexcept { return fd_; }
    /// Whether a descriptor is held (watched or not yet).
    bool Open() const noexcept { return fd_ >= 0; }
    bool Watched() const noexcept { return watched_; }

protected:
    explicit LoopWatch(EventLoop& loop) noexcept : loop_(&loop) {}
    ~LoopWatch() { End(); }

    /// Takes `fd`, unwatched for now; ends what was held before.
    void Own(int fd) noexcept {
        End();
        fd_ = fd;
        owned_ = true;
    }
    /// Holds `fd`, which another part of the process owns and keeps open
    /// for longer, unwatched for now; ends what was held before.
    void Borrow(int fd) noexcept {
        End();
        fd_ = fd;
        owned_ = false;
    }
    /// Watches the descriptor held for input, urgent input, output and the
    /// peer's close, edge-triggered; the first edge reports what arrived
    /// before.
    std::error_code Watch() noexcept;
    /// Ends the watch and lets go of the descriptor, closing an owned one.
    void End() noexcept;
    EventLoop& Loop() const noexcept { return *loop_; }

private:
    EventLoop* loop_;
    int fd_ = -1;
    bool watched_ = false;
    bool owned_ = true;
};

struct HeldTag;

/// Something waiting on the loop: while held it keeps Run() going, and when
/// the loop is destroyed first it is abandoned, which must release it
/// (usually by destroying what waits). A waiter destroyed while held is
/// released.
class LoopWaiter : public ListHook<HeldTag> {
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

/// Told when each turn of a loop begins (after its time is read) and ends
/// (after what was closed is freed), on the loop's thread: a measurement of
/// the turns, outside them.
class TurnObserver {
public:
    virtual void TurnBegan() noexcept = 0;
    virtual void TurnEnded() noexcept = 0;

protected:
    ~TurnObserver() = default;
};

/// An object closed on the loop's thread and freed by the loop at the end
/// of the turn, once no call in progress can still be inside it. Its own
/// list hook is the closing list's while it waits to be freed, and its
/// owner's before.
class LoopDisposable : public ListHook<> {
public:
    virtual ~LoopDisposable() = default;
    /// Whether it is closed for good: no longer watched, held or armed, so
    /// that nothing can reach it again but its freeing.
    virtual bool Closed() const noexcept = 0;
};

class EventLoop {
public:
    /// A loop whose epoll set or eventfd could not be made (descriptors
    /// ran out) says why in StartError(); it runs nothing.
    explicit EventLoop(TimeSource& time = SteadyTime());
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Runs until Stop() or until nothing is held, posted, deferred or
    /// closing. An armed timer alone does not keep it running (a
    /// connection's deadline, a thread's upkeep): what waits on a timer is
    /// held (a paused chain). The thread that calls it is the loop's thread
    /// until it returns. Returns how many events, timers and calls it
    /// handled.
    std::size_t Run() { return run(Clock::time_point::max(), false); }
    /// Runs until Stop(), work or none: a serving thread's loop.
    std::size_t RunUntilStopped() { return run(Clock::time_point::max(), true); }
    /// Runs until Stop() or until the loop's time reaches `end`, work or
    /// none; at least one turn, which waits for nothing when `end` has
    /// passed.
    std::size_t RunUntil(Clock::time_point end) { return run(end, true); }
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
    /// On a thread that runs a loop, that loop's time; elsewhere, the clock.
    static Clock::time_point CurrentTime() noexcept;

    /// Tells `observer` of each turn from the next on; null: no one.
    void Observe(TurnObserver* observer) noexcept { observer_ = observer; }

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

    /// Frees `closed` at the end of this turn; it must already be closed
    /// (debug builds check).
    void Dispose(LoopDisposable& closed) noexcept {
        AssertOnLoopThread();
        assert(closed.Closed());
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
    friend class LoopWatch;
    friend class Deadline;

    template <class F>
    struct CallOf final : LoopCall {
        explicit CallOf(F f) : call(std::move(f)) {}
        void Run() override { call(); }
        F call;
    };

    std::size_t run(Clock::time_point end, bool workOrNone);
    // `deadline` was found passed: it is judged in the next turn.
    void awaitJudgement(Deadline& deadline) { foundPassed_.push_back(&deadline); }
    // It was moved, disarmed or destroyed before its judgement.
    void unjudge(Deadline& deadline) noexcept;
    // The turn's judgement step.
    std::size_t judgeDeadlines();
    void post(std::unique_ptr<LoopCall> call);
    std::error_code watch(int fd, Readiness& readiness);
    void unwatch(int fd) noexcept;
    // Drops the events not yet delivered to `readiness`.
    void forget(Readiness& readiness) noexcept;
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
    // Deadlines found passed in this turn, and those found in the turn
    // before, judged in this one.
    std::vector<Deadline*> foundPassed_;
    std::vector<Deadline*> judged_;
    TurnObserver* observer_ = nullptr;
    IntrusiveList<LoopWaiter, HeldTag> held_;
    IntrusiveList<LoopDisposable> closing_;

    std::mutex postedMutex_;
    std::vector<std::unique_ptr<LoopCall>> posted_;
    bool wakeSignalled_ = false;
};

}  // namespace platform
