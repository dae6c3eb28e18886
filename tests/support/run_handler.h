// Runs one handler coroutine to completion on a private event loop.
#pragma once

#include <exception>

#include "platform/runtime/event_loop.h"

#include "platform/http/http.h"

namespace testing_support {

/// Rethrows what the handler threw.
inline void RunHandler(const platform::RequestHandler& handler, platform::ResponseWriter& w) {
    platform::EventLoop context;
    platform::Request request{"GET", "/", 11};
    std::exception_ptr failure;
    platform::Spawn(context, handler(w, request), [&](std::exception_ptr e) { failure = e; });
    context.Run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
