// The loop's timers on a time of the test's own: order, re-arming from a
// call, moving, disarming.
#include "platform/runtime/timer_queue.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using platform::Clock;

// The tests' times are offsets from this fixed point, and FireDue is handed the current time as an
// argument, so nothing sleeps and results don't depend on how fast the machine runs.
const Clock::time_point t0 = Clock::time_point{} + 1h;

// Writes its name to a shared log when it fires, so the log's order is the firing order. The log
// is held by reference and must be declared before the timers that use it.
struct Named final : platform::LoopTimer {
    Named(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    std::coroutine_handle<> OnTime() override {
        log.push_back(name);
        // An empty std::function throws when called, and most timers here leave this unset.
        if (then) then();
        return {};
    }
    std::vector<std::string>& log;
    std::string name;
    std::function<void()> then;
};

TEST(TimerQueue, FiresWhatIsDueInOrderOfTimeThenOfArming) {
    platform::TimerQueue queue;
    std::vector<std::string> log;
    Named late(log, "late"), first(log, "first"), tieA(log, "tie a"), tieB(log, "tie b");
    queue.Arm(late, t0 + 50ms);
    queue.Arm(tieA, t0 + 20ms);
    queue.Arm(first, t0 + 10ms);
    queue.Arm(tieB, t0 + 20ms);
    EXPECT_EQ(queue.Earliest(), t0 + 10ms);
    EXPECT_EQ(queue.FireDue(t0 + 9ms), 0u);
    // A timer due exactly now counts as due: 10ms and both at 20ms fire, 50ms stays armed.
    EXPECT_EQ(queue.FireDue(t0 + 20ms), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "tie a", "tie b"}));
    EXPECT_TRUE(late.Armed());
    EXPECT_FALSE(first.Armed());
    EXPECT_EQ(queue.Earliest(), t0 + 50ms);
}

TEST(TimerQueue, ACallMayArmTimersAndOneArmedForAPassedTimeWaitsForTheNextRound) {
    platform::TimerQueue queue;
    std::vector<std::string> log;
    Named again(log, "again"), later(log, "later"), other(log, "other");
    int rounds = 0;
    // Runs inside FireDue. The calls in rounds 1 and 2 re-arm the timer; the third makes rounds 3
    // and doesn't, so the fourth FireDue finds nothing due.
    again.then = [&] {
        // Re-armed for a time already passed: it must not fire in this
        // round, or a call that re-arms itself would hold the loop forever.
        if (++rounds < 3) queue.Arm(again, t0);
        if (rounds == 1) queue.Arm(other, t0 + 1ms);
    };
    queue.Arm(again, t0);
    queue.Arm(later, t0 + 1h);
    EXPECT_EQ(queue.FireDue(t0 + 5ms), 1u);
    EXPECT_EQ(queue.FireDue(t0 + 6ms), 2u) << "again, then other, in the order armed";
    EXPECT_EQ(queue.FireDue(t0 + 7ms), 1u);
    EXPECT_EQ(queue.FireDue(t0 + 8ms), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"again", "again", "other", "again"}));
    EXPECT_TRUE(later.Armed());
}

TEST(TimerQueue, AMovedTimerHasOneEntryAndADisarmedOrDestroyedOneNeverFires) {
    platform::TimerQueue queue;
    std::vector<std::string> log;
    Named moved(log, "moved"), disarmed(log, "disarmed");
    queue.Arm(moved, t0 + 10ms);
    // Arming an armed timer replaces its time: the 10ms entry is gone, so FireDue at 30ms returns
    // 0.
    queue.Arm(moved, t0 + 40ms);
    queue.Arm(disarmed, t0 + 5ms);
    queue.Disarm(disarmed);
    {
        // Destroyed while still armed; its 1ms entry must go too, or it would be the earliest
        // below.
        Named gone(log, "gone");
        queue.Arm(gone, t0 + 1ms);
    }
    EXPECT_EQ(queue.Earliest(), t0 + 40ms);
    EXPECT_EQ(queue.FireDue(t0 + 30ms), 0u);
    EXPECT_EQ(queue.FireDue(t0 + 40ms), 1u);
    EXPECT_EQ(log, std::vector<std::string>{"moved"});
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
