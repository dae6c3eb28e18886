// What the connections served by one thread share: their loop, their
// deadline sweep, their pooled buffers, and the connections themselves.
// Everything here is used from that thread only, but for the counts that
// other threads read.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include <boost/intrusive/list.hpp>

#include "platform/http/connection.h"
#include "platform/http/connection_state.h"
#include "platform/http/router.h"
#include "platform/http/server_options.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/recycling.h"

namespace platform {

struct ServingThread {
    ServingThread(const ServerOptions& serverOptions, const ServeMux& routes,
                  MemoryBudget& requestMemory, TimeSource& time = SteadyTime())
        : loop(time), options(serverOptions), mux(routes), states(requestMemory) {}
    /// Ends every connection still open: the chains that wait go with the
    /// loop's waiters, then the connections close, while the caches they
    /// hand their buffers back to are still there.
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    /// Closes up to `count` of the connections that have waited longest
    /// between requests, with nothing unread; returns how many it closed.
    std::size_t CloseIdlest(std::size_t count);

    EventLoop loop;
    const ServerOptions& options;
    const ServeMux& mux;
    /// Closes the thread's connections whose deadline has passed.
    DeadlineSweeper sweeper;
    /// Buffers of connections in a busy spell, handed back when they idle.
    StatePool states;

    using Connections =
        boost::intrusive::list<Connection, boost::intrusive::base_hook<AutoUnlinkListHook>,
                               boost::intrusive::constant_time_size<false>>;
    /// New connections and those in a busy spell.
    Connections active;
    /// Connections kept alive between requests, the longest idle first.
    Connections idle;
    /// How many are idle, for the thread that makes room for newcomers.
    std::atomic<std::size_t> idleCount{0};
    /// Counts the connections open on every thread, when the server keeps
    /// that count.
    std::atomic<std::size_t>* openConnections = nullptr;
    /// Set, on this thread, once the server stops gracefully: every answer
    /// then closes its connection, and none is kept alive.
    bool draining = false;
    /// Called, on the thread that closed it, when the last connection open
    /// on every thread has closed while this thread drains.
    std::function<void()> drained;
};

}  // namespace platform
