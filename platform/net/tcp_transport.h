// A Transport over a non-blocking TCP socket watched by its thread's event
// loop.
#pragma once

#include <coroutine>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "platform/net/transport.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/parked_chain.h"

namespace platform {

/// An accepted socket on its way to its thread: closed if it never gets
/// there.
class AcceptedSocket {
public:
    explicit AcceptedSocket(int fd) noexcept : fd_(fd) {}
    AcceptedSocket(AcceptedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    AcceptedSocket& operator=(AcceptedSocket&&) = delete;
    ~AcceptedSocket();
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// Owns an accepted, non-blocking socket. It remembers what the last
/// operations showed: a read that came back short drained the socket, so
/// the next read waits for the next edge instead of failing first; only a
/// peer's close (EPOLLRDHUP) keeps a drained socket readable, for the read
/// that returns its end. A socket that has failed is not read any more.
class TcpTransport final : public Transport, private LoopWatch {
public:
    /// A socket the loop cannot watch is closed at once, and its reads and
    /// writes fail.
    TcpTransport(EventLoop& loop, AcceptedSocket socket);
    ~TcpTransport() override;

    std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) override;
    std::size_t TryWrite(std::string_view first, std::string_view second,
                         std::error_code& ec) override;
    Task<ReadOutcome> Read(char* data, std::size_t size) override;
    Task<std::error_code> WaitWritable() override;
    void ReadWhenIdle(ParkedReader& reader) override;
    bool HasUnread() const override;
    void ShutdownSend() override;
    void Close() override;
    std::string RemoteAddress() const override;
    bool Closed() const override { return !Open(); }

private:
    enum class Waiting { Nothing, IdleRead, Readable, Writable };
    class Ready;

    std::coroutine_handle<> OnReady(std::uint32_t events) override;
    // Hands the idle read its bytes, its end or its error, unless the
    // socket turned out to be empty after all.
    void completeIdleRead();

    bool readable_ = false;
    bool writable_ = true;
    // The peer has closed its side, or the socket has failed: reads return
    // what is left and then the end, so a short read does not drain it.
    bool peerDone_ = false;
    // The peer has sent urgent data (MSG_OOB), at which a read stops short:
    // from then on only a read that fails shows the socket drained.
    bool readsStopShort_ = false;
    Waiting waiting_ = Waiting::Nothing;
    // The error the socket has failed with (EPOLLERR: the peer reset it, or
    // it timed out), or 0: reads end with it at once, even over bytes still
    // queued, since no answer to them could leave.
    int failedWith_ = 0;
    // The coroutine waiting for readiness.
    ParkedChain parked_;
    // The idle read.
    ParkedReader* idleReader_ = nullptr;
};

/// "127.0.0.1:8085" or "[::1]:8085"; an IPv4 peer of a dual-stack socket
/// is shown as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace platform
