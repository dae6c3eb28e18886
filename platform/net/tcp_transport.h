// A Transport over a non-blocking TCP socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/transport.h"

namespace platform {

/// A socket bound to its thread's event loop: a concrete executor keeps the
/// socket and every pending operation on it smaller than a type-erased one.
using TcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(TcpSocket socket);

    std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) override;
    std::size_t TryWrite(std::string_view first, std::string_view second,
                         std::error_code& ec) override;
    Task<ReadOutcome> Read(char* data, std::size_t size) override;
    Task<std::error_code> WaitWritable() override;
    void ReadWhenIdle(char* data, std::size_t size, BlockCache& blocks, IdleWakeup wakeup) override;
    void ShutdownSend() override;
    void Close() override;
    std::string RemoteAddress() const override;

private:
    TcpSocket socket_;
};

/// "127.0.0.1:8085" or "[::1]:8085"; an IPv4 peer of a dual-stack socket
/// is shown as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace platform
