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

/// A loop's time: the clock as read at the start of the turn. A stop of the
/// process (SIGSTOP, a frozen virtual machine, a CPU quota) is not left out
/// of it: what arrived meanwhile is safe by the order of a turn (ready I/O,
/// then timers by their times, deadlines last; event_loop.h), and a
/// time-out holds in wall time however the process is starved.
class LoopTime {
public:
    explicit LoopTime(TimeSource& source) : source_(&source), now_(source.Read()) {}

    /// The time read at the start of this turn.
    Clock::time_point Now() const { return now_; }
    /// A fresh reading, for a span that must not come out shorter than asked
    /// because the turn's reading is a little old.
    Clock::time_point ReadFresh() { return source_->Read(); }
    /// Reads the clock for a new turn. Each turn's time is later than the
    /// last one's, if only by a tick: a timer armed during a turn for a time
    /// already passed fires in the next turn, whatever the clock's grain (a
    /// test's clock may stand still).
    void Update() {
        const Clock::time_point read = source_->Read();
        now_ = read > now_ ? read : now_ + Clock::duration(1);
    }

    void UseSource(TimeSource& source) {
        source_ = &source;
        now_ = source.Read();
    }

private:
    TimeSource* source_;
    Clock::time_point now_;
};

}  // namespace platform
