// The TCP transport: reads and writes tried at once, waits through Asio.
#include "platform/net/tcp_transport.h"

#include <array>
#include <tuple>

#include <boost/asio/bind_allocator.hpp>

#include "platform/runtime/async_operation.h"

namespace platform {
namespace asio = boost::asio;

namespace {
std::error_code normalize(const boost::system::error_code& ec) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return std::make_error_code(std::errc::operation_would_block);
    }
    return ec;
}
}  // namespace

TcpTransport::TcpTransport(TcpSocket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    // Each response leaves in one write; Nagle's delay would only hold back
    // the response to the next of several pipelined requests.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

std::size_t TcpTransport::TryRead(char* data, std::size_t size, std::error_code& ec) {
    boost::system::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(data, size), error);
    ec = error == asio::error::eof ? std::error_code{} : normalize(error);
    return n;
}

std::size_t TcpTransport::TryWrite(std::string_view first, std::string_view second,
                                   std::error_code& ec) {
    boost::system::error_code error;
    std::size_t n;
    if (second.empty()) {
        // A single buffer is written with send(), cheaper than sendmsg().
        n = socket_.write_some(asio::buffer(first), error);
    } else {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
        n = socket_.write_some(buffers, error);
    }
    ec = normalize(error);
    return n;
}

Task<ReadOutcome> TcpTransport::Read(char* data, std::size_t size) {
    // A read, unlike a bare wait, is tried at once when the reactor has seen
    // readiness since the last one, and re-arms nothing in epoll.
    auto [error, n] = co_await AwaitOperation<std::tuple<boost::system::error_code, std::size_t>>(
        [&](auto handler) {
            socket_.async_read_some(asio::buffer(data, size), std::move(handler));
        });
    if (error == asio::error::eof) co_return ReadOutcome{};
    co_return ReadOutcome{n, normalize(error)};
}

Task<std::error_code> TcpTransport::WaitWritable() {
    const auto error = co_await AwaitOperation<boost::system::error_code>([&](auto handler) {
        socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
    });
    co_return normalize(error);
}

void TcpTransport::ReadWhenIdle(char* data, std::size_t size, BlockCache& blocks,
                                IdleWakeup wakeup) {
    // A read rather than a bare wait, as in Read().
    socket_.async_read_some(
        asio::buffer(data, size),
        asio::bind_allocator(BlockCacheAllocator<void>(blocks),
                             [wakeup = std::move(wakeup)](const boost::system::error_code& error,
                                                          std::size_t received) mutable {
                                 wakeup(error, received);
                             }));
}

void TcpTransport::ShutdownSend() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TcpTransport::Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

std::string TcpTransport::RemoteAddress() const {
    boost::system::error_code error;
    const auto endpoint = socket_.remote_endpoint(error);
    return error ? std::string("unknown") : FormatEndpoint(endpoint);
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
