// A clock for the loops under test that moves only when the test moves it.
#pragma once

#include <atomic>

#include "platform/runtime/loop_time.h"

namespace testing_support {

class ManualClock final : public platform::TimeSource {
public:
    platform::Clock::time_point Read() override {
        return start_ + platform::Clock::duration(elapsed_.load());
    }
    /// From any thread; the loops see it at their next reading (a loop
    /// waiting for its earliest timer sees it when something wakes it).
    void Advance(platform::Clock::duration by) { elapsed_.fetch_add(by.count()); }

private:
    const platform::Clock::time_point start_ = platform::Clock::now();
    std::atomic<platform::Clock::rep> elapsed_{0};
};

}  // namespace testing_support
