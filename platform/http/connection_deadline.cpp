// The phase table and the judgement of a connection's deadline.
#include "platform/http/connection_deadline.h"

#include <cassert>

#include "platform/http/serving_thread.h"
#include "platform/net/transport.h"

namespace platform {

ConnectionDeadline::ConnectionDeadline(ServingThread& thread) noexcept
    : Deadline(thread.loop), thread_(thread) {}

void ConnectionDeadline::EnterPhase(Phase phase) {
#ifndef NDEBUG
    // A request's phases come in their order; a request begins with its
    // header, and the connection idles between requests.
    assert(phase > entered_ || phase == Phase::Header || phase == Phase::Idle);
    entered_ = phase;
#endif
    const ServerOptions& options = thread_.options;
    const Clock::time_point now = thread_.loop.Now();
    switch (phase) {
        case Phase::Idle:
            // The next request's clock waits for its first bytes.
            requestStart_ = {};
            return ExpiresAt(now + options.idleTimeout);
        case Phase::Header:
            return ExpiresAt(requestStart_ + options.readHeaderTimeout);
        case Phase::Handler:
        case Phase::Answer:
            // One write time-out covers the handler and its response.
            return ExpiresAt(headerEnd_ + options.writeTimeout);
        case Phase::Body:
            // The read time-out bounds the whole request, body included,
            // though the body is read after the answer has left.
            return ExpiresAt(requestStart_ + options.readTimeout);
        case Phase::LingeringClose:
            return ExpiresAt(now + kLingerTimeout);
    }
}

void ConnectionDeadline::Expire() noexcept { transport().Close(); }

}  // namespace platform
