// Open-loop load at a fixed rate: RATE requests a second in all, spread
// evenly over CONNECTIONS keep-alive connections to 127.0.0.1:PORT, each
// request exactly as wrk sends it or, for "@FILE", as the recorded request
// in FILE (request_bytes.h), for SECONDS.
//
//   paced_client PORT PATH|@FILE RATE CONNECTIONS SECONDS
//
// Request n of the run is due at t0 + n / RATE on connection n % CONNECTIONS,
// so each connection sends every CONNECTIONS / RATE seconds and the
// connections take turns, one send every 1 / RATE seconds. A request's
// latency runs from the time it was due to the end of its response, not
// from when it went out: when a server stalls, the requests that pile up
// behind the stall count the wait (no coordinated omission). HTTP/1 without
// pipelining: a request due while its connection still waits for the last
// answer goes out as soon as that answer has been read. Responses are
// framed by Content-Length.
//
// After SECONDS no request is due any more; for up to two seconds more the
// client sends what is still owed and reads what is still coming, then
// prints one line of key=value figures (the rate achieved is the answers
// over the time from the first due time to the last answer, or to the end
// of the schedule if that came later) and exits 0 when every request sent
// was answered and no connection failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "request_bytes.h"

namespace {

using Nanos = std::int64_t;

constexpr Nanos kSecond = 1'000'000'000;
// Time for the server to accept every connection before the first request is due.
constexpr Nanos kSettle = kSecond / 10;
constexpr Nanos kDrain = 2 * kSecond;

Nanos now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

struct Connection {
    int fd = -1;
    bool open = true;
    bool waiting = false;  // a request is out and its answer not yet read
    long owed = 0;         // requests that have fallen due on this connection
    long sent = 0;
    std::string input;
};

// What a complete response in `input` says.
enum class Framing { incomplete, complete, malformed };

// Whether `input` holds one whole response framed by Content-Length; its
// size in `length` and its status in `status`.
Framing frame(const std::string& input, std::size_t& length, int& status) {
    const auto headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return Framing::incomplete;
    if (input.compare(0, 9, "HTTP/1.1 ") != 0 || input.size() < 12) return Framing::malformed;
    status = std::atoi(input.c_str() + 9);
    constexpr char kField[] = "\r\ncontent-length:";
    constexpr std::size_t kFieldSize = sizeof kField - 1;
    for (std::size_t at = input.find("\r\n"); at < headEnd; at = input.find("\r\n", at + 2)) {
        if (headEnd - at < kFieldSize) break;
        bool match = true;
        for (std::size_t i = 0; i < kFieldSize && match; ++i) {
            const char c = input[at + i];
            match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kField[i];
        }
        if (!match) continue;
        length = headEnd + 4 + std::strtoul(input.c_str() + at + kFieldSize, nullptr, 10);
        return input.size() >= length ? Framing::complete : Framing::incomplete;
    }
    return Framing::malformed;
}

double percentileMs(const std::vector<Nanos>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: paced_client PORT PATH|@FILE RATE CONNECTIONS SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double rate = std::atof(argv[3]);
    const long connections = std::atol(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (port <= 0 || rate <= 0 || connections <= 0 || seconds <= 0) {
        std::fprintf(stderr, "paced_client: PORT, RATE, CONNECTIONS and SECONDS must be positive\n");
        return 2;
    }
    const std::string request = bench::requestFor(argv[2], port);
    const long total = std::lround(rate * seconds);

    // Wake-ups come from epoll's time-out; the default 50 us of timer slack
    // would make every send up to that much late.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Connection> peers(static_cast<std::size_t>(connections));
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Connection& peer = peers[i];
        peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (peer.fd < 0 || ::connect(peer.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("paced_client: connect");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, peer.fd, &event);
    }

    const Nanos t0 = now() + kSettle;
    const Nanos scheduleEnd = t0 + static_cast<Nanos>(seconds * 1e9);
    const Nanos drainEnd = scheduleEnd + kDrain;
    // When request k of connection i falls due.
    const auto due = [&](long k, std::size_t i) {
        const auto n = static_cast<double>(k) * static_cast<double>(connections) + static_cast<double>(i);
        return t0 + std::llround(n * 1e9 / rate);
    };

    long scheduled = 0;  // the next request of the whole run, n
    long sent = 0;
    long answered = 0;
    long errors = 0;
    long notOk = 0;
    Nanos lastAnswer = t0;
    std::vector<Nanos> latencies;
    latencies.reserve(static_cast<std::size_t>(total));

    const auto fail = [&](Connection& peer) {
        ++errors;
        peer.open = false;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, peer.fd, nullptr);
        ::close(peer.fd);
        peer.fd = -1;
    };
    const auto sendNext = [&](Connection& peer) {
        if (!peer.open || peer.waiting || peer.sent == peer.owed) return;
        if (::send(peer.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            fail(peer);
            return;
        }
        peer.waiting = true;
        ++peer.sent;
        ++sent;
    };
    const auto settled = [&] {
        if (scheduled < total) return false;
        return std::all_of(peers.begin(), peers.end(), [](const Connection& peer) {
            return !peer.open || (!peer.waiting && peer.sent == peer.owed);
        });
    };

    std::vector<epoll_event> events(256);
    char buffer[16384];
    while (!settled()) {
        Nanos t = now();
        if (t >= drainEnd) break;
        // Every request whose time has come is owed by its connection.
        while (scheduled < total) {
            const auto i = static_cast<std::size_t>(scheduled % connections);
            Connection& peer = peers[i];
            if (due(peer.owed, i) > t) break;
            ++peer.owed;
            ++scheduled;
            sendNext(peer);
        }
        // Sleep until the next request is due, or the drain ends.
        Nanos wake = drainEnd;
        if (scheduled < total) {
            const auto i = static_cast<std::size_t>(scheduled % connections);
            wake = due(peers[i].owed, i);
        }
        t = now();
        const timespec timeout{static_cast<time_t>(std::max<Nanos>(0, wake - t) / kSecond),
                               static_cast<long>(std::max<Nanos>(0, wake - t) % kSecond)};
        const int ready = ::epoll_pwait2(epoll, events.data(), static_cast<int>(events.size()),
                                         &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("paced_client: epoll_pwait2");
            return 1;
        }
        for (int e = 0; e < ready; ++e) {
            const auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
            Connection& peer = peers[i];
            if (!peer.open) continue;
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                fail(peer);
                continue;
            }
            peer.input.append(buffer, static_cast<std::size_t>(n));
            std::size_t length = 0;
            int status = 0;
            const Framing framing = frame(peer.input, length, status);
            if (framing == Framing::incomplete) continue;
            // Without pipelining nothing may follow the one answer awaited.
            if (framing == Framing::malformed || !peer.waiting || peer.input.size() != length) {
                fail(peer);
                continue;
            }
            const Nanos end = now();
            latencies.push_back(end - due(peer.sent - 1, i));
            lastAnswer = end;
            ++answered;
            if (status < 200 || status > 299) ++notOk;
            peer.input.clear();
            peer.waiting = false;
            sendNext(peer);
        }
    }
    for (Connection& peer : peers) {
        if (peer.fd >= 0) ::close(peer.fd);
    }

    std::sort(latencies.begin(), latencies.end());
    const double elapsed = static_cast<double>(std::max(lastAnswer, scheduleEnd) - t0) / 1e9;
    std::printf(
        "scheduled=%ld sent=%ld answered=%ld errors=%ld non2xx=%ld rate=%.1f "
        "p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f\n",
        scheduled, sent, answered, errors, notOk, static_cast<double>(answered) / elapsed,
        percentileMs(latencies, 0.50), percentileMs(latencies, 0.99), percentileMs(latencies, 0.999),
        latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6);
    return answered == sent && errors == 0 ? 0 : 1;
}
