// The monotonic clock as a loop's time source.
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

}  // namespace platform
