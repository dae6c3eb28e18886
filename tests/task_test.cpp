// The platform's coroutine type: tasks that never wait, exceptions, chains
// resumed or dropped by their loop, and frames read after they finished.
#include "platform/runtime/task.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include "platform/runtime/event_loop.h"

#include "platform/http/http.h"

namespace {
using namespace std::chrono_literals;
using platform::Task;

Task<int> answer() { co_return 42; }

Task<int> addAnswers(int times) {
    int sum = 0;
    for (int i = 0; i < times; ++i) {
        const int value = co_await answer();
        sum += value;
    }
    co_return sum;
}

Task<void> fail() {
    throw std::runtime_error("boom");
    co_return;
}

Task<std::string> catchFailure() {
    try {
        co_await fail();
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "not thrown";
}

// Counts its destruction, to show which frames a chain leaves behind.
struct Guard {
    int* destroyed;
    ~Guard() { ++*destroyed; }
};

Task<int> pauseThenAnswer(int* destroyed, std::chrono::milliseconds pause) {
    Guard guard{destroyed};
    co_await platform::Sleep(pause);
    co_return 7;
}

Task<int> callsPausing(int* destroyed, std::chrono::milliseconds pause) {
    Guard guard{destroyed};
    const int value = co_await pauseThenAnswer(destroyed, pause);
    co_return value + 1;
}

struct Outcome {
    int calls = 0;
    std::exception_ptr failure;
    std::optional<int> value;
};

auto recordInto(Outcome& outcome) {
    return [&outcome](std::exception_ptr failure, int value) {
        ++outcome.calls;
        outcome.failure = failure;
        outcome.value = value;
    };
}

TEST(Task, ATaskThatNeverWaitsHasFinishedWhenSpawnReturns) {
    platform::EventLoop loop;
    Outcome outcome;
    platform::Spawn(loop, addAnswers(3), recordInto(outcome));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.value, 126);
    EXPECT_EQ(loop.RunFor(0ms), 0u) << "nothing went through the event loop";
}

TEST(Task, ManyTasksEndingAtOnceInARowDoNotGrowTheStack) {
    // Each awaited task ends without waiting; the awaiter must carry on in
    // its own frame, not in one nested inside the task's.
    platform::EventLoop loop;
    Outcome outcome;
    platform::Spawn(loop, addAnswers(1'000'000), recordInto(outcome));
    EXPECT_EQ(outcome.value, 42'000'000);
}

TEST(Task, AnExceptionReachesTheAwaiterAndThenDone) {
    platform::EventLoop loop;
    std::string caught;
    platform::Spawn(loop, catchFailure(), [&](std::exception_ptr failure, std::string text) {
        EXPECT_FALSE(failure);
        caught = text;
    });
    EXPECT_EQ(caught, "boom");

    std::exception_ptr uncaught;
    platform::Spawn(loop, fail(), [&](std::exception_ptr failure) { uncaught = failure; });
    ASSERT_TRUE(uncaught);
    EXPECT_THROW(std::rethrow_exception(uncaught), std::runtime_error);
}

TEST(Task, AWaitingChainIsResumedByItsLoop) {
    platform::EventLoop loop;
    int destroyed = 0;
    Outcome outcome;
    platform::Spawn(loop, callsPausing(&destroyed, 1ms), recordInto(outcome));
    EXPECT_EQ(outcome.calls, 0) << "the pause holds the chain";
    loop.Run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.value, 8);
    EXPECT_EQ(destroyed, 2);
}

TEST(Task, AChainStillWaitingWhenItsLoopGoesIsDestroyedWithoutDone) {
    int destroyed = 0;
    Outcome outcome;
    {
        platform::EventLoop loop;
        platform::Spawn(loop, callsPausing(&destroyed, 1h), recordInto(outcome));
    }
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(destroyed, 2) << "each frame of the chain destroyed exactly once";
}

#if defined(__SANITIZE_ADDRESS__)
// A finished task's frame goes back to the thread's frame cache; a pointer
// into it that outlives the task must still be caught, not read what the
// cache keeps there.
Task<void> publishFrameAddress(int value, const int*& out) {
    out = &value;  // the parameter's copy lives in the frame
    co_return;
}

TEST(TaskDeathTest, ReadingAFinishedTasksFrameIsCaught) {
    EXPECT_DEATH(
        {
            const int* stale = nullptr;
            platform::EventLoop loop;
            platform::Spawn(loop, publishFrameAddress(7, stale), [](std::exception_ptr) {});
            const volatile int read = *stale;
            (void)read;
        },
        "use-after-poison");
}
#endif

}  // namespace
