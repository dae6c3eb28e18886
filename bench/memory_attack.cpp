// The memory attack client: opens CLIENTS connections to 127.0.0.1:PORT that
// each make the server hold memory in one way (CLASS, below), holds them for
// HOLD seconds, then closes them all. Meanwhile another thread sends an
// ordinary "GET /Hello" on a new connection every 100 ms and notes whether
// HELLO_STATUS (0: any status) came back; with "metrics" it then reads
// /metrics, attackers still open, for vantrel_requests_total. Prints one
// line of key=value figures at the end, for bench/memory.sh. Every
// connection sends its payload up to its request's final empty line first;
// once all have, and the server has read it all, the ends follow, so that
// the server holds every request at once.
//
//   memory_attack PORT CLASS CLIENTS HOLD_SECONDS HELLO_STATUS [metrics]
//
// Classes (targets of 1,000,000 bytes; 60 KiB is 61,440):
//   unclean-1m   "GET //aaa…", which a redirect echoes; replies unread
//   notfound-1m  a target without a route, then the start of a next
//                request; replies unread
//   trickle-1m   the unclean 1 MB target, its reply read, then keep-alive
//                requests one byte each 100 ms, their replies read
//   unclean-60k  a 60 KiB unclean target; replies unread
//   header-60k   a header whose 60 KiB field never ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/receive_queues.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections opened or still sending their payload at once: stays well
// inside the listen backlogs, so that the prober's connections get in.
constexpr std::size_t kInFlight = 128;
// How long opening and sending may take before the hold starts anyway.
constexpr auto kSetupLimit = 60s;
// How long the server may take to read what came before the requests' ends.
constexpr auto kReadLimit = 10s;
constexpr auto kTrickleEvery = 100ms;
constexpr auto kProbeEvery = 100ms;
constexpr auto kReplyTimeout = 5s;
constexpr std::string_view kKeepAlive = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";

struct AttackClass {
    std::string_view name;
    std::string payload;
    bool readsReplies;
};

std::optional<AttackClass> attackClass(std::string_view name) {
    const std::string megabyte(1'000'000 - 2, 'a');
    const std::string sixty(60 * 1024 - 2, 'a');
    const std::string end = " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (name == "unclean-1m") return AttackClass{name, "GET //" + megabyte + end, false};
    if (name == "notfound-1m") {
        return AttackClass{name, "GET /n" + megabyte + end + "GET /Hello HTTP/1.1\r\nHost: x\r\n",
                           false};
    }
    if (name == "trickle-1m") return AttackClass{name, "GET //" + megabyte + end, true};
    if (name == "unclean-60k") return AttackClass{name, "GET //" + sixty + end, false};
    if (name == "header-60k") {
        return AttackClass{name, "GET /Hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + sixty, false};
    }
    return std::nullopt;
}

// Where a payload's first request head ends, before its final empty line;
// its whole length when it has none.
std::size_t endOfFirstHead(const std::string& payload) {
    const auto at = payload.find("\r\n\r\n");
    return at == std::string::npos ? payload.size() : at + 2;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The status of a reply that begins with `bytes`, or 0.
int statusOf(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 7) != "HTTP/1.") return 0;
    return std::atoi(std::string(bytes.substr(9, 3)).c_str());
}

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One request on a new connection, bounded by kReplyTimeout: the reply's
// head and Content-Length body, or nothing. `sent` says whether the whole
// request left.
std::optional<std::string> exchange(int port, std::string_view request, bool& sent) {
    sent = false;
    const auto deadline = Clock::now() + kReplyTimeout;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const sockaddr_in addr = loopback(port);
    std::optional<std::string> reply;
    std::string input;
    pollfd p{fd, POLLOUT, 0};
    if ((::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
         errno == EINPROGRESS) &&
        ::poll(&p, 1, msLeft(deadline)) == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        sent = error == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(request.size());
        p.events = POLLIN;
        while (sent && ::poll(&p, 1, msLeft(deadline)) == 1) {
            char buffer[8192];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            input.append(buffer, static_cast<std::size_t>(n));
            const auto headEnd = input.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            std::size_t length = 0;
            const auto field = input.find("\r\nContent-Length: ");
            if (field != std::string::npos && field < headEnd) {
                length = std::strtoul(input.c_str() + field + 18, nullptr, 10);
            }
            if (input.size() >= headEnd + 4 + length) {
                reply = std::move(input);
                break;
            }
        }
    }
    ::close(fd);
    return reply;
}

// The ordinary requests sent while the attack runs.
struct Probes {
    int sent = 0;
    int expected = 0;
    int other = 0;
    int unanswered = 0;
    long slowestMs = 0;
};

