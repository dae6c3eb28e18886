// Connections to 127.0.0.1:PORT that each behave as one kind of client,
// and when the server closed each one or answered it, as the client saw it.
//
//   close_probe PORT CAP STAGGER SAMPLES KIND...
//
// For each of SAMPLES rounds, STAGGER s apart, one connection of each KIND:
//   silent   sends nothing
//   drip     sends a header one byte a second and never finishes it
//   half     sends a GET /Hello request line and Host field, then nothing
//   idle     sends GET /metrics, reads the answer, then sends nothing
// and, once the process gets SIGUSR1 (sent while the server is stopped, so
// that the request arrives during the stop), whatever the round:
//   kept     (idle, answered at start) sends GET /Hello on its connection
//   finish   (half a GET /metrics at start) sends the header's last line
//   fresh    connects and sends GET /Hello
//   scrape   connects and sends GET /metrics
// Prints "ready" once every connection opened at the start is open and the
// idle and kept ones have had their answer, then one line a connection as
// it ends:
//   KIND ROUND OUTCOME SECONDS AT
// OUTCOME: closed (end of stream or reset), answered-STATUS (a whole answer
// to the request sent on SIGUSR1), "-" (nothing after CAP s), failed (the
// connection could not be made, or closed before its answer was whole).
// SECONDS: from the connection's start (idle: the end of its answer; kept,
// finish: the signal) until then; AT: the wall time then (CLOCK_REALTIME,
// as bash's $EPOCHREALTIME). Exits once every connection has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanos = std::int64_t;
constexpr Nanos kSecond = 1'000'000'000;

enum class Kind { Silent, Drip, Half, Idle, Kept, Finish, Fresh, Scrape };

struct KindName {
    std::string_view name;
    Kind kind;
};
constexpr KindName kKinds[] = {
    {"silent", Kind::Silent}, {"drip", Kind::Drip},     {"half", Kind::Half},
    {"idle", Kind::Idle},     {"kept", Kind::Kept},     {"finish", Kind::Finish},
    {"fresh", Kind::Fresh},   {"scrape", Kind::Scrape},
};

constexpr std::string_view kMetrics = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kHello = "GET /Hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kHalfHello = "GET /Hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::string_view kHalfMetrics = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// A field that never ends: one byte of it a second.
constexpr std::string_view kDripHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";

Nanos monotonic() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

double wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile sig_atomic_t triggered = 0;
void onTrigger(int) { triggered = 1; }

bool startsOnTrigger(Kind kind) { return kind == Kind::Fresh || kind == Kind::Scrape; }

enum class State {
    Unopened,  // its round has not come, or it waits for the trigger
    Answer,    // reading an answer
    Hold,      // waiting for the trigger, its connection open
    Watch,     // waiting for the server to close
    Ended,
};

struct Probe {
    Kind kind = Kind::Silent;
    std::string_view name;
    int round = 0;
    Nanos due = 0;  // when it opens (Unopened, not triggered)
    int fd = -1;
    State state = State::Unopened;
    Nanos start = 0;
    Nanos nextDrip = 0;
    bool primed = false;  // kept: its first answer has come
    std::string input;
};

// The status of a whole response in `input` framed by Content-Length, or 0
// while it is incomplete; the bytes of it are removed.
int takeAnswer(std::string& input) {
    const auto headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    std::string head = input.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (input.size() < headEnd + 4 + length) return 0;
    const int status = input.size() > 12 ? std::atoi(input.c_str() + 9) : -1;
    input.erase(0, headEnd + 4 + length);
    return status;
}

