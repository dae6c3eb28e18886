// One accepted connection, from accept to close: it is parked while idle and
// served in busy spells, each of which reads, routes, handles and answers the
// requests that have arrived until none is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "platform/http/connection_deadline.h"
#include "platform/http/connection_state.h"
#include "platform/net/transport.h"
#include "platform/runtime/event_loop.h"

namespace platform {

struct ServingThread;

/// A connection belongs to its serving thread from Start() until the loop
/// frees it, at the end of the turn in which it closed. Between busy spells
/// it holds no coroutine and no buffers: only its transport and its
/// deadline, so that an idle connection costs a few hundred bytes. When its
/// next request's first bytes arrive, it takes a pooled state and reads
/// them into its input buffer, so that a request of up to 4 KiB costs one
/// read.
class Connection : public LoopDisposable, private ParkedReader, private ConnectionDeadline {
public:
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Hands a new connection to its thread and parks it until its first
    /// request begins to arrive, within the header-read time-out from now.
    static void Start(std::unique_ptr<Connection> connection);

    /// Closes the connection if it waits, idle between requests or new and
    /// silent so far, with nothing unread, to give its descriptor to a
    /// newcomer; true if it did.
    bool CloseIfIdle();

    bool Closed() const noexcept override;

protected:
    explicit Connection(ServingThread& thread);
    /// The transport, which the derived class holds.
    Transport& transport() override = 0;
    virtual const Transport& transport() const = 0;

private:
    friend struct ServingThread;

    /// The next request's first bytes have arrived: serves them, or ends
    /// the connection when none came.
    std::span<char> IdleReadRoom() override;
    void IdleReadRoomUnused() noexcept override;
    void Resume(std::error_code error, std::size_t received) override;
    // Parks the connection until its next request begins to arrive, or the
    // deadline of `phase` (Idle or Header) closes it.
    void park(Phase phase);
    // Serves the busy spell that the first bytes in state_ began.
    void wake();
    enum class Waiting : std::uint8_t { No, Idle, Silent };
    // Into `list` of the thread's waiting connections, as `as`.
    void enterWaiting(IntrusiveList<Connection>& list, Waiting as);
    // Back among the active connections, if it was waiting.
    void leaveWaiting();
    // The one way a connection ends: its descriptor closes now, and the
    // loop frees it at the end of the turn.
    void close();

    // Waiting for a request's first byte, in the thread's idle list (kept
    // alive) or silent list (new).
    Waiting waiting_ = Waiting::No;
    // Taken from the thread's pool when the next request's first bytes
    // arrive, and handed to its busy spell.
    std::unique_ptr<ConnectionState> state_;
};

/// A Connection that owns its transport, in the same allocation.
template <class T>
class ConnectionOver final : public Connection {
public:
    template <class... Args>
    explicit ConnectionOver(ServingThread& thread, Args&&... transportArgs)
        : Connection(thread), transport_(std::forward<Args>(transportArgs)...) {}

private:
    Transport& transport() override { return transport_; }
    const Transport& transport() const override { return transport_; }

    T transport_;
};

}  // namespace platform
