// A minute of mixed traffic against the real binary: keep-alive clients on
// /Hello, clients that leave in the middle of a request or a response, slow
// clients that trickle a header, and a scraper. Afterwards the counters
// match the whole /Hello requests sent, and descriptors and memory are back
// where they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kPort = testing_support::kServicePort;
using testing_support::ServiceProcess;

// With the one scraper these make 801 clients, each with at most one socket open at a time. That
// is the number of descriptors this process and the service must both be able to hold at once, on
// top of their own.
constexpr int kKeepAliveClients = 500;
constexpr int kChurnClients = 100;
constexpr int kSlowClients = 200;
constexpr auto kWarmUp = 10s;
constexpr int kSoakRounds = 4;
constexpr auto kSoakRound = 10s;
// The binary's header-read time-out, and how far from it a slow client's
// close may land.
constexpr auto kHeaderTimeout = 5s;
// The lifetime is measured from the client's side, from the return of connect, so the test accepts
// a close between 4.5 s and 7 s rather than at exactly 5 s.
constexpr auto kHeaderTimeoutEarly = 500ms;
// Also the client's own limit: a slow connection still open 7 s after it began is closed by its
// timer handler and recorded as too late.
constexpr auto kHeaderTimeoutLate = 2s;
// A /Hello answer later than this means pauses held one another up (they
// would add up to minutes); generous, so that a loaded machine passes.
constexpr auto kHelloBound = 5s;
// Sets the least number of scrapes the test accepts: 10 s of warm-up and four rounds of 10 s give
// 50 s / 100 ms = 500 intervals, of which half, 250, must have yielded a parsed reply.
constexpr auto kScrapeInterval = 100ms;

// Its 35 bytes are also cut in half for the churning clients: the first 17 are "GET /Hello
// HTTP/1", so a half request stops inside the request line.
constexpr std::string_view kHello = "GET /Hello HTTP/1.1\r\nHost: soak\r\n\r\n";
constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: soak\r\n\r\n";

struct Counters {
    std::uint64_t requests = 0, errors = 0, durationMs = 0;
};

// The three sample values of a /metrics body, or nothing.
std::optional<Counters> parseMetrics(std::string_view body) {
    Counters c;
    // The leading newline ties a name to the start of a line and the trailing space ends it, so a
    // comment line that mentions the name, or a longer name that begins with it, is not taken for
    // the sample.
    const std::pair<std::string_view, std::uint64_t*> samples[] = {
        {"\nvantrel_requests_total ", &c.requests},
        {"\nvantrel_errors_total ", &c.errors},
        {"\nvantrel_duration_total ", &c.durationMs}};
    for (const auto& [name, value] : samples) {
        const auto at = body.find(name);
        if (at == std::string_view::npos) return std::nullopt;
        const char* first = body.data() + at + name.size();
        const auto [end, ec] = std::from_chars(first, body.data() + body.size(), *value);
        // The number must be followed by a newline inside the body. A value cut off by the end, or
        // one such as "12.5", makes the whole parse fail. The end is tested first because the byte
        // there may not be read.
        if (ec != std::errc{} || end == body.data() + body.size() || *end != '\n')
            return std::nullopt;
    }
    return c;
}

// The length of the first whole response in `in`, or 0 while it is incomplete.
std::size_t responseLength(std::string_view in, std::string_view* body = nullptr) {
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return 0;
    // Only the head is searched, so text in a body cannot pass for the field. A head without the
    // field gives 0 as well, and the caller goes on waiting as if the response were incomplete.
    const auto field = in.substr(0, headEnd).find("\r\nContent-Length: ");
    if (field == std::string_view::npos) return 0;
    std::size_t length = 0;
    // 18 is the length of the searched text, line break and trailing space included, so parsing
    // starts at the first digit.
    std::from_chars(in.data() + field + 18, in.data() + headEnd, length);
    // The 4 is the empty line that ends the head. With the head ending at 100 and a length of 38,
    // the response takes 142 bytes, and anything after that belongs to the next one.
    const std::size_t total = headEnd + 4 + length;
    if (in.size() < total) return 0;
    // The view points into the caller's buffer and is good only until that buffer changes.
    if (body != nullptr) *body = in.substr(headEnd + 4, length);
    return total;
}

enum class Kind { KeepAlive, Churn, Slow, Scraper };
// What a churning client does on one visit, in turn.
enum class Churn { HalfHeader, RequestThenClose, LeaveMidResponse, RequestAndHalfThenClose };