class Run {
public:
    Run(int port, Nanos cap) : cap_(cap) {
        address_.sin_family = AF_INET;
        address_.sin_port = htons(static_cast<std::uint16_t>(port));
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    void Add(Probe probe) { probes_.push_back(std::move(probe)); }

    int Loop() {
        bool readyTold = false;
        bool fired = false;
        std::vector<pollfd> polled;
        std::vector<Probe*> owners;
        for (;;) {
            const Nanos now = monotonic();
            if (triggered && !fired) {
                fired = true;
                for (Probe& p : probes_) trigger(p, now);
            }
            Turn turn{now + kSecond / 10};
            polled.clear();
            owners.clear();
            for (Probe& p : probes_) {
                if (!tend(p, now, turn)) continue;
                polled.push_back({p.fd, POLLIN | POLLRDHUP, 0});
                owners.push_back(&p);
            }
            if (!turn.left) return 0;
            if (turn.allSet && !readyTold) {
                readyTold = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
            const int timeout = static_cast<int>(std::max<Nanos>(0, turn.wake - now) / 1'000'000) + 1;
            const int ready = ::poll(polled.data(), polled.size(), timeout);
            if (ready < 0 && errno != EINTR) {
                std::perror("poll");
                return 1;
            }
            const Nanos after = monotonic();
            for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
                if (polled[i].revents != 0) readable(*owners[i], after);
            }
        }
    }

private:
    // What one pass over the probes found.
    struct Turn {
        Nanos wake;           // when the next pass is due at the latest
        bool left = false;    // a probe has not ended
        bool allSet = true;   // every probe is open and waits as it should
    };

    // Opens `p` when its round has come, ends it at the cap, drips; whether
    // its connection is to be polled.
    bool tend(Probe& p, Nanos now, Turn& turn) {
        if (p.state == State::Unopened && !startsOnTrigger(p.kind) && now >= p.due) open(p, now);
        if (p.state == State::Ended) return false;
        turn.left = true;
        if (p.state == State::Unopened) {
            if (!startsOnTrigger(p.kind)) {
                turn.allSet = false;
                turn.wake = std::min(turn.wake, p.due);
            }
            return false;
        }
        if (p.state == State::Answer) turn.allSet = false;
        if (p.state != State::Hold) {
            if (now - p.start >= cap_) {
                end(p, "-", now);
                return false;
            }
            turn.wake = std::min(turn.wake, p.start + cap_);
        }
        if (p.kind == Kind::Drip && p.state == State::Watch) {
            if (now >= p.nextDrip) drip(p);
            if (p.state == State::Ended) return false;
            turn.wake = std::min(turn.wake, p.nextDrip);
        }
        return true;
    }

    void open(Probe& p, Nanos now) {
        p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
            return end(p, "failed", now);
        p.start = monotonic();
        switch (p.kind) {
            case Kind::Silent:
                p.state = State::Watch;
                break;
            case Kind::Drip:
                p.state = State::Watch;
                send(p, kDripHead);
                p.nextDrip = p.start + kSecond;
                break;
            case Kind::Half:
                p.state = State::Watch;
                send(p, kHalfHello);
                break;
            case Kind::Idle:
            case Kind::Kept:
                p.state = State::Answer;
                send(p, kMetrics);
                break;
            case Kind::Finish:
                p.state = State::Hold;
                send(p, kHalfMetrics);
                break;
            case Kind::Fresh:
                p.state = State::Answer;
                send(p, kHello);
                break;
            case Kind::Scrape:
                p.state = State::Answer;
                send(p, kMetrics);
                break;
        }
    }

    void trigger(Probe& p, Nanos now) {
        if (startsOnTrigger(p.kind) && p.state == State::Unopened) return open(p, now);
        if (p.state != State::Hold) return;
        p.start = now;
        p.state = State::Answer;
        send(p, p.kind == Kind::Kept ? kHello : std::string_view("\r\n"));
    }

    void send(Probe& p, std::string_view bytes) {
        if (::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) end(p, "closed", monotonic());
    }

    void drip(Probe& p) {
        p.nextDrip += kSecond;
        send(p, "a");
    }

    void readable(Probe& p, Nanos now) {
        if (p.state == State::Ended) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                if (p.state == State::Watch) continue;  // whatever comes before the close
                p.input.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            // The end of the stream, or a reset.
            return end(p, p.state == State::Watch || p.state == State::Hold ? "closed" : "failed", now);
        }
        if (p.state != State::Answer) return;
        const int status = takeAnswer(p.input);
        if (status == 0) return;
        if (p.kind == Kind::Idle) {
            // The answer at the start: from now on the connection is idle.
            p.start = now;
            p.state = State::Watch;
            return;
        }
        if (p.kind == Kind::Kept && !p.primed) {
            p.primed = true;
            p.state = State::Hold;
            return;
        }
        end(p, "answered-" + std::to_string(status), now);
    }

    void end(Probe& p, const std::string& outcome, Nanos now) {
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
        p.state = State::Ended;
        const double seconds = p.start != 0 ? static_cast<double>(now - p.start) / 1e9 : 0.0;
        const double at = wallSeconds() - static_cast<double>(monotonic() - now) / 1e9;
        std::printf("%.*s %d %s %.3f %.6f\n", static_cast<int>(p.name.size()), p.name.data(), p.round,
                    outcome.c_str(), seconds, at);
        std::fflush(stdout);
    }

    Nanos cap_;
    sockaddr_in address_{};
    std::vector<Probe> probes_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: close_probe PORT CAP STAGGER SAMPLES KIND...\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const Nanos cap = static_cast<Nanos>(std::atof(argv[2]) * 1e9);
    const Nanos stagger = static_cast<Nanos>(std::atof(argv[3]) * 1e9);
    const int samples = std::atoi(argv[4]);
    struct sigaction action{};
    action.sa_handler = onTrigger;
    ::sigaction(SIGUSR1, &action, nullptr);
    Run run(port, cap);
    const Nanos t0 = monotonic();
    for (int round = 1; round <= samples; ++round) {
        for (int a = 5; a < argc; ++a) {
            const auto* known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                             [&](const KindName& k) { return k.name == argv[a]; });
            if (known == std::end(kKinds)) {
                std::fprintf(stderr, "close_probe: no kind %s\n", argv[a]);
                return 2;
            }
            Probe probe;
            probe.kind = known->kind;
            probe.name = known->name;
            probe.round = round;
            probe.due = t0 + (round - 1) * stagger;
            run.Add(std::move(probe));
        }
    }
    return run.Loop();
}
