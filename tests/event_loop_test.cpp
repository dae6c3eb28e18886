// The serving threads' event loop, and the TCP transport's reading of its
// edges, over real loopback sockets.
#include "platform/runtime/event_loop.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <optional>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/tcp_transport.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/deadline.h"
#include "support/jumping_clock.h"
#include "support/manual_clock.h"

namespace {
using namespace std::chrono_literals;
using platform::EventLoop;

// A connected pair of loopback TCP sockets: the server's end, non-blocking
// as an accepted one is, and the client's.
struct SocketPair {
    SocketPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback listener");
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("connect");
        }
        server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
        if (server < 0) throw std::runtime_error("accept");
    }
    ~SocketPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    void Send(std::string_view bytes) const {
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Hands the server's end to a transport.
    platform::AcceptedSocket TakeServer() { return platform::AcceptedSocket(std::exchange(server, -1)); }

    int client = -1;
    int server = -1;
};

// A watch of the server's end of a pair, which it takes over.
struct PairWatch : platform::LoopWatch {
    PairWatch(EventLoop& loop, SocketPair& pair) : LoopWatch(loop) {
        Own(std::exchange(pair.server, -1));
    }
    using LoopWatch::End;
    using LoopWatch::Watch;
};

// Records the events the loop reports for one descriptor.
struct EventLog : PairWatch {
    using PairWatch::PairWatch;
    std::coroutine_handle<> OnReady(std::uint32_t events) override {
        seen |= events;
        ++calls;
        return {};
    }
    std::uint32_t seen = 0;
    int calls = 0;
};

// Lets the loop deliver what the kernel has for it, however long loopback
// takes to carry it.
void runUntil(EventLoop& loop, const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) loop.RunFor(10ms);
}

TEST(EventLoop, CallsPostedFromOtherThreadsAllRunOnTheLoopsThread) {
    EventLoop loop;
    constexpr int kThreads = 4;
    constexpr int kCalls = 1000;
    int ran = 0;  // touched by the loop's thread only
    std::atomic<bool> elsewhere{false};
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                loop.Post([&] {
                    if (std::this_thread::get_id() != loopThread) elsewhere = true;
                    if (++ran == kThreads * kCalls) loop.Stop();
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    loop.Run();
    EXPECT_EQ(ran, kThreads * kCalls);
    EXPECT_FALSE(elsewhere);
}

TEST(EventLoop, StopFromAnotherThreadEndsARunThatStillHasWork) {
    EventLoop loop;
    bool ended = false;
    platform::Spawn(loop, [](bool& ended) -> platform::Task<void> {
        co_await platform::Sleep(1h);
        ended = true;
    }(ended), [](std::exception_ptr) {});
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        loop.Stop();
    });
    loop.Run();
    stopper.join();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(loop.Stopped());
}