// One simulated client, reused for connection after connection. An fd of -1 means it has none at
// present; step outlives a churning client's connections but starts again at 0 for each slow one.
struct Client {
    Kind kind;
    int fd = -1;
    std::uint64_t generation = 0;  // tells stale timers apart
    std::string in;
    Clock::time_point began, sentAt;
    // True from a whole request until its reply or the close of the connection. A reply that comes
    // while it is false counts as unexpected, and one still owed when a run gives up counts as
    // unanswered.
    bool awaitingReply = false;
    int step = 0;  // churn: visits so far; slow: header bytes sent
};

// Drives all clients from one thread: timers start the sends, connects and planned closes, and
// epoll reports replies and closes by the server. A client is known everywhere by its index in
// clients_, which is filled in the constructor and never resized, so indexes and references stay
// valid. Run may be called again; the public tallies add up over all runs.
class Soak {
public:
    // The seed fixes the sequence of random numbers, but the clients draw from it in the order
    // their events happen, so the delays of one client can still differ from one execution to the
    // next.
    explicit Soak(std::uint32_t seed) : random_(seed) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        const auto add = [&](Kind kind, int n) {
            for (int i = 0; i < n; ++i) {
                clients_.emplace_back();
                clients_.back().kind = kind;
            }
        };
        add(Kind::KeepAlive, kKeepAliveClients);
        add(Kind::Churn, kChurnClients);
        add(Kind::Slow, kSlowClients);
        add(Kind::Scraper, 1);
    }
    ~Soak() {
        for (Client& c : clients_) closeClient(c);
        ::close(epoll_);
    }

    /// Runs every client for `duration`, then lets them finish what they
    /// have in flight (bounded) and closes them all.
    void Run(Clock::duration duration) {
        // The previous run left this true, and with it set no client would start another exchange.
        stopping_ = false;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            // The first actions are spread over 200 ms, so the 801 clients do not all connect in
            // the same instant.
            schedule(i, start + std::chrono::milliseconds(random_() % 200));
        }
        const auto stopAt = start + duration;
        const auto giveUpAt = stopAt + 3s;
        while (Clock::now() < giveUpAt) {
            const auto now = Clock::now();
            if (!stopping_ && now >= stopAt) stop();
            // Once stopping, clients close as their replies arrive, so the run ends as soon as no
            // socket is open, or after 3 s at the latest.
            if (stopping_ && std::none_of(clients_.begin(), clients_.end(),
                                          [](const Client& c) { return c.fd >= 0; })) {
                break;
            }
            runTimers(now);
            epoll_event events[256];
            // The 5 ms limit bounds how late a timer can fire when no socket is ready. Connections
            // are opened only by timers, before this wait, so an event in the batch never refers
            // to an earlier socket of the same client.
            const int n = ::epoll_wait(epoll_, events, 256, 5);
            for (int i = 0; i < n; ++i) onReadable(events[i].data.u64);
        }
        // What is still owed after the 3 s is a lost reply. The timers are dropped too, since the
        // next run schedules every client afresh.
        for (Client& c : clients_) {
            if (c.fd >= 0 && c.awaitingReply) ++unanswered;
            closeClient(c);
        }
        timers_ = {};
    }

    // What the clients saw.
    std::uint64_t wholeHelloRequests = 0;
    std::uint64_t helloAnswers = 0;
    std::uint64_t helloSlowerThanBound = 0;
    Clock::duration helloSlowest{};
    std::uint64_t unanswered = 0;
    std::uint64_t churnVisits = 0;
    std::uint64_t slowClosedByServer = 0;
    // Starts at an hour so that the first close by the server replaces it.
    Clock::duration slowEarliest = 1h, slowLatest{};
    std::uint64_t slowAnswered = 0;
    std::uint64_t scrapes = 0, badScrapes = 0, counterWentDown = 0;
    std::uint64_t connectFailures = 0, unexpectedReplies = 0;
    // Kept from one run to the next, so a counter that fell between two rounds would show as well.
    Counters lastScrape;

