// A clock for the loops under test that runs with the monotonic clock and
// jumps forward on demand, as a stopped and continued process sees it.
#pragma once

#include <atomic>

#include "platform/runtime/loop_time.h"

namespace testing_support {

class JumpingClock final : public platform::TimeSource {
public:
    platform::Clock::time_point Read() override {
        return platform::Clock::now() + platform::Clock::duration(offset_.load());
    }
    /// From any thread; the loops see it at their next reading.
    void Jump(platform::Clock::duration by) { offset_.fetch_add(by.count()); }

private:
    std::atomic<platform::Clock::rep> offset_{0};
};

}  // namespace testing_support
