// The loop's time: one reading a turn, and the spans the process was away.
#include "platform/runtime/loop_time.h"

namespace platform {
namespace {

class Steady final : public TimeSource {
public:
    Clock::time_point Read() override { return Clock::now(); }
};

}  // namespace

TimeSource& SteadyTime() {
    static Steady steady;
    return steady;
}

void LoopTime::Update(Clock::duration allowed) {
    const Clock::time_point read = source_->Read();
    // A turn is its work and its wait; a wait without limit may last as
    // long as nothing happens, so only a bounded one tells of an absence.
    if (allowed >= Clock::duration::zero() && started_) {
        const Clock::duration excess = (read - lastRead_) - allowed;
        if (excess > kAwayAfter) away_ += excess;
    }
    started_ = true;
    lastRead_ = read;
    now_ = read - away_;
}

}  // namespace platform

namespace platform {

Clock::time_point LoopTime::ReadFresh() {
    const Clock::time_point read = source_->Read();
    // The process went away in the middle of a turn: the turn's own
    // reading moves past the absence too, so both agree.
    if (started_ && read - lastRead_ > kAwayAfter) {
        away_ += read - lastRead_;
        lastRead_ = read;
    }
    return read - away_;
}

}  // namespace platform
