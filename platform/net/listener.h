// The listening socket and its accept loop: where connections come from.
// What is served on them is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/tcp_transport.h"
#include "platform/runtime/task.h"

namespace platform {

/// A listen address taken apart.
struct ListenAddress {
    /// Without brackets: "127.0.0.1", "::1"; empty for ":8085".
    std::string host;
    std::uint16_t port = 0;
    /// "", "0.0.0.0" and "::" listen on every address.
    bool wildcard = false;
};

/// Splits "host:port" or "[ipv6]:port". Nothing when the port is not a
/// decimal number up to 65535, or an IPv6 host lacks its brackets.
std::optional<ListenAddress> ParseListenAddress(std::string_view address);

/// Why serving ended: the failed operation ("listen tcp 0.0.0.0:8085: bind")
/// and the system's reason.
struct ServeError {
    std::string operation;
    std::error_code code;

    explicit operator bool() const { return static_cast<bool>(code); }
    /// "listen tcp 0.0.0.0:8085: bind: Address already in use".
    std::string Text() const;
};

class Listener {
public:
    /// The listening socket belongs to `loop`, where AcceptLoop runs.
    explicit Listener(boost::asio::io_context& loop) : loop_(loop) {}

    /// Binds and listens on "host:port". A wildcard host listens on one
    /// dual-stack IPv6 socket where the host has IPv6, else on IPv4.
    ServeError Listen(const std::string& address);
    bool Listening() const { return acceptor_.has_value(); }
    /// The bound port, once listening.
    std::uint16_t Port() const;
    /// Accepts until accepting fails for good, and returns that failure.
    /// Sockets are accepted onto `loops` in turn, and each is handed, with
    /// its index, to `accepted` on the listener's loop. Failures that pass by
    /// themselves (descriptors run out, a client gave up while queued) are
    /// logged and retried after a pause that doubles up to 1 s.
    Task<ServeError> AcceptLoop(std::span<boost::asio::io_context* const> loops,
                                std::function<void(std::size_t, TcpSocket)> accepted);

private:
    boost::asio::io_context& loop_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::string localAddress_;
};

}  // namespace platform
