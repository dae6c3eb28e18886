// The TCP transport: reads and writes tried at once unless the last one
// showed they would fail, waits through the thread's event loop.
#include "platform/net/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/runtime/system_error.h"

namespace platform {
namespace asio = boost::asio;

namespace {

std::error_code wouldBlock() { return std::make_error_code(std::errc::operation_would_block); }
std::error_code closedHere() { return std::make_error_code(std::errc::bad_file_descriptor); }
std::error_code canceled() { return std::make_error_code(std::errc::operation_canceled); }

// What errno says after a failed recv or send; "would block" also clears
// the direction's readiness.
std::error_code failure(bool& ready) {
    if (IsWouldBlock(errno)) {
        ready = false;
        return wouldBlock();
    }
    return LastError();
}

// The errno a socket has failed with, taken from it; a reset when the
// socket shows none.
int pendingError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0) {
        error = ECONNRESET;
    }
    return error;
}

}  // namespace

AcceptedSocket::~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits, in a coroutine, for the socket to become readable or writable.
class TcpTransport::Ready {
public:
    Ready(TcpTransport& transport, Waiting what) : transport_(transport), what_(what) {}

    bool await_ready() const noexcept {
        if (transport_.Closed()) return true;
        return what_ == Waiting::Readable ? transport_.readable_ : transport_.writable_;
    }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) noexcept {
        transport_.waiting_ = what_;
        transport_.parked_.Park(waiting);
    }
    /// An error when the transport was closed meanwhile.
    std::error_code await_resume() const noexcept {
        return transport_.Closed() ? canceled() : std::error_code{};
    }

private:
    TcpTransport& transport_;
    Waiting what_;
};

TcpTransport::TcpTransport(EventLoop& loop, AcceptedSocket socket) : LoopWatch(loop) {
    Own(socket.Release());
    // Each response leaves in one write; Nagle's delay would only hold back
    // the response to the next of several pipelined requests.
    const int on = 1;
    ::setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (Watch()) End();
}

TcpTransport::~TcpTransport() = default;

std::size_t TcpTransport::TryRead(char* data, std::size_t size, std::error_code& ec) {
    if (!Open()) {
        ec = closedHere();
        return 0;
    }
    if (failedWith_ != 0) {
        ec = ErrnoError(failedWith_);
        return 0;
    }
    if (!readable_) {
        ec = wouldBlock();
        return 0;
    }
    for (;;) {
        const ssize_t n = ::recv(Fd(), data, size, 0);
        if (n > 0) {
            // Short: the socket is drained, unless the peer's end is still
            // to be read, or the read stopped at urgent data.
            if (static_cast<std::size_t>(n) < size && !peerDone_ && !readsStopShort_) {
                readable_ = false;
            }
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = {};
            return 0;
        }
        if (errno == EINTR) continue;
        ec = failure(readable_);
        return 0;
    }
}

std::size_t TcpTransport::TryWrite(std::string_view first, std::string_view second,
                                   std::error_code& ec) {
    if (!Open()) {
        ec = closedHere();
        return 0;
    }
    if (!writable_) {
        ec = wouldBlock();
        return 0;
    }
    if (first.empty()) first = std::exchange(second, {});
    for (;;) {
        ssize_t n;
        if (second.empty()) {
            // A single buffer is written with send(), cheaper than sendmsg().
            n = ::send(Fd(), first.data(), first.size(), MSG_NOSIGNAL);
        } else {
            iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                              {const_cast<char*>(second.data()), second.size()}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            n = ::sendmsg(Fd(), &message, MSG_NOSIGNAL);
        }
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = failure(writable_);
        return 0;
    }
}

Task<ReadOutcome> TcpTransport::Read(char* data, std::size_t size) {
    for (;;) {
        std::error_code ec;
        const std::size_t n = TryRead(data, size, ec);
        if (n != 0 || !IsWouldBlock(ec)) co_return ReadOutcome{n, ec};
        if (const std::error_code error = co_await Ready(*this, Waiting::Readable)) {
            co_return ReadOutcome{0, error};
        }
    }
}

Task<std::error_code> TcpTransport::WaitWritable() {
    co_return co_await Ready(*this, Waiting::Writable);
}

void TcpTransport::ReadWhenIdle(ParkedReader& reader) {
    idleReader_ = &reader;
    // An idle read holds no coroutine and does not keep the loop running:
    // its connection belongs to its thread, which ends it with the loop.
    waiting_ = Waiting::IdleRead;
    // Never within this call: the reader may park the connection again.
    if (!Open() || readable_) Loop().Redeliver(*this);
}

bool TcpTransport::HasUnread() const {
    if (!Open()) return false;
    char byte;
    const ssize_t n = ::recv(Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && !IsWouldBlock(errno));
}

std::coroutine_handle<> TcpTransport::OnReady(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
    if ((events & EPOLLERR) && failedWith_ == 0 && Open()) failedWith_ = pendingError(Fd());
    // A read stops short at urgent data with more bytes behind it.
    if (events & EPOLLPRI) readsStopShort_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    const bool closed = !Open();
    switch (waiting_) {
        case Waiting::Nothing:
            return {};
        case Waiting::IdleRead:
            if (closed || readable_) completeIdleRead();
            return {};
        case Waiting::Readable:
            if (!closed && !readable_) return {};
            break;
        case Waiting::Writable:
            if (!closed && !writable_) return {};
            break;
    }
    waiting_ = Waiting::Nothing;
    return parked_.Wake();
}

void TcpTransport::completeIdleRead() {
    std::error_code ec = canceled();
    std::size_t n = 0;
    if (Open()) {
        const std::span<char> room = idleReader_->IdleReadRoom();
        n = TryRead(room.data(), room.size(), ec);
        if (n == 0 && IsWouldBlock(ec)) return idleReader_->IdleReadRoomUnused();
    }
    waiting_ = Waiting::Nothing;
    std::exchange(idleReader_, nullptr)->Resume(ec, n);
}

void TcpTransport::ShutdownSend() {
    if (Open()) ::shutdown(Fd(), SHUT_WR);
}

void TcpTransport::Close() {
    if (!Open()) return;
    End();
    // What waits ends with an error, once the caller is done.
    if (waiting_ != Waiting::Nothing) Loop().Redeliver(*this);
}

std::string TcpTransport::RemoteAddress() const {
    asio::ip::tcp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if (!Open() || ::getpeername(Fd(), endpoint.data(), &length) != 0) return "unknown";
    endpoint.resize(length);
    return FormatEndpoint(endpoint);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string text;
    if (address.is_v6()) {
        text.append("[").append(address.to_string()).append("]");
    } else {
        text.append(address.to_string());
    }
    text.append(":").append(std::to_string(endpoint.port()));
    return text;
}

}  // namespace platform
