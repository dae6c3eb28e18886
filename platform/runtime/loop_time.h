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

/// A loop's time: the clock as read at the start of the turn, with one rule.
/// Between two readings it advances by at most what the wait between them
/// allowed, plus kBeyondWait: a longer gap (the process stopped, frozen with
/// its virtual machine, or starved for longer than that) counts as
/// kBeyondWait, so that work which was waiting then (a request that
/// arrived, a handler in its pause) is done before anyone's time-out. A
/// throttled or busy process, whose gaps are shorter, loses no time: its
/// time-outs hold in wall time.
class LoopTime {
public:
    static constexpr Clock::duration kBeyondWait = std::chrono::seconds(1);

    explicit LoopTime(TimeSource& source) : source_(&source) { Resync(); }

    /// The time read at the start of this turn.
    Clock::time_point Now() const { return now_; }
    /// A fresh reading, for a span that must not come out shorter than asked
    /// because the turn's reading is a little old. Within a turn no wait was
    /// allowed: a gap since the last reading counts as kBeyondWait at most.
    Clock::time_point ReadFresh() { return take(source_->Read(), Clock::duration::zero()); }
    /// Reads the clock for a new turn, after a wait that was allowed
    /// `allowed` (negative: no limit). Each turn's time is later than the
    /// last one's, if only by a tick: a timer armed during a turn for a time
    /// already passed fires in the next turn, whatever the clock's grain (a
    /// test's clock may stand still).
    void Update(Clock::duration allowed) {
        const Clock::time_point read = take(source_->Read(), allowed);
        now_ = read > now_ ? read : now_ + Clock::duration(1);
    }
    /// Reads the clock afresh, counting whatever passed since the last
    /// reading: for a loop that starts to run again.
    void Resync() {
        lastRead_ = source_->Read();
        if (lastRead_ - lag_ > now_) now_ = lastRead_ - lag_;
    }

    void UseSource(TimeSource& source) {
        source_ = &source;
        lag_ = {};
        now_ = {};
        Resync();
    }

private:
    // The loop's time for `read`, after a gap that was allowed `allowed`.
    Clock::time_point take(Clock::time_point read, Clock::duration allowed) {
        if (allowed >= Clock::duration::zero()) {
            const Clock::duration most = allowed + kBeyondWait;
            if (read - lastRead_ > most) lag_ += (read - lastRead_) - most;
        }
        lastRead_ = read;
        return read - lag_;
    }

    TimeSource* source_;
    Clock::time_point lastRead_{};
    // What the rule has left out so far.
    Clock::duration lag_{};
    Clock::time_point now_{};
};

}  // namespace platform