Probes probe(int port, int wantStatus, const std::atomic<bool>& stop) {
    Probes probes;
    auto next = Clock::now();
    while (!stop.load()) {
        std::this_thread::sleep_until(next);
        next += kProbeEvery;
        const auto start = Clock::now();
        bool sent = false;
        const auto reply = exchange(port, "GET /Hello HTTP/1.1\r\nHost: x\r\n\r\n", sent);
        probes.sent += sent;
        if (!reply) {
            ++probes.unanswered;
        } else if (statusOf(*reply) == wantStatus || (wantStatus == 0 && statusOf(*reply) != 0)) {
            ++probes.expected;
        } else {
            ++probes.other;
        }
        probes.slowestMs = std::max<long>(
            probes.slowestMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (Clock::now() > next) next = Clock::now();
    }
    return probes;
}

struct Attacker {
    int fd = -1;
    bool connected = false;
    // The server ended the connection, or sending failed.
    bool ended = false;
    std::size_t sent = 0;
    // trickle-1m: the first reply's first bytes, the last three read (a
    // head's end may straddle two reads) and whether its head has ended.
    std::string head;
    std::string tail;
    bool replied = false;
    std::size_t trickled = 0;
};

class Attack {
public:
    Attack(int port, AttackClass kind, int clients)
        : port_(static_cast<std::uint16_t>(port)),
          addr_(loopback(port)),
          kind_(std::move(kind)),
          attackers_(static_cast<std::size_t>(clients)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          cut_(endOfFirstHead(kind_.payload)) {}
    ~Attack() {
        for (Attacker& a : attackers_) {
            if (a.fd >= 0) ::close(a.fd);
        }
        ::close(epoll_);
    }

    // Opens every connection and sends every payload but its last bytes,
    // bounded by kSetupLimit, then those last bytes on every connection.
    bool Setup() {
        const auto deadline = Clock::now() + kSetupLimit;
        while (settled_ < attackers_.size() && Clock::now() < deadline) {
            while (opened_ < attackers_.size() && inFlight_ < kInFlight) {
                if (!open(opened_)) return false;
                ++opened_;
                ++inFlight_;
            }
            step(100ms);
        }
        // The server has read all of it (bounded: one that stops reading is
        // measured as it stands), then every request is completed at once.
        // A payload without an end holds the server's memory as it is read.
        for (const auto since = Clock::now(); cut_ < kind_.payload.size() &&
                                              testing_support::UnreadBytes(port_) > 0 &&
                                              Clock::now() - since < kReadLimit;) {
            step(20ms);
        }
        released_ = true;
        for (std::size_t i = 0; i < attackers_.size(); ++i) {
            const Attacker& a = attackers_[i];
            if (a.ended || a.sent != cut_ || cut_ == kind_.payload.size()) continue;
            watch(i, EPOLLOUT, EPOLL_CTL_MOD);
            send(i);
        }
        return true;
    }

    // Keeps the connections for `hold`, trickling and reading where the
    // class does.
    void Hold(std::chrono::seconds hold) {
        const auto end = Clock::now() + hold;
        auto nextTrickle = Clock::now();
        while (Clock::now() < end) {
            if (kind_.readsReplies && Clock::now() >= nextTrickle) {
                trickle();
                nextTrickle += kTrickleEvery;
            }
            step(std::min<Clock::duration>(end - Clock::now(), kTrickleEvery));
        }
    }

    // What each connection holds now: the status of the reply waiting in
    // it (or read, for trickle-1m), "none", "closed" or "failed".
    std::map<std::string, int> Outcomes() const {
        std::map<std::string, int> outcomes;
        for (const Attacker& a : attackers_) {
            std::string key;
            if (!a.connected) {
                key = "failed";
            } else if (kind_.readsReplies) {
                key = a.replied ? std::to_string(statusOf(a.head)) : a.ended ? "closed" : "none";
            } else {
                char buffer[16];
                const ssize_t n = ::recv(a.fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) {
                    key = std::to_string(statusOf({buffer, static_cast<std::size_t>(n)}));
                } else if (n == 0) {
                    key = "closed";
                } else {
                    key = errno == EAGAIN ? "none" : "reset";
                }
            }
            ++outcomes[key];
        }
        return outcomes;
    }

    int Connected() const {
        return static_cast<int>(std::count_if(attackers_.begin(), attackers_.end(),
                                              [](const Attacker& a) { return a.connected; }));
    }
    int PayloadsSent() const {
        return static_cast<int>(
            std::count_if(attackers_.begin(), attackers_.end(),
                          [this](const Attacker& a) { return a.sent == kind_.payload.size(); }));
    }

private:
    bool open(std::size_t index) {
        Attacker& a = attackers_[index];
        a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (a.fd < 0) {
            std::perror("memory_attack: socket");
            return false;
        }
        if (::connect(a.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 &&
            errno != EINPROGRESS) {
            std::perror("memory_attack: connect");
            return false;
        }
        watch(index, EPOLLOUT, EPOLL_CTL_ADD);
        return true;
    }

    void watch(std::size_t index, std::uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = index;
        ::epoll_ctl(epoll_, op, attackers_[index].fd, &ev);
    }

    // The connection no longer takes part in the setup.
    void settle() {
        ++settled_;
        --inFlight_;
    }

    void end(std::size_t index) {
        Attacker& a = attackers_[index];
        if (a.ended) return;
        a.ended = true;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, a.fd, nullptr);
        if (!released_ && a.sent < cut_) settle();
    }

    void step(Clock::duration wait) {
        epoll_event events[512];
        const int ready = ::epoll_wait(
            epoll_, events, 512,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        for (int i = 0; i < ready; ++i) {
            const std::size_t index = events[i].data.u64;
            Attacker& a = attackers_[index];
            if (a.ended) continue;
            if (!a.connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    end(index);
                    continue;
                }
                a.connected = true;
            }
            if (events[i].events & EPOLLOUT) send(index);
            if (!a.ended && (events[i].events & EPOLLIN)) receive(index);
            if (!a.ended && !kind_.readsReplies && (events[i].events & (EPOLLERR | EPOLLHUP))) {
                end(index);
            }
        }
    }

    void send(std::size_t index) {
        Attacker& a = attackers_[index];
        const std::string& payload = kind_.payload;
        const std::size_t limit = released_ ? payload.size() : cut_;
        while (a.sent < limit) {
            const ssize_t n = ::send(a.fd, payload.data() + a.sent, limit - a.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                end(index);
                return;
            }
            a.sent += static_cast<std::size_t>(n);
        }
        if (!released_) settle();
        // A connection that reads nothing is watched no more: its reply, if
        // any, waits in the socket until the end.
        if (a.sent < payload.size()) {
            watch(index, 0, EPOLL_CTL_MOD);
        } else if (kind_.readsReplies) {
            watch(index, EPOLLIN, EPOLL_CTL_MOD);
        } else {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, a.fd, nullptr);
        }
    }

    void receive(std::size_t index) {
        Attacker& a = attackers_[index];
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(a.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                end(index);
                return;
            }
            if (a.replied) continue;
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            if (a.head.size() < 12) a.head += got.substr(0, 12 - a.head.size());
            a.tail += got.substr(0, 3);
            a.replied = a.tail.find("\r\n\r\n") != std::string::npos ||
                        got.find("\r\n\r\n") != std::string::npos;
            a.tail = std::string(got.substr(got.size() - std::min<std::size_t>(got.size(), 3)));
        }
    }

    void trickle() {
        for (std::size_t i = 0; i < attackers_.size(); ++i) {
            Attacker& a = attackers_[i];
            if (a.ended || !a.replied) continue;
            const char byte = kKeepAlive[a.trickled % kKeepAlive.size()];
            if (::send(a.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                ++a.trickled;
            } else if (errno != EAGAIN) {
                end(i);
            }
        }
    }

    std::uint16_t port_;
    sockaddr_in addr_;
    AttackClass kind_;
    std::vector<Attacker> attackers_;
    int epoll_;
    std::size_t opened_ = 0;
    std::size_t inFlight_ = 0;
    std::size_t settled_ = 0;
    // Each payload's last bytes from `cut_` on (its request's final empty
    // line, and what follows it) leave only once every connection has sent
    // the rest and the server has read it, so that it holds every request
    // at once.
    std::size_t cut_;
    bool released_ = false;
};

long requestsTotal(int port) {
    bool sent = false;
    const auto reply = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", sent);
    if (!reply || statusOf(*reply) != 200) return -1;
    const auto at = reply->find("\nvantrel_requests_total ");
    if (at == std::string::npos) return -1;
    return std::strtol(reply->c_str() + at + 24, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(
            stderr,
            "usage: memory_attack PORT CLASS CLIENTS HOLD_SECONDS HELLO_STATUS [metrics]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    auto kind = attackClass(argv[2]);
    const int clients = std::atoi(argv[3]);
    const std::chrono::seconds hold(std::atoi(argv[4]));
    const int helloStatus = std::atoi(argv[5]);
    const bool metrics = argc > 6 && std::string_view(argv[6]) == "metrics";
    if (!kind || clients < 0) {
        std::fprintf(stderr, "memory_attack: unknown class %s\n", argv[2]);
        return 2;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::atomic<bool> stop{false};
    Probes probes;
    std::thread prober([&] { probes = probe(port, helloStatus, stop); });
    const auto start = Clock::now();
    long total = -1;
    std::map<std::string, int> outcomes;
    bool setUp = false;
    int connected = 0;
    int payloads = 0;
    double setupSeconds = 0;
    {
        Attack attack(port, std::move(*kind), clients);
        setUp = attack.Setup();
        setupSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (setUp) attack.Hold(hold);
        outcomes = attack.Outcomes();
        connected = attack.Connected();
        payloads = attack.PayloadsSent();
        stop = true;
        prober.join();
        if (metrics) total = requestsTotal(port);
    }
    std::string replies;
    for (const auto& [key, count] : outcomes) {
        replies += (replies.empty() ? "" : ",") + key + ":" + std::to_string(count);
    }
    std::printf(
        "result class=%s clients=%d connected=%d payloads=%d setup_s=%.1f replies=%s "
        "hello_sent=%d hello_ok=%d hello_other=%d hello_unanswered=%d hello_slowest_ms=%ld "
        "requests_total=%ld\n",
        argv[2], clients, connected, payloads, setupSeconds, replies.c_str(), probes.sent,
        probes.expected, probes.other, probes.unanswered, probes.slowestMs, total);
    return setUp ? 0 : 1;
}
