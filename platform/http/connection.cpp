// One connection's life: parked while idle, woken by its next request's
// first bytes into a busy spell (busy_spell.h), and closed through its loop.
#include "platform/http/connection.h"

#include <exception>

#include "platform/http/busy_spell.h"
#include "platform/http/serving_thread.h"
#include "platform/runtime/log.h"

namespace platform {

Connection::Connection(ServingThread& thread) : ConnectionDeadline(thread) {}

Connection::~Connection() = default;

void Connection::Start(std::unique_ptr<Connection> connection) {
    Connection& c = *connection.release();
    c.Accepted();
    c.park(Phase::Header);
}

void Connection::enterWaiting(ServingThread::Connections& list, Waiting as) {
    LoopDisposable::unlink();
    list.push_back(*this);
    waiting_ = as;
    thread_.CountWaiting(+1);
}

void Connection::park(Phase phase) {
    EnterPhase(phase);
    // Kept alive between requests, or new and silent so far: it may give
    // way to a newcomer.
    if (phase == Phase::Idle) {
        enterWaiting(thread_.idle, Waiting::Idle);
    } else {
        enterWaiting(thread_.silent, Waiting::Silent);
    }
    transport().ReadWhenIdle(*this);
}

std::span<char> Connection::IdleReadRoom() {
    if (!state_) state_ = thread_.states.Acquire();
    return state_->input.Prepare(InputBuffer::kBase);
}

void Connection::IdleReadRoomUnused() noexcept { thread_.states.Release(std::move(state_)); }

void Connection::wake() {
    thread_.NoteWork();
    FirstBytesArrived();
    // A spell that never has to wait is served within this call.
    Spawn(thread_.loop, ServeBusySpell(transport(), *this, thread_, std::move(state_)),
          [this](std::exception_ptr failure, bool idle) {
              if (failure) LogLine("http: connection failed: " + DescribeException(failure));
              // A stop that began while the answer left keeps nothing idle.
              if (failure || !idle || thread_.draining) return close();
              park(Phase::Idle);
          });
}

void Connection::Resume(std::error_code error, std::size_t received) {
    leaveWaiting();
    if (error || received == 0) return close();
    state_->input.Commit(received);
    wake();
}

bool Connection::CloseIfIdle() {
    if (transport().HasUnread()) return false;
    // The idle read then ends with an error, and the connection with it.
    leaveWaiting();
    transport().Close();
    return true;
}

void Connection::leaveWaiting() {
    if (waiting_ == Waiting::No) return;
    waiting_ = Waiting::No;
    LoopDisposable::unlink();
    thread_.active.push_back(*this);
    thread_.CountWaiting(-1);
}

void Connection::close() {
    transport().Close();
    if (thread_.openConnections != nullptr &&
        thread_.openConnections->fetch_sub(1, std::memory_order_relaxed) == 1 &&
        thread_.draining && thread_.drained) {
        thread_.drained();
    }
    leaveWaiting();
    LoopDisposable::unlink();
    DisarmDeadline();
    if (state_) thread_.states.Release(std::move(state_));
    thread_.NoteWork();
    thread_.loop.Dispose(*this);
}

bool Connection::Closed() const noexcept {
    return transport().Closed() && waiting_ == Waiting::No && !DeadlineArmed();
}

}  // namespace platform
