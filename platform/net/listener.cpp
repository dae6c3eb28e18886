// The listening socket and its accept loop, which backs off when accepts fail.
#include "platform/net/listener.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/log.h"

namespace platform {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

std::string formatPause(std::chrono::milliseconds pause) {
    if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
    return std::to_string(pause.count()) + "ms";
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = address.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size()) {
        return std::nullopt;
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        // An IPv6 host is written in brackets, so that its colons are not
        // taken for the port's.
        return std::nullopt;
    }
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
    return ListenAddress{std::string(host), port, wildcard};
}

std::string ServeError::Text() const { return operation + ": " + code.message(); }

ServeError Listener::Listen(const std::string& addressText) {
    const std::string operation = "listen tcp " + addressText;
    const std::optional<ListenAddress> address = ParseListenAddress(addressText);
    if (!address) return {operation, std::make_error_code(std::errc::invalid_argument)};
    const std::uint16_t port = address->port;
    const bool wildcard = address->wildcard;

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (!wildcard) {
        endpoint = tcp::endpoint(asio::ip::make_address(address->host, ec), port);
        if (ec) return {operation, ec};
    }

    acceptor_.emplace(loop_);
    if (wildcard) {
        // One IPv6 socket that also takes IPv4 clients, where the host has IPv6.
        endpoint = tcp::endpoint(tcp::v6(), port);
        acceptor_->open(tcp::v6(), ec);
        if (!ec) acceptor_->set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            acceptor_->close(ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor_->open(tcp::v4(), ec);
        }
    } else {
        acceptor_->open(endpoint.protocol(), ec);
    }
    if (ec) return {operation + ": socket", ec};
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return {operation + ": setsockopt", ec};
    acceptor_->bind(endpoint, ec);
    if (ec) return {operation + ": bind", ec};
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {operation + ": listen", ec};
    localAddress_ = FormatEndpoint(acceptor_->local_endpoint(ec));
    return {};
}

std::uint16_t Listener::Port() const {
    boost::system::error_code ec;
    return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

Task<ServeError> Listener::AcceptLoop(std::span<asio::io_context* const> loops,
                                      std::function<void(std::size_t, TcpSocket)> accepted) {
    asio::steady_timer pauseTimer(loop_);
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (;;) {
        // Connections go to the loops in turn; each then stays on its loop.
        auto [ec, socket] =
            co_await AwaitOperation<std::tuple<boost::system::error_code, TcpSocket>>(
                [&](auto handler) { acceptor_->async_accept(*loops[next], std::move(handler)); });
        if (ec) {
            if (!temporaryAcceptError(ec)) co_return ServeError{"accept tcp " + localAddress_, ec};
            pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
            LogLine("http: Accept error: accept tcp " + localAddress_ + ": " + ec.message() +
                    "; retrying in " + formatPause(pause));
            pauseTimer.expires_after(pause);
            co_await AwaitOperation<boost::system::error_code>(
                [&](auto handler) { pauseTimer.async_wait(std::move(handler)); });
            continue;
        }
        pause = 0ms;
        accepted(next, std::move(socket));
        next = (next + 1) % loops.size();
    }
}

}  // namespace platform