private:
    struct Timer {
        Clock::time_point at;
        std::size_t client;
        std::uint64_t generation;
        // Together with std::greater this puts the earliest timer on top of the queue, which would
        // otherwise give the latest first.
        bool operator>(const Timer& o) const { return at > o.at; }
    };

    // The timer remembers the client's present generation, so it must be set after closeClient,
    // not before: closing raises the generation and would make the new timer stale.
    void schedule(std::size_t i, Clock::time_point at) {
        timers_.push(Timer{at, i, clients_[i].generation});
    }

    void runTimers(Clock::time_point now) {
        while (!timers_.empty() && timers_.top().at <= now) {
            const Timer t = timers_.top();
            timers_.pop();
            // A timer set before its client was closed or stopped is dropped here, so it cannot
            // act on a connection opened since.
            if (t.generation == clients_[t.client].generation) onTimer(t.client, now);
        }
    }

    void stop() {
        stopping_ = true;
        for (Client& c : clients_) {
            // Nothing is in flight on these; a slow client's header never ends.
            if (c.kind == Kind::Slow || (c.fd >= 0 && !c.awaitingReply)) closeClient(c);
            // This also cancels the pending close of a churning client that sent a request and a
            // half: it now stays open until its reply comes. Clients closed just above are raised
            // twice, which does no harm, as generations are only compared for equality.
            ++c.generation;
        }
    }

    bool connectClient(std::size_t i) {
        Client& c = clients_[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux the send time-out bounds connect as well, so a service that stops accepting
        // holds up this single thread for 2 s at most per attempt.
        timeval bound{2, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ++connectFailures;
            closeClient(c);
            return false;
        }
        epoll_event event{};
        // Level-triggered: bytes left unread are reported again by the next wait, so one recv per
        // event is enough.
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        // Part of a reply left from the previous connection would otherwise be parsed as the start
        // of this one's.
        c.in.clear();
        c.began = Clock::now();
        return true;
    }

    // May be called on a client that is already closed. It forgets a reply still owed, so a client
    // that leaves on purpose is not counted as unanswered.
    void closeClient(Client& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.awaitingReply = false;
        ++c.generation;
    }

    // Requests are small and the socket's buffer empty, so a send either
    // takes them whole or the connection has failed.
    bool send(Client& c, std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test.
        return ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    void sendHello(Client& c) {
        if (!send(c, kHello)) return;
        // Counted once the request is sent whole, whether or not the client stays for the reply;
        // the service's counters must match this number at the end.
        ++wholeHelloRequests;
        c.sentAt = Clock::now();
        c.awaitingReply = true;
    }

    void onTimer(std::size_t i, Clock::time_point now) {
        Client& c = clients_[i];
        switch (c.kind) {
            case Kind::KeepAlive:
                if (c.fd < 0 && !connectClient(i)) break;
                sendHello(c);
                break;
            case Kind::Scraper:
                if (c.fd < 0 && !connectClient(i)) break;
                if (send(c, kScrape)) {
                    c.awaitingReply = true;
                } else {
                    ++badScrapes;
                }
                break;
            case Kind::Churn:
                if (c.fd >= 0) {  // the end of a visit that closes on a timer
                    closeClient(c);
                    schedule(i, now + std::chrono::milliseconds(10 + random_() % 40));
                    break;
                }
                visit(i, now);
                break;
            case Kind::Slow:
                if (c.fd < 0) {
                    if (!connectClient(i)) break;
                    c.step = 0;
                }
                if (Clock::now() - c.began > kHeaderTimeout + kHeaderTimeoutLate) {
                    // Recording a lifetime above 7 s here is what makes the final check on the
                    // latest close fail.
                    slowLatest = std::max(slowLatest, Clock::now() - c.began);
                    closeClient(c);  // still open: recorded as too late
                    startSlow(i);
                    break;
                }
                // A header that would take 25 s to finish, one byte at a time.
                static const std::string header =
                    "GET /Hello HTTP/1.1\r\nHost: soak\r\nX-Slow: " + std::string(500, 's');
                // The header is 541 bytes, so at one byte per 50 ms about 100 are out when the 5 s
                // time-out strikes. A failed send is ignored, because the close behind it reaches
                // onReadable as an event.
                send(c, std::string_view(header).substr(
                            static_cast<std::size_t>(c.step++) % header.size(), 1));
                schedule(i, now + 50ms);
                break;
        }
    }

    void startSlow(std::size_t i) {
        if (!stopping_) schedule(i, Clock::now());
    }

    void visit(std::size_t i, Clock::time_point now) {
        Client& c = clients_[i];
        if (!connectClient(i)) {
            // The failed connect has already raised the generation, so this timer, set afterwards,
            // is valid.
            schedule(i, now + 50ms);
            return;
        }
        ++churnVisits;
        const auto halfHeader = kHello.substr(0, kHello.size() / 2);
        switch (static_cast<Churn>(c.step++ % 4)) {
            case Churn::HalfHeader:
                send(c, halfHeader);
                schedule(i, now + std::chrono::milliseconds(random_() % 20));
                break;
            case Churn::RequestThenClose:
                sendHello(c);
                // The request has been counted as sent and the reply is given up, so the service
                // must still count it although nobody is there to read the answer.
                closeClient(c);
                schedule(i, now + std::chrono::milliseconds(10 + random_() % 40));
                break;
            case Churn::LeaveMidResponse:
                // Closed on the first bytes of the response, the rest unread.
                sendHello(c);
                // No timer is set: onReadable closes the connection at the first bytes and
                // schedules the next visit.
                break;
            case Churn::RequestAndHalfThenClose:
                sendHello(c);
                send(c, halfHeader);
                // The close comes within 20 ms, normally before the answer. Should the answer be
                // first, onReadable closes the connection and this timer goes stale.
                schedule(i, now + std::chrono::milliseconds(random_() % 20));
                break;
        }
    }

    void onReadable(std::size_t i) {
        Client& c = clients_[i];
        if (c.fd < 0) return;
        if (c.kind == Kind::Churn && c.awaitingReply) {
            char first[5];
            // Either kind of visit still waiting here must at least see the response begin; a
            // close or an error instead counts against the service.
            if (::recv(c.fd, first, sizeof first, 0) <= 0) ++unexpectedReplies;
            closeClient(c);
            if (!stopping_)
                schedule(i, Clock::now() + std::chrono::milliseconds(10 + random_() % 40));
            return;
        }
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            onClosedByServer(i);
            return;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        std::string_view body;
        const std::size_t length = responseLength(c.in, &body);
        if (length == 0) return;
        // Slow clients never wait for a reply, so a whole response to an unfinished header ends up
        // here.
        if (!c.awaitingReply) {
            ++unexpectedReplies;
            closeClient(c);
            return;
        }
        c.awaitingReply = false;
        const auto now = Clock::now();
        if (c.kind == Kind::KeepAlive) {
            const auto took = now - c.sentAt;
            ++helloAnswers;
            helloSlowest = std::max(helloSlowest, took);
            if (took > kHelloBound) ++helloSlowerThanBound;
            if (!c.in.starts_with("HTTP/1.1 500 ") ||
                body != R"({"error":"The html have some problem"})") {
                ++unexpectedReplies;
            }
            if (stopping_) {
                closeClient(c);
            } else {
                schedule(i, now + std::chrono::milliseconds(random_() % 100));
            }
        } else if (c.kind == Kind::Scraper) {
            const auto counters = parseMetrics(body);
            if (!counters) {
                ++badScrapes;
            } else {
                ++scrapes;
                // Equal values are fine, as nothing need have finished between two scrapes; only a
                // fall is counted.
                if (counters->requests < lastScrape.requests ||
                    counters->errors < lastScrape.errors ||
                    counters->durationMs < lastScrape.durationMs) {
                    ++counterWentDown;
                }
                lastScrape = *counters;
            }
            if (stopping_) {
                closeClient(c);
            } else {
                schedule(i, now + kScrapeInterval);
            }
        } else {
            ++unexpectedReplies;
        }
        // Must come after the last use of the body, which points into this buffer.
        c.in.erase(0, length);
    }

    void onClosedByServer(std::size_t i) {
        Client& c = clients_[i];
        if (c.kind == Kind::Slow) {
            const auto lived = Clock::now() - c.began;
            ++slowClosedByServer;
            slowEarliest = std::min(slowEarliest, lived);
            slowLatest = std::max(slowLatest, lived);
            // Bytes left here are part of a response; the time-out is expected to close the
            // connection without sending one.
            if (!c.in.empty()) ++slowAnswered;
            closeClient(c);
            startSlow(i);
            return;
        }
        // Nobody else is closed by the server: the idle time-out is 60 s.
        if (c.awaitingReply) ++unanswered;
        // Despite the name, this tally also takes in closes the server should not have made.
        ++unexpectedReplies;
        closeClient(c);
    }

    std::mt19937 random_;
    int epoll_ = -1;
    bool stopping_ = false;
    std::vector<Client> clients_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

TEST(Soak, MixedTrafficKeepsCountsExactAndReturnsDescriptorsAndMemory) {
    std::string why;
    const auto running = testing_support::StartSettledService({}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    // Taken before any load. After each run all client connections are closed, so the service
    // should come back to this number.
    const int idleDescriptors = service.SettledDescriptors();
    ASSERT_GT(idleDescriptors, 0);
    const std::string idleListing = service.DescribeDescriptors();

    Soak soak(20261215);
    soak.Run(kWarmUp);
    EXPECT_EQ(service.WaitDescriptors(idleDescriptors, 5s), idleDescriptors)
        << "after warm-up\n"
        << service.DescribeDescriptors() << "idle:\n"
        << idleListing;
    // The baseline for memory is the service after its first load, not when idle, so what it keeps
    // from warming up does not count as growth.
    const long warmKiB = service.ResidentKiB();
    const std::uint64_t warmRequests = soak.wholeHelloRequests;

    // The soak in rounds, with every connection closed between them, so that
    // memory is read at rest and a steady climb would show.
    std::vector<long> roundKiB;
    int endDescriptors = -1;
    for (int round = 0; round < kSoakRounds; ++round) {
        soak.Run(kSoakRound);
        ASSERT_TRUE(service.Running()) << service.Stderr();
        // Waiting for the descriptors first means the memory below is read once the service has
        // let go of its connections, or after 5 s.
        endDescriptors = service.WaitDescriptors(idleDescriptors, 5s);
        roundKiB.push_back(service.ResidentKiB());
    }
    const long endKiB = roundKiB.back();
    const auto final = testing_support::Fetch(kPort, testing_support::Get("/metrics"));
    ASSERT_TRUE(final);
    const auto counters = parseMetrics(final->body);
    ASSERT_TRUE(counters) << final->body;

    std::cout << "whole /Hello requests sent " << soak.wholeHelloRequests << " (" << warmRequests
              << " in warm-up), answered to keep-alive clients " << soak.helloAnswers
              << ", slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(soak.helloSlowest).count()
              << " ms\ncounters: requests " << counters->requests << ", errors " << counters->errors
              << ", duration " << counters->durationMs << " ms\nchurn visits " << soak.churnVisits
              << "; slow clients closed by the server " << soak.slowClosedByServer << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(soak.slowEarliest).count()
              << " to "
              << std::chrono::duration_cast<std::chrono::milliseconds>(soak.slowLatest).count()
              << " ms\nscrapes " << soak.scrapes << "\ndescriptors idle " << idleDescriptors
              << ", end " << endDescriptors << "; RSS after warm-up " << warmKiB
              << " KiB, after each round";
    for (long kib : roundKiB) std::cout << " " << kib;
    std::cout << " KiB\n";

    // One service process lives through the warm-up and all rounds, so its counters cover every
    // run. Equality also shows that scrapes are not counted as requests.
    EXPECT_EQ(counters->requests, soak.wholeHelloRequests);
    // Each /Hello is answered with status 500, so errors must equal requests.
    EXPECT_EQ(counters->errors, soak.wholeHelloRequests);
    // Every /Hello takes at least 50 ms: 1,000 requests must add up to 50,000 ms or more.
    EXPECT_GE(counters->durationMs, 50 * soak.wholeHelloRequests);
    EXPECT_EQ(soak.unanswered, 0u);
    EXPECT_EQ(soak.unexpectedReplies, 0u);
    EXPECT_EQ(soak.connectFailures, 0u);
    EXPECT_EQ(soak.helloSlowerThanBound, 0u);
    EXPECT_GT(soak.helloAnswers, 0u);

    EXPECT_GT(soak.slowClosedByServer, 0u);
    EXPECT_GE(soak.slowEarliest, kHeaderTimeout - kHeaderTimeoutEarly);
    EXPECT_LE(soak.slowLatest, kHeaderTimeout + kHeaderTimeoutLate);
    EXPECT_EQ(soak.slowAnswered, 0u);

    // One scrape per 100 ms over most of the run, every one parsed.
    EXPECT_GE(soak.scrapes, static_cast<std::uint64_t>((kWarmUp + kSoakRound * kSoakRounds) /
                                                       kScrapeInterval / 2));
    EXPECT_EQ(soak.badScrapes, 0u);
    EXPECT_EQ(soak.counterWentDown, 0u);

    EXPECT_EQ(endDescriptors, idleDescriptors) << service.DescribeDescriptors();
    // The bound works both ways: with 20,000 KiB after warm-up, the last round must end between
    // 18,000 and 22,000 KiB.
    EXPECT_LE(std::labs(endKiB - warmKiB), warmKiB / 10);
    EXPECT_TRUE(service.Running());
}

}  // namespace
