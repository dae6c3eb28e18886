// Handler pauses on one event loop: order, shared wake-ups, and a loop that
// goes with pauses queued.
#include "platform/runtime/sleep.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>
#include "platform/runtime/event_loop.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Task;

Task<void> pauseFor(Clock::duration pause) { co_await platform::Sleep(pause); }

Task<void> pauseAndNote(Clock::duration pause, Clock::time_point* endedAt) {
    co_await platform::Sleep(pause);
    *endedAt = Clock::now();
}

TEST(Sleep, PausesEndInOrderOfTheirEndAndNeverEarly) {
    // Each row spawns its pauses in the order given, on one loop.
    const std::vector<std::vector<Clock::duration>> rows = {
        {10ms, 20ms, 30ms},
        {30ms, 20ms, 10ms},
        {20ms, 0ms, 20ms, 5ms, 30ms, 5ms},
        {1ms, 1ms, 1ms, 1ms},
    };
    for (const auto& pauses : rows) {
        platform::EventLoop loop;
        std::vector<std::size_t> order;
        std::vector<Clock::duration> elapsed(pauses.size());
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            const Clock::time_point start = Clock::now();
            platform::Spawn(loop, pauseFor(pauses[i]), [&, i, start](std::exception_ptr) {
                order.push_back(i);
                elapsed[i] = Clock::now() - start;
            });
        }
        EXPECT_TRUE(order.empty()) << "every pause waits, even one of zero";
        loop.Run();

        std::vector<std::size_t> expected(pauses.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        // Equal pauses end in the order they began.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t a, std::size_t b) { return pauses[a] < pauses[b]; });
        EXPECT_EQ(order, expected) << "row of " << pauses.size() << " pauses";
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_GE(elapsed[i], pauses[i]) << "pause " << i;
        }
    }
}

TEST(Sleep, AShorterPauseBehindALongOneEndsOnTime) {
    // The timer is set for the long pause first; the short one must move it.
    platform::EventLoop loop;
    Clock::time_point shortEnded{};
    Clock::time_point longEnded{};
    platform::Spawn(loop, pauseAndNote(1h, &longEnded), [](std::exception_ptr) {});
    platform::Spawn(loop, pauseAndNote(1ms, &shortEnded), [](std::exception_ptr) {});
    for (int i = 0; i < 100 && shortEnded == Clock::time_point{}; ++i) loop.RunFor(100ms);
    EXPECT_NE(shortEnded, Clock::time_point{});
    EXPECT_EQ(longEnded, Clock::time_point{});
}

TEST(Sleep, PausesEndingInTheSameMillisecondShareOneWakeUp) {
    constexpr int kPauses = 2000;
    platform::EventLoop loop;
    int ended = 0;
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < kPauses; ++i) {
        platform::Spawn(loop, pauseFor(20ms), [&](std::exception_ptr) { ++ended; });
    }
    const Clock::time_point last = Clock::now();
    // Their ends, rounded up to whole milliseconds, span at most this many.
    const auto distinctEnds = static_cast<std::size_t>((last - first) / 1ms) + 2;
    loop.Run();
    EXPECT_EQ(ended, kPauses);
    EXPECT_LE(loop.Turns(), distinctEnds) << "one wake-up per millisecond, not one per pause";
}

Task<void> pauseTimes(int times, Clock::duration pause, Clock::time_point* endedAt) {
    for (int i = 0; i < times; ++i) co_await platform::Sleep(pause);
    *endedAt = Clock::now();
}

TEST(Sleep, AChainResumedByAWakeUpMayPauseAgain) {
    // Pipelined requests to a pausing handler: the chain a wake-up resumes
    // pauses again before the wake-up has ended the other due pauses.
    constexpr int kChains = 50;
    platform::EventLoop loop;
    std::vector<Clock::time_point> ended(kChains);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kChains; ++i) {
        platform::Spawn(loop, pauseTimes(3, 2ms + (i % 3) * 1ms, &ended[i]),
                        [](std::exception_ptr) {});
    }
    loop.Run();
    for (int i = 0; i < kChains; ++i) {
        ASSERT_NE(ended[i], Clock::time_point{}) << "chain " << i << " never ended";
        EXPECT_GE(ended[i] - start, 3 * (2ms + (i % 3) * 1ms)) << "chain " << i;
    }
}

TEST(Sleep, ALoopDestroyedWithPausesQueuedLeavesTheNextLoopAQueueOfItsOwn) {
    int ended = 0;
    {
        platform::EventLoop loop;
        platform::Spawn(loop, pauseFor(1h), [&](std::exception_ptr) { ++ended; });
        platform::Spawn(loop, pauseFor(1ms), [&](std::exception_ptr) { ++ended; });
        for (int i = 0; i < 100 && ended == 0; ++i) loop.RunFor(100ms);
    }
    EXPECT_EQ(ended, 1) << "the pause still queued is destroyed with its loop, unfinished";
    platform::EventLoop next;
    platform::Spawn(next, pauseFor(1ms), [&](std::exception_ptr) { ++ended; });
    next.Run();
    EXPECT_EQ(ended, 2);
}

}  // namespace
