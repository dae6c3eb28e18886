// How long a loop's turns run, and how much CPU the longest used: a
// measurement for benchmarks (bench/turns.sh), printed to standard error
// when it ends. A serving thread attaches one only in a build with the CMake
// option VANTREL_TURN_STATS.
#pragma once

#include <cstdint>

#include "platform/runtime/event_loop.h"

namespace platform {

class TurnStats final : public TurnObserver {
public:
    TurnStats() = default;
    TurnStats(const TurnStats&) = delete;
    TurnStats& operator=(const TurnStats&) = delete;
    /// Prints the histogram.
    ~TurnStats();

    void TurnBegan() noexcept override;
    void TurnEnded() noexcept override;

private:
    Clock::time_point began_{};
    Clock::duration cpuAtStart_{};
    // Turns by how long their work ran: bucket i up to 2^i microseconds.
    std::uint64_t turnsTaking_[32] = {};
    Clock::duration longestTurn_{};
    // A long turn that used little CPU was preempted, not busy.
    Clock::duration mostCpu_{};
};

}  // namespace platform
