// A plain blocking HTTP/1.1 client over POSIX sockets, with a deadline on
// every wait, for driving a server byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The reply as it came off the wire.
    std::string raw;

    /// The first value of a header, matched exactly; empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    /// `raw` with the Date header's value replaced by "<date>".
    std::string RawWithoutDate() const;
};

class TestClient {
public:
    /// Connects to host:port; host is "127.0.0.1" or "::1".
    explicit TestClient(std::uint16_t port, const char* host = "127.0.0.1");
    ~TestClient();
    TestClient(TestClient&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          pending_(std::move(other.pending_)),
          ended_(other.ended_) {}
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    /// The socket, for a caller that reads answers into storage of its own.
    int Fd() const { return fd_; }
    /// Sends all of `bytes`; false when the connection refused them.
    bool Send(std::string_view bytes);
    /// Reads one reply framed by its Content-Length (none for a reply to
    /// HEAD); nothing when the connection ends or `timeout` passes first.
    std::optional<HttpReply> Read(bool headRequest = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Whether the server ends the connection within `timeout`, sending
    /// nothing further (bytes already buffered count as "something").
    bool ClosedWithin(std::chrono::milliseconds timeout);
    /// Reads and drops everything until the server ends the connection: the
    /// bytes that came, or nothing when `timeout` passes first.
    std::optional<std::size_t> ReadToEnd(std::chrono::milliseconds timeout);
    /// Fixes the receive buffer at `bytes`, so that a client that stops
    /// reading stops the sender soon, whatever the host's buffer
    /// auto-tuning would allow.
    void LimitReceiveBuffer(int bytes);
    /// Half-closes our side.
    void ShutdownSend();
    void Close();
    /// Ends the connection with a reset (RST), dropping what is unsent.
    void Reset();

private:
    // Appends what arrives within the deadline; false on end or time-out.
    bool receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

/// One request on a new connection; the reply, or nothing.
std::optional<HttpReply> Fetch(std::uint16_t port, std::string_view request,
                               bool headRequest = false);

/// "GET <target> HTTP/1.1" with a Host header.
std::string Get(std::string_view target, std::string_view method = "GET");

}  // namespace testing_support
