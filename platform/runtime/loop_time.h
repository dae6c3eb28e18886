// Where a serving thread reads the time: its loop reads one monotonic clock
// once a turn and keeps the reading for the turn's work.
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

/// A loop's time: the clock as read at the start of the turn, wall time
/// with no rule of its own. A stop of the process (SIGSTOP, a frozen virtual
/// machine, a starved CPU quota) is forgiven by the order of the turn alone
/// (event_loop.h): what became ready and what fell due during the stop is
/// done before any deadline the stop let pass is judged.
class LoopTime {
public:
    explicit LoopTime(TimeSource& source) : source_(source), now_(source.Read()) {}

    /// The time read at the start of this turn.
    Clock::time_point Now() const { return now_; }
    /// Reads the clock for a new turn. Each turn's time is later than the
    /// last one's, if only by a tick: a timer armed during a turn for a time
    /// already passed fires in the next turn, whatever the clock's grain (a
    /// test's clock may stand still).
    void Update() {
        const Clock::time_point read = source_.Read();
        now_ = read > now_ ? read : now_ + Clock::duration(1);
    }
    /// A reading of the clock outside the turn's, for a run that must last
    /// a span of its own.
    Clock::time_point ReadFresh() { return source_.Read(); }

private:
    TimeSource& source_;
    Clock::time_point now_;
};

}  // namespace platform
