// Where a serving thread reads the time: its loop reads a clock once a turn
// and keeps the reading, less the spans for which the process was away.
#pragma once

#include <chrono>

namespace platform {

using Clock = std::chrono::steady_clock;

/// Where a loop reads the time; tests put a clock of their own in its place.
class TimeSource {
public:
    virtual Clock::time_point Read() = 0;

protected:
    ~TimeSource() = default;
};

/// The monotonic clock.
TimeSource& SteadyTime();

/// A loop's time. It is the clock less every span for which the process was
/// away (stopped, frozen with its virtual machine, starved of the CPU): a
/// deadline then measures how long a connection waited while the process
/// ran, and work that became ready during the absence is not judged late.
class LoopTime {
public:
    /// A turn that lasted this much longer than its wait was allowed to may
    /// not have been spent serving: the excess, less the CPU time the thread
    /// used meanwhile, is time away.
    static constexpr Clock::duration kAwayAfter = std::chrono::milliseconds(250);
    /// How often the thread's CPU time is sampled, as the base of that.
    static constexpr Clock::duration kCpuSampleEvery = std::chrono::milliseconds(100);

    explicit LoopTime(TimeSource& source) : source_(&source) { Reset(); }

    /// The time read at the start of this turn.
    Clock::time_point Now() const { return now_; }
    /// A fresh reading, for a span that must not come out shorter than asked
    /// because the turn's reading is a little old. An absence since the
    /// turn's reading is counted here already.
    Clock::time_point ReadFresh();
    /// Reads the clock after a wait that was allowed `allowed` (negative: no
    /// limit), counting what the turn took beyond it as time away.
    void Update(Clock::duration allowed);
    /// Starts from a fresh reading, as after a wait without limit.
    void Reset() { Update(Clock::duration{-1}); }
    /// Every span counted as away so far.
    Clock::duration Away() const { return away_; }

    void UseSource(TimeSource& source) {
        source_ = &source;
        Reset();
    }

private:
    // Counts a gap longer than kAwayAfter, less the CPU time used, as time
    // away; false for a shorter one.
    bool noteGap(Clock::duration gap);

    TimeSource* source_;
    bool started_ = false;
    Clock::time_point lastRead_{};
    Clock::duration away_{};
    Clock::time_point now_{};
    Clock::time_point cpuSampledAt_{};
    Clock::duration cpuSample_{};
};

}  // namespace platform
