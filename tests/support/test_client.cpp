// The tests' blocking HTTP/1.1 client: connect, send, and read one response
// before a deadline.
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {
using Clock = std::chrono::steady_clock;

std::string HttpReply::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return true;
    }
    return false;
}

std::string HttpReply::RawWithoutDate() const {
    std::string out = raw;
    const auto at = out.find("\r\nDate: ");
    if (at == std::string::npos) return out;
    // The marker is 8 characters long (CR, LF, "Date:" and a space), so this is the first
    // character of the value. Its leading CR LF ties the match to the start of a line.
    const auto valueStart = at + 8;
    const auto end = out.find("\r\n", valueStart);
    out.replace(valueStart, end - valueStart, "<date>");
    return out;
}

TestClient::TestClient(std::uint16_t port, const char* host) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host, &addr.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // A refused connection leaves fd_ at -1, which is how Connected() tells callers that nothing
    // is listening.
    if (rc != 0) Close();
}

TestClient::~TestClient() { Close(); }

void TestClient::LimitReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// May be called repeatedly: with fd_ at -1, the destructor cannot close a descriptor number that
// has since been reused. Replies already in pending_ can still be read.
void TestClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TestClient::Reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of zero turns the next close into a reset, so it has to be
    // set before Close().
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void TestClient::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// One send may take only part of the bytes, so the loop drops what was taken and goes on. After
// false, a part may already have gone out. MSG_NOSIGNAL makes a closed peer an error here instead
// of a SIGPIPE that would end the test process.
bool TestClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Does one poll and at most one recv. Since false means either end or time-out, callers look at
// ended_ to tell them apart.
bool TestClient::receive(Clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates towards zero, so a deadline passed by 0.3 ms gives 0 and still gets one
    // poll without waiting. ClosedWithin(0ms) depends on this.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as the end of the
    // connection.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// One deadline covers head and body together. Bytes beyond the reply stay in pending_ for the next
// call, as does a partial reply after a time-out.
std::optional<HttpReply> TestClient::Read(bool headRequest, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(deadline)) return std::nullopt;
    }
    HttpReply reply;
    // Keeps the last header's CR LF, so every search for a line end in the loop below succeeds.
    const std::string head = pending_.substr(0, headEnd + 2);
    std::size_t lineEnd = head.find("\r\n");
    // The status code follows the 9 characters of "HTTP/1.1 ".
    reply.status = std::atoi(head.c_str() + 9);
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        at = end + 2;
    }
    std::size_t length = 0;
    // A reply to HEAD may announce a length without sending a body; waiting for it would run into
    // the deadline.
    if (!headRequest && reply.HasHeader("Content-Length")) {
        length = std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    }
    const std::size_t total = headEnd + 4 + length;
    while (pending_.size() < total) {
        if (!receive(deadline)) return std::nullopt;
    }
    reply.raw = pending_.substr(0, total);
    reply.body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, total);
    return reply;
}

bool TestClient::ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!pending_.empty()) return false;
    while (receive(deadline)) {
        if (!pending_.empty()) return false;
    }
    return ended_;
}

std::optional<std::size_t> TestClient::ReadToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t total = 0;
    for (;;) {
        // Counts before receiving, so bytes left over from an earlier Read are included.
        total += pending_.size();
        pending_.clear();
        if (!receive(deadline)) break;
    }
    if (!ended_) return std::nullopt;
    return total;
}

std::optional<HttpReply> Fetch(std::uint16_t port, std::string_view request, bool headRequest) {
    TestClient client(port);
    if (!client.Send(request)) return std::nullopt;
    return client.Read(headRequest);
}

std::string Get(std::string_view target, std::string_view method) {
    std::string request(method);
    request.append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n\r\n");
    return request;
}

}  // namespace testing_support
