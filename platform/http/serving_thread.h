// What the connections served by one thread share: their loop, their pooled
// buffers, the upkeep of those, and the connections themselves. Everything
// here is used from that thread only, but for the counts that other threads
// read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/http/connection.h"
#include "platform/http/connection_state.h"
#include "platform/http/router.h"
#include "platform/http/server_options.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/intrusive_list.h"
#include "platform/runtime/memory_budget.h"
#include "platform/runtime/recycling.h"
#include "platform/runtime/timer_queue.h"
#include "platform/runtime/turn_stats.h"

namespace platform {

struct ServingThread : private LoopTimer {
    /// How often a busy thread trims its caches (a period of RecentPeak), and
    /// for how long after its last work it goes on doing so.
    static constexpr Clock::duration kUpkeepEvery = std::chrono::milliseconds(100);
    static constexpr Clock::duration kUpkeepFor = std::chrono::seconds(2);

    ServingThread(const ServerOptions& serverOptions, const ServeMux& routes,
                  MemoryBudget& requestMemory, TimeSource& time = SteadyTime())
        : loop(time), options(serverOptions), mux(routes), states(requestMemory),
          budget(requestMemory) {
#ifdef VANTREL_TURN_STATS
        loop.Observe(&turnStats_);
#endif
    }
    /// Ends every connection still open: the chains that wait go with the
    /// loop's waiters, then the connections close, while the caches they
    /// hand their buffers back to are still there.
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    /// Closes up to `count` of the connections that have waited longest
    /// between requests, with nothing unread, and after them, when
    /// `silentToo`, of the new ones that have waited longest for their
    /// first byte; returns how many it closed. A connection with a request
    /// in progress is never among them.
    std::size_t CloseIdlest(std::size_t count, bool silentToo);

    /// Notes that a connection was served or closed: the thread's caches are
    /// trimmed, and freed memory handed back, every kUpkeepEvery until the
    /// thread has been quiet for kUpkeepFor. A quiet thread's loop is not
    /// woken for it.
    void NoteWork() {
        lastWork_ = loop.Now();
        if (!Armed()) loop.Arm(*this, lastWork_ + kUpkeepEvery);
    }

    EventLoop loop;
    const ServerOptions& options;
    const ServeMux& mux;
    /// Buffers of connections in a busy spell, handed back when they idle.
    StatePool states;
    /// What those buffers draw on, and who hands its freed pages back; null:
    /// this thread does not.
    const MemoryBudget& budget;
    FreedMemoryReturn* memoryReturn = nullptr;

    using Connections = IntrusiveList<Connection>;
    /// New connections and those in a busy spell.
    Connections active;
    /// Connections kept alive between requests, the longest idle first.
    Connections idle;
    /// New connections still waiting for their first byte, the longest
    /// waiting first.
    Connections silent;
    /// How many are idle or silent, for the thread that makes room for
    /// newcomers; written by this thread only (CountWaiting).
    std::atomic<std::size_t> idleCount{0};
    /// Adds `change` to idleCount: a load and a store, not a read-modify-write,
    /// which only this thread's writes make safe.
    void CountWaiting(int change) noexcept {
        loop.AssertOnLoopThread();
        const std::size_t now = idleCount.load(std::memory_order_relaxed);
        idleCount.store(now + static_cast<std::size_t>(change), std::memory_order_relaxed);
    }
    /// Counts the connections open on every thread, when the server keeps
    /// that count.
    std::atomic<std::size_t>* openConnections = nullptr;
    /// Set, on this thread, once the server stops gracefully: every answer
    /// then closes its connection, and none is kept alive.
    bool draining = false;
    /// Called, on the thread that closed it, when the last connection open
    /// on every thread has closed while this thread drains.
    std::function<void()> drained;

private:
    // The upkeep.
    std::coroutine_handle<> OnTime() override;

    Clock::time_point lastWork_{};
#ifdef VANTREL_TURN_STATS
    // Printed when the thread ends (bench/turns.sh).
    TurnStats turnStats_;
#endif
};

}  // namespace platform
