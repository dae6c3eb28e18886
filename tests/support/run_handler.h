// Runs one handler coroutine to completion on a private event loop.
#pragma once

#include <exception>

#include <boost/asio/io_context.hpp>

#include "platform/http/http.h"

namespace testing_support {

/// Rethrows what the handler threw.
inline void RunHandler(const platform::RequestHandler& handler, platform::ResponseWriter& w) {
    boost::asio::io_context context;
    platform::Request request{"GET", "/", 11};
    std::exception_ptr failure;
    platform::Spawn(context, handler(w, request), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
