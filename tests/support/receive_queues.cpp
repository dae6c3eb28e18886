// The server's end of a test client's connection, looked up by its pair of
// addresses through the kernel's socket diagnostics (sock_diag, as ss(8)
// asks), beside what the client's own end has been given to send.
#include "support/receive_queues.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace testing_support {
namespace {

// All that the client's program has written to its connected `fd`:
// acknowledged, in flight or not yet sent (its end counts one, as at the
// server's end). Read again when an acknowledgement came between the
// readings.
std::optional<std::uint64_t> written(int fd) {
    for (;;) {
        tcp_info before{}, after{};
        socklen_t length = sizeof before;
        int queued = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &length) != 0 ||
            ::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
            ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &length) != 0) {
            return std::nullopt;
        }
        if (before.tcpi_bytes_acked == after.tcpi_bytes_acked) {
            // The acknowledged count begins with the SYN's.
            return after.tcpi_bytes_acked - 1 + static_cast<std::uint64_t>(queued);
        }
    }
}

struct ServerEnd {
    bool open = false;           // false: the server has closed it
    std::uint64_t received = 0;  // what has arrived there, the end counting one
    std::uint64_t unread = 0;    // of that, what its owner has not read
};

void copyAddress(const sockaddr_storage& address, __be16& port, __be32 (&to)[4]) {
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(to, &v6.sin6_addr, sizeof v6.sin6_addr);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        std::memcpy(to, &v4.sin_addr, sizeof v4.sin_addr);
    }
}

// The server's end of `fd`'s connection; nothing when the kernel could not
// be asked.
std::optional<ServerEnd> serverEnd(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<__u8>(local.ss_family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    ask.request.idiag_states = ~0u;
    // The server's end: its own address is the client's peer.
    copyAddress(remote, ask.request.id.idiag_sport, ask.request.id.idiag_src);
    copyAddress(local, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = -1;
    if (::send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        n = ::recv(diag, answer, sizeof answer, 0);
    }
    ::close(diag);
    if (n < 0) return std::nullopt;
    int length = static_cast<int>(n);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, length)) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        // No such socket: the server has closed its end (and it is gone).
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return ServerEnd{};
        return std::nullopt;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The lookup falls back on the listener once the connection is gone.
    if (found->id.idiag_dport != ask.request.id.idiag_dport) return ServerEnd{};
    int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *found));
    for (auto* a = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(a, attributes);
         a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
        return ServerEnd{true, info.tcpi_bytes_received, found->idiag_rqueue};
    }
    // A closed socket in TIME_WAIT has no counts.
    return ServerEnd{};
}

// Polls until `reached` holds for the client's written bytes and the
// server's end, for `timeout` at most; false also when the kernel cannot
// be asked.
template <class Reached>
bool waitFor(const TestClient& client, std::chrono::milliseconds timeout, Reached reached) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::optional<std::uint64_t> sent = written(client.Fd());
        const std::optional<ServerEnd> end = serverEnd(client.Fd());
        if (!sent || !end) return false;
        if (reached(*sent, *end)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

bool ServerHasRead(const TestClient& client, std::chrono::milliseconds timeout) {
    return waitFor(client, timeout, [](std::uint64_t sent, const ServerEnd& end) {
        return !end.open || (end.received == sent && end.unread == 0);
    });
}

bool ServerHasReceived(const TestClient& client, std::chrono::milliseconds timeout) {
    return waitFor(client, timeout, [](std::uint64_t sent, const ServerEnd& end) {
        return end.open && end.received == sent;
    });
}

}  // namespace testing_support
