// The HTTP vocabulary the service's handlers see: the header map, the
// response writer, the request and the handler type. Nothing here exposes
// the HTTP library underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/header_map.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/io_result.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"

namespace platform {

using WriteResult = IoResult;

/// The response side of one request as a handler sees it.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    /// The response's header map; changes after WriteHeader have no effect.
    virtual HeaderMap& Header() = 0;
    /// Fixes the status and the headers. Only the first call counts.
    virtual void WriteHeader(int statusCode) = 0;
    /// Appends body bytes; fixes status 200 first when WriteHeader has not
    /// been called.
    virtual WriteResult Write(std::string_view bytes) = 0;
};

/// The parsed request. The views point into the connection's input and stay
/// valid until the handler returns.
struct Request {
    std::string_view Method;
    std::string_view Target;
    /// 10 for HTTP/1.0, 11 for HTTP/1.1.
    int Version = 11;
};

/// A handler is a coroutine: it may await timers or I/O without holding a
/// thread, through what the platform offers for that (Sleep, other Tasks).
/// A handler must outlive every request it serves.
using RequestHandler = std::function<Task<void>(ResponseWriter&, Request&)>;

/// The monotonic clock as a handler's pauses see it: on a serving thread,
/// the time its loop read at the start of the current turn, so that a span
/// measured with it from a handler's start lasts at least every pause the
/// handler awaited (Sleep); on any other thread, the clock itself.
inline std::chrono::steady_clock::time_point MonotonicNow() noexcept {
    return EventLoop::CurrentTime();
}

}  // namespace platform
