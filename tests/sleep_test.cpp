// Handler pauses on one event loop, on a clock the test moves: order, never
// early, shared wake-ups, and a loop that goes with pauses queued.
#include "platform/runtime/sleep.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/deadline.h"
#include "platform/runtime/event_loop.h"
#include "support/manual_clock.h"

namespace {
using namespace std::chrono_literals;
using platform::Clock;
using platform::Task;

Task<void> pauseFor(Clock::duration pause) { co_await platform::Sleep(pause); }

Task<void> pauseTimes(int times, Clock::duration pause) {
    for (int i = 0; i < times; ++i) co_await platform::Sleep(pause);
}

// A loop on a clock that moves only when the test moves it; each move is
// followed by one turn of the loop.
struct ManualLoop {
    testing_support::ManualClock clock;
    platform::EventLoop loop{clock};
    Clock::time_point start = clock.Read();

    Clock::duration Elapsed() { return clock.Read() - start; }
    void Advance(Clock::duration by) {
        clock.Advance(by);
        loop.RunFor(0ms);
    }
    // Spawns `task` and notes when, on the clock, it ended.
    void Spawn(Task<void> task, std::vector<std::size_t>& order, std::vector<Clock::duration>& ends,
               std::size_t i) {
        platform::Spawn(loop, std::move(task), [this, &order, &ends, i](std::exception_ptr) {
            order.push_back(i);
            ends[i] = Elapsed();
        });
    }
};

TEST(Sleep, PausesEndInOrderOfTheirEndNeverEarlyAndWithinAMillisecond) {
    // Each row spawns its pauses in the order given, on one loop.
    const std::vector<std::vector<Clock::duration>> rows = {
        {10ms, 20ms, 30ms},
        {30ms, 20ms, 10ms},
        {20ms, 0ms, 20ms, 5ms, 30ms, 5ms},
        {1ms, 1ms, 1ms, 1ms},
    };
    for (const auto& pauses : rows) {
        ManualLoop m;
        std::vector<std::size_t> order;
        std::vector<Clock::duration> ends(pauses.size(), Clock::duration::max());
        for (std::size_t i = 0; i < pauses.size(); ++i) m.Spawn(pauseFor(pauses[i]), order, ends, i);
        EXPECT_TRUE(order.empty()) << "every pause waits, even one of zero";
        m.loop.RunFor(0ms);
        // The clock moves a tenth of a millisecond at a time.
        for (int step = 0; step < 400 && order.size() < pauses.size(); ++step) m.Advance(100us);

        std::vector<std::size_t> expected(pauses.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        // Equal pauses end in the order they began.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t a, std::size_t b) { return pauses[a] < pauses[b]; });
        EXPECT_EQ(order, expected) << "row of " << pauses.size() << " pauses";
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_GE(ends[i], pauses[i]) << "pause " << i << " ended early";
            // Rounded up to the next whole millisecond, then the clock's step.
            EXPECT_LE(ends[i], pauses[i] + 1ms + 100us) << "pause " << i << " ended late";
        }
    }
}

TEST(Sleep, AShorterPauseBehindALongOneEndsOnTime) {
    // The timer is set for the long pause first; the short one must move it.
    ManualLoop m;
    std::vector<std::size_t> order;
    std::vector<Clock::duration> ends(2, Clock::duration::max());
    m.Spawn(pauseFor(1h), order, ends, 0);
    m.Spawn(pauseFor(1ms), order, ends, 1);
    m.Advance(2ms);
    EXPECT_EQ(order, std::vector<std::size_t>{1});
    m.loop.AbandonAll();
}

TEST(Sleep, PausesEndingInTheSameMillisecondShareOneWakeUp) {
    constexpr std::size_t kPauses = 2000;
    ManualLoop m;
    std::vector<std::size_t> order;
    std::vector<Clock::duration> ends(kPauses, Clock::duration::max());
    for (std::size_t i = 0; i < kPauses; ++i) {
        // Begun a few microseconds apart, as the requests of one turn are.
        if (i % 500 == 0) m.clock.Advance(3us);
        m.Spawn(pauseFor(20ms), order, ends, i);
    }
    m.loop.RunFor(0ms);
    m.Advance(19ms);
    EXPECT_TRUE(order.empty());
    const std::uint64_t turns = m.loop.Turns();
    m.Advance(2ms);
    EXPECT_EQ(order.size(), kPauses) << "one turn ends them all";
    EXPECT_EQ(m.loop.Turns(), turns + 1);
}

TEST(Sleep, AChainResumedByAWakeUpMayPauseAgain) {
    // Pipelined requests to a pausing handler: the chain a wake-up resumes
    // pauses again before the wake-up has ended the other due pauses.
    constexpr std::size_t kChains = 50;
    ManualLoop m;
    std::vector<std::size_t> order;
    std::vector<Clock::duration> ends(kChains, Clock::duration::max());
    auto pauseOf = [](std::size_t i) { return 2ms + static_cast<int>(i % 3) * 1ms; };
    for (std::size_t i = 0; i < kChains; ++i) m.Spawn(pauseTimes(3, pauseOf(i)), order, ends, i);
    for (int step = 0; step < 200 && order.size() < kChains; ++step) m.Advance(100us);
    ASSERT_EQ(order.size(), kChains);
    for (std::size_t i = 0; i < kChains; ++i) {
        EXPECT_GE(ends[i], 3 * pauseOf(i)) << "chain " << i;
        EXPECT_LE(ends[i], 3 * (pauseOf(i) + 1ms + 100us)) << "chain " << i;
    }
}

TEST(Sleep, ALoopDestroyedWithPausesQueuedLeavesTheNextLoopAQueueOfItsOwn) {
    int ended = 0;
    {
        ManualLoop m;
        platform::Spawn(m.loop, pauseFor(1h), [&](std::exception_ptr) { ++ended; });
        platform::Spawn(m.loop, pauseFor(1ms), [&](std::exception_ptr) { ++ended; });
        m.Advance(2ms);
    }
    EXPECT_EQ(ended, 1) << "the pause still queued is destroyed with its loop, unfinished";
    ManualLoop next;
    platform::Spawn(next.loop, pauseFor(1ms), [&](std::exception_ptr) { ++ended; });
    next.Advance(2ms);
    EXPECT_EQ(ended, 2);
}

TEST(Sleep, AStopWithinATurnPutsNoPauseAfterTheDeadlinesItLetPassAndThePauseLastsItsSpan) {
    // The process stops for 30 s between the turn's reading and a handler's
    // pause, while a write deadline 10 s away is armed: once it continues,
    // the pause ends before that deadline is judged, and the platform's
    // clock, as the recording wrapper reads it, still measures the pause.
    ManualLoop m;
    std::vector<std::string> log;
    struct LoggedDeadline final : platform::Deadline {
        LoggedDeadline(platform::EventLoop& loop, std::vector<std::string>& log)
            : Deadline(loop), log(log) {}
        using Deadline::ExpiresAt;
        void Expire() noexcept override { log.push_back("deadline"); }
        std::vector<std::string>& log;
    } deadline(m.loop, log);
    Clock::duration measured{};
    auto handler = [&]() -> Task<void> {
        const Clock::time_point began = platform::EventLoop::CurrentTime();
        m.clock.Advance(30s);
        co_await platform::Sleep(50ms);
        measured = platform::EventLoop::CurrentTime() - began;
        log.push_back("pause end");
    };
    m.loop.Post([&] {
        deadline.ExpiresAt(m.loop.Now() + 10s);
        platform::Spawn(m.loop, handler(), [](std::exception_ptr) {});
    });
    m.loop.RunFor(0ms);
    m.loop.RunFor(0ms);
    m.loop.RunFor(0ms);
    EXPECT_EQ(log, (std::vector<std::string>{"pause end", "deadline"}));
    EXPECT_GE(measured, 50ms);

    // Without a stop, the span measured so is never shorter than the pause.
    for (Clock::duration offset : {0us, 300us, 999us}) {
        ManualLoop n;
        const Clock::duration intoMs = n.clock.Read().time_since_epoch() % 1ms;
        n.clock.Advance(1ms - intoMs + offset);
        n.loop.RunFor(0ms);
        Clock::duration span{};
        auto paused = [&]() -> Task<void> {
            const Clock::time_point began = platform::EventLoop::CurrentTime();
            co_await platform::Sleep(50ms);
            span = platform::EventLoop::CurrentTime() - began;
        };
        n.loop.Post([&] { platform::Spawn(n.loop, paused(), [](std::exception_ptr) {}); });
        n.loop.RunFor(0ms);
        for (int step = 0; step < 600 && span == Clock::duration{}; ++step) n.Advance(100us);
        EXPECT_GE(span, 50ms) << "begun " << offset.count() << " us into a millisecond";
        EXPECT_LE(span, 51ms + 100us);
    }
}

TEST(Sleep, OnTheRealClockAPauseEndsAfterItsTime) {
    // The one pause on the monotonic clock: it is wired to the same timers.
    const Clock::time_point start = Clock::now();
    platform::EventLoop loop;
    Clock::time_point ended{};
    platform::Spawn(loop, pauseFor(20ms), [&](std::exception_ptr) { ended = Clock::now(); });
    loop.Run();
    EXPECT_GE(ended - start, 20ms);
}

}  // namespace
