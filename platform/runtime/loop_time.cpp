// The loop's time: one reading a turn, and the spans the process was away.
#include "platform/runtime/loop_time.h"

#include <time.h>

#include <algorithm>

namespace platform {
namespace {

class Steady final : public TimeSource {
public:
    Clock::time_point Read() override { return Clock::now(); }
};

// The CPU time the calling thread has used: a system call, so it is read
// only now and then.
Clock::duration threadCpuTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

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
        noteGap((read - lastRead_) - allowed);
    }
    started_ = true;
    lastRead_ = read;
    now_ = read - away_;
    if (read - cpuSampledAt_ >= kCpuSampleEvery) {
        cpuSampledAt_ = read;
        cpuSample_ = threadCpuTime();
    }
}

Clock::time_point LoopTime::ReadFresh() {
    const Clock::time_point read = source_->Read();
    // The process went away in the middle of a turn: the turn's own
    // reading moves past the absence too, so both agree.
    if (started_ && noteGap(read - lastRead_)) lastRead_ = read;
    return read - away_;
}

bool LoopTime::noteGap(Clock::duration gap) {
    if (gap <= kAwayAfter) return false;
    // A long turn that ran (a handler's heavy work, a slow build) was not
    // away: the CPU time the thread used since the last sample, which is at
    // most a sampling period before the gap, is taken off it. A stopped or
    // throttled process uses none.
    const Clock::duration ran = threadCpuTime() - cpuSample_;
    away_ += std::max(gap - ran, Clock::duration::zero());
    return true;
}

}  // namespace platform
