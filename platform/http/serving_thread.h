// What the connections served by one thread share. Everything here is used
// from that thread only.
#pragma once

#include "platform/http/connection_state.h"
#include "platform/http/router.h"
#include "platform/http/server_options.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/recycling.h"

namespace platform {

struct ServingThread {
    ServingThread(const ServerOptions& serverOptions, const ServeMux& routes,
                  MemoryBudget& requestMemory)
        : options(serverOptions), mux(routes), states(requestMemory) {}
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    const ServerOptions& options;
    const ServeMux& mux;
    /// Closes the thread's connections whose deadline has passed.
    DeadlineSweeper sweeper;
    /// Buffers of connections in a busy spell, handed back when they idle.
    StatePool states;
    /// Declared last, so that it goes first, and with it every connection
    /// still waiting on it, while the caches above are still there.
    EventLoop loop;
};

}  // namespace platform