TEST(EventLoop, CallsLeftWhenTheLoopGoesAreDroppedUnrun) {
    struct Counted {
        int* dropped;
        int* ran;
        explicit Counted(int* d, int* r) : dropped(d), ran(r) {}
        Counted(Counted&& other) noexcept
            : dropped(std::exchange(other.dropped, nullptr)), ran(other.ran) {}
        ~Counted() {
            if (dropped != nullptr) ++*dropped;
        }
        void operator()() { ++*ran; }
    };
    int dropped = 0;
    int ran = 0;
    {
        EventLoop loop;
        loop.Post(Counted(&dropped, &ran));
        loop.Defer(Counted(&dropped, &ran));
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(dropped, 2);
}

TEST(EventLoop, WatchesReportInputAndThePeersClose) {
    EventLoop loop;
    SocketPair pair;
    EventLog log(loop, pair);
    ASSERT_FALSE(log.Watch());
    pair.Send("x");
    runUntil(loop, [&] { return (log.seen & EPOLLIN) != 0; });
    EXPECT_TRUE(log.seen & EPOLLIN);
    EXPECT_FALSE(log.seen & EPOLLRDHUP);
    ::shutdown(pair.client, SHUT_WR);
    runUntil(loop, [&] { return (log.seen & EPOLLRDHUP) != 0; });
    EXPECT_TRUE(log.seen & EPOLLRDHUP) << "a close that comes with no new bytes still shows";
}

TEST(EventLoop, AnEndedWatchClosesItsDescriptorAndHearsNothingMore) {
    EventLoop loop;
    SocketPair pair;
    EventLog log(loop, pair);
    ASSERT_FALSE(log.Watch());
    runUntil(loop, [&] { return log.calls > 0; });  // the first edge: room to write
    const int fd = log.Fd();
    pair.Send("x");
    log.End();
    EXPECT_FALSE(log.Open());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor went with the watch";
    const int calls = log.calls;
    loop.RunFor(20ms);
    EXPECT_EQ(log.calls, calls);
}

TEST(EventLoop, AnEndedWatchGetsNothingMoreOfTheBatchBeingDelivered) {
    EventLoop loop;
    SocketPair first;
    SocketPair second;
    // Whichever of the two is delivered first ends the other, as a
    // connection that ends another's would.
    struct Ending : PairWatch {
        using PairWatch::PairWatch;
        Ending* other = nullptr;
        int calls = 0;
        std::coroutine_handle<> OnReady(std::uint32_t) override {
            ++calls;
            if (other != nullptr) other->End();
            return {};
        }
    };
    Ending a(loop, first);
    Ending b(loop, second);
    a.other = &b;
    b.other = &a;
    ASSERT_FALSE(a.Watch());
    ASSERT_FALSE(b.Watch());
    first.Send("x");
    second.Send("y");
    // Both are ready before the loop waits: one batch holds both.
    std::this_thread::sleep_for(20ms);
    loop.RunFor(50ms);
    EXPECT_EQ(a.calls + b.calls, 1);
}

// Notes its name in a shared log when it fires.
struct NamedTimer final : platform::LoopTimer {
    NamedTimer(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    std::coroutine_handle<> OnTime() override {
        log.push_back(name);
        return {};
    }
    std::vector<std::string>& log;
    std::string name;
};

TEST(EventLoop, AfterAStopReadyWorkComesFirstThenTimersByTheirTimesAndDeadlinesAfterThat) {
    // A process stopped for 12 s (SIGSTOP, a frozen VM) finds, when it runs
    // again, a request that arrived, a 20 ms pause that ended and two
    // deadlines that passed, one of them before the pause's end. The request
    // is handled first, the pause's end next, and the deadlines are judged
    // in the turn after: the pause's answer would have moved them.
    testing_support::JumpingClock clock;
    EventLoop loop(clock);
    SocketPair pair;
    std::vector<std::string> log;
    struct Named : PairWatch {
        using PairWatch::PairWatch;
        std::vector<std::string>* log;
        std::coroutine_handle<> OnReady(std::uint32_t events) override {
            if (events & EPOLLIN) log->push_back("request");
            return {};
        }
    } socket(loop, pair);
    socket.log = &log;
    ASSERT_FALSE(socket.Watch());
    loop.RunFor(10ms);  // the first edge: room to write
    NamedTimer pause(log, "pause end");
    NamedTimer timer(log, "timer");
    struct LoggedDeadline final : platform::Deadline {
        LoggedDeadline(EventLoop& loop, std::vector<std::string>& log, std::string name)
            : Deadline(loop), log(log), name(std::move(name)) {}
        using Deadline::ExpiresAt;
        void Expire() noexcept override { log.push_back(name); }
        std::vector<std::string>& log;
        std::string name;
    };
    LoggedDeadline early(loop, log, "deadline 10 ms");
    LoggedDeadline late(loop, log, "deadline 1 s");
    const platform::Clock::time_point start = loop.Now();
    loop.Arm(pause, start + 20ms);
    loop.Arm(timer, start + 2s);
    early.ExpiresAt(start + 10ms);
    late.ExpiresAt(start + 1s);
    pair.Send("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(10ms);
    clock.Jump(12s);
    const std::uint64_t turns = loop.Turns();
    loop.RunFor(0ms);
    EXPECT_EQ(log, (std::vector<std::string>{"request", "pause end", "timer"}))
        << "one turn: the request, then the timers by their times, no deadline yet";
    loop.RunFor(0ms);
    EXPECT_EQ(log, (std::vector<std::string>{"request", "pause end", "timer", "deadline 10 ms",
                                             "deadline 1 s"}));
    EXPECT_EQ(loop.Turns(), turns + 2);
}

TEST(EventLoop, ADeadlineMovedLaterFiresAtItsLastTimeAndOneMovedEarlierAtTheEarlierOne) {
    testing_support::ManualClock clock;
    EventLoop loop(clock);
    std::vector<std::string> log;
    struct LoggedDeadline final : platform::Deadline {
        LoggedDeadline(EventLoop& loop, std::vector<std::string>& log)
            : Deadline(loop), log(log) {}
        using Deadline::Disarm;
        using Deadline::ExpiresAt;
        void Expire() noexcept override { log.push_back("expired"); }
        std::vector<std::string>& log;
    } deadline(loop, log);
    struct Row {
        const char* why;
        std::vector<std::chrono::milliseconds> moves;  // from the row's start, in order
        std::chrono::milliseconds expiresAt;
    };
    const Row rows[] = {
        {"set once", {100ms}, 100ms},
        {"moved later, as phase after phase does", {100ms, 300ms, 900ms}, 900ms},
        {"moved earlier", {900ms, 100ms}, 100ms},
        {"moved later, then earlier than the first", {300ms, 900ms, 200ms}, 200ms},
        {"already passed when set", {0ms}, 0ms},
    };
    for (const Row& row : rows) {
        log.clear();
        loop.RunFor(0ms);
        const platform::Clock::time_point start = loop.Now();
        for (auto at : row.moves) deadline.ExpiresAt(start + at);
        // Two turns after each move of the clock: a deadline found passed is
        // judged in the turn after.
        auto advanceTo = [&](std::chrono::milliseconds at) {
            clock.Advance(start + at - clock.Read());
            loop.RunFor(0ms);
            loop.RunFor(0ms);
        };
        if (row.expiresAt > 0ms) {
            advanceTo(row.expiresAt - 1ms);
            EXPECT_TRUE(log.empty()) << row.why << ": expired before its time";
        }
        advanceTo(row.expiresAt + 1ms);
        EXPECT_EQ(log.size(), 1u) << row.why;
        advanceTo(row.expiresAt + 2s);
        EXPECT_EQ(log.size(), 1u) << row.why << ": expires once";
    }
    deadline.ExpiresAt(loop.Now() + 100ms);
    deadline.Disarm();
    clock.Advance(1s);
    loop.RunFor(0ms);
    loop.RunFor(0ms);
    EXPECT_EQ(log.size(), 1u) << "a disarmed deadline does not expire";
}

TEST(LoopTime, IsTheClockReadAtEachTurnWhateverTheGapAndMovesAtLeastATick) {
    using ms = std::chrono::milliseconds;
    struct Row {
        const char* why;
        ms gap;      // what the clock moved since the last turn
        platform::Clock::duration advance;  // what the loop's time moves
    };
    const Row rows[] = {
        {"a wait that ran its course", 5000ms, 5000ms},
        {"a busy turn throttled by a CPU quota", 900ms, 900ms},
        {"a stop of 11 s", 11000ms, 11000ms},
        {"a stop of an hour", 3600000ms, 3600000ms},
        {"a clock that stood still", 0ms, platform::Clock::duration(1)},
    };
    for (const Row& row : rows) {
        testing_support::ManualClock clock;
        platform::LoopTime time(clock);
        const platform::Clock::time_point start = time.Now();
        clock.Advance(row.gap);
        time.Update();
        EXPECT_EQ(time.Now() - start, row.advance) << row.why;
    }
}

TEST(EventLoop, AnArmedTimerAloneDoesNotKeepRunGoing) {
    // A connection's deadline or a thread's upkeep must not keep a loop
    // whose work is done from returning; what waits on a timer holds it.
    EventLoop loop;
    std::vector<std::string> log;
    NamedTimer timer(log, "timer");
    loop.Arm(timer, loop.Now() + 1h);
    loop.Run();
    EXPECT_TRUE(timer.Armed());
    EXPECT_TRUE(log.empty());
}

TEST(EventLoop, ARedeliveryAskedInTheDeferredRoundComesNextTurnAndAnEndedWatchDropsOneAlreadyAsked) {
    EventLoop loop;
    SocketPair firstPair;
    SocketPair secondPair;
    // Held, not watched: only redeliveries reach them.
    struct Again : PairWatch {
        using PairWatch::PairWatch;
        EventLoop* loop;
        Again* forget = nullptr;
        std::vector<std::uint64_t> turns;
        std::coroutine_handle<> OnReady(std::uint32_t events) override {
            EXPECT_EQ(events, 0u);
            turns.push_back(loop->Turns());
            if (forget != nullptr) std::exchange(forget, nullptr)->End();
            if (turns.size() < 3) loop->Redeliver(*this);
            return {};
        }
    };
    Again again(loop, firstPair);
    Again forgotten(loop, secondPair);
    again.loop = forgotten.loop = &loop;
    again.forget = &forgotten;
    // Both are asked for in the same round; the first ends the second.
    loop.Redeliver(again);
    loop.Redeliver(forgotten);
    loop.Run();
    ASSERT_EQ(again.turns.size(), 3u);
    EXPECT_LT(again.turns[0], again.turns[1]) << "one round a turn";
    EXPECT_LT(again.turns[1], again.turns[2]);
    EXPECT_TRUE(forgotten.turns.empty()) << "ended within the round it was due in";
}

// Makes epoll_pwait2 fail with EPERM, as a seccomp filter older than the
// call does.
bool refuseEpollPwait2() {
#ifndef __NR_epoll_pwait2
    constexpr int kEpollPwait2 = 441;
#else
    constexpr int kEpollPwait2 = __NR_epoll_pwait2;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEpollPwait2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(EventLoopDeathTest, WhereEpollPwait2IsRefusedTimersStillEndTheWaitWithoutSpinning) {
    EXPECT_EXIT(
        {
            if (!refuseEpollPwait2()) ::_exit(3);
            EventLoop loop;
            bool ended = false;
            platform::Spawn(
                loop, [](bool* ended) -> platform::Task<void> {
                    co_await platform::Sleep(30ms);
                    *ended = true;
                }(&ended),
                [](std::exception_ptr) {});
            loop.Run();
            // A wait refused over and over would return at once each turn.
            ::_exit(!ended ? 1 : loop.Turns() > 5 ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

class TcpTransportTest : public ::testing::Test {
protected:
    std::size_t tryRead(std::error_code& ec) {
        return transport.TryRead(buffer, sizeof buffer, ec);
    }

    EventLoop loop;
    SocketPair pair;
    platform::TcpTransport transport{loop, pair.TakeServer()};
    char buffer[64];
};

TEST_F(TcpTransportTest, AShortReadLeavesTheSocketDrainedUntilTheNextEdge) {
    pair.Send("abc");
    std::error_code ec;
    runUntil(loop, [&] { return tryRead(ec) != 0; });
    ASSERT_FALSE(ec);
    pair.Send("def");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tryRead(ec), 0u);
    EXPECT_EQ(ec, std::errc::operation_would_block)
        << "no read is tried before the loop has seen the new edge";
    std::size_t n = 0;
    runUntil(loop, [&] { return (n = tryRead(ec)) != 0; });
    EXPECT_EQ(std::string_view(buffer, n), "def");
}

TEST_F(TcpTransportTest, APeersCloseThatCameWithTheLastBytesIsStillRead) {
    // A client that sends its request and its end at once (nc -N): the
    // read that returns the request is short, and the end must still be
    // read, not waited for.
    pair.Send("GET / HTTP/1.1\r\n\r\n");
    ::shutdown(pair.client, SHUT_WR);
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    std::size_t n = 0;
    runUntil(loop, [&] { return (n = tryRead(ec)) != 0; });
    EXPECT_EQ(n, 18u);
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(tryRead(ec), 0u);
    EXPECT_FALSE(ec) << "the end, read at once";
}

TEST_F(TcpTransportTest, AReadThatStopsAtUrgentDataDoesNotLeaveTheRestUnread) {
    // A read stops short at the urgent mark with bytes still behind it.
    pair.Send("abc");
    ASSERT_EQ(::send(pair.client, "!", 1, MSG_OOB), 1);
    pair.Send("def");
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    std::string read;
    runUntil(loop, [&] {
        const std::size_t n = tryRead(ec);
        read.append(buffer, n);
        return n != 0;
    });
    EXPECT_EQ(read, "abc");
    const std::size_t n = tryRead(ec);
    read.append(buffer, n);
    EXPECT_EQ(read, "abcdef") << "the rest is read at once, not left for an edge that never comes";
}

TEST_F(TcpTransportTest, CloseEndsAPendingWaitWithAnError) {
    std::optional<platform::ReadOutcome> outcome;
    platform::Spawn(loop, transport.Read(buffer, sizeof buffer),
                    [&](std::exception_ptr, platform::ReadOutcome o) { outcome = o; });
    EXPECT_FALSE(outcome) << "nothing has arrived";
    transport.Close();
    EXPECT_FALSE(outcome) << "the wait ends from the loop, not within Close()";
    loop.Run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->count, 0u);
    EXPECT_TRUE(outcome->error);
}

// What a peer sent before it reset the connection is not read: no answer
// to it could leave.
TEST_F(TcpTransportTest, APeersResetEndsAPendingReadAndAnIdleReadWithItsErrorOverWhatItSent) {
    struct Reader : platform::ParkedReader {
        std::span<char> IdleReadRoom() override { return room; }
        void IdleReadRoomUnused() noexcept override {}
        void Resume(std::error_code e, std::size_t n) override {
            error = e;
            received = n;
            resumed = true;
        }
        std::error_code error;
        std::size_t received = 0;
        bool resumed = false;
        char buffer[8];
        std::span<char> room{buffer};
    } idle;
    SocketPair other;
    platform::TcpTransport parked(loop, other.TakeServer());
    std::optional<platform::ReadOutcome> outcome;
    platform::Spawn(loop, transport.Read(buffer, sizeof buffer),
                    [&](std::exception_ptr, platform::ReadOutcome o) { outcome = o; });
    parked.ReadWhenIdle(idle);
    for (int* client : {&pair.client, &other.client}) {
        ASSERT_EQ(::send(*client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
        const linger abort{1, 0};
        ::setsockopt(*client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(*client, -1));
    }
    runUntil(loop, [&] { return outcome && idle.resumed; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->count, 0u);
    EXPECT_EQ(outcome->error, std::errc::connection_reset);
    ASSERT_TRUE(idle.resumed);
    EXPECT_EQ(idle.received, 0u);
    EXPECT_EQ(idle.error, std::errc::connection_reset);
}

}  // namespace
