// One accepted connection, from accept to close: it is parked while idle and
// served in busy spells, each of which reads, routes, handles and answers the
// requests that have arrived until none is left.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/net/transport.h"
#include "platform/runtime/deadline.h"

namespace platform {

struct ServingThread;

/// How much an idle connection reads when its next request begins to
/// arrive: a short request whole, so that it costs one read; a longer one is
/// read on into the busy spell's input buffer.
inline constexpr std::size_t kIdleReadSize = 56;

/// A connection between busy spells holds no coroutine and no buffers: only
/// its transport, its deadline and room for the first bytes of its next
/// request, so that an idle connection costs a few hundred bytes.
class Connection : public ParkedReader, private Expiring {
public:
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Parks a new connection until its first request begins to arrive,
    /// within the header-read time-out of its accept. From then on the
    /// connection owns itself and ends on its own.
    static void Start(std::unique_ptr<Connection> connection);

protected:
    Connection(Transport& transport, ServingThread& thread, Clock::time_point acceptedAt);

    /// The next request's first bytes have arrived: serves them, or ends
    /// the connection when none came.
    void Resume(std::unique_ptr<ParkedReader> self, std::error_code error,
                std::size_t received) override;

private:
    // A passed deadline closes the transport; the pending wait then ends
    // the connection.
    void Expire() noexcept override { transport_.Close(); }
    // Parks the connection until its next request begins to arrive, or the
    // deadline closes it.
    static void park(std::unique_ptr<Connection> connection, Clock::time_point deadline);
    // Serves the busy spell that `received` first bytes began.
    static void wake(std::unique_ptr<Connection> connection, std::size_t received);

    Transport& transport_;
    ServingThread& thread_;
    Deadline deadline_;
    // When the next request's clock started: accept, for a new connection;
    // otherwise unset (the epoch) until its first bytes arrive.
    Clock::time_point nextRequestStart_;
    std::array<char, kIdleReadSize> firstBytes_;
};

/// A Connection that owns its transport, in the same allocation.
template <class T>
class ConnectionOver final : public Connection {
public:
    template <class... Args>
    ConnectionOver(ServingThread& thread, Clock::time_point acceptedAt, Args&&... transportArgs)
        : Connection(transport_, thread, acceptedAt),
          transport_(std::forward<Args>(transportArgs)...) {}

private:
    T transport_;
};

}  // namespace platform
