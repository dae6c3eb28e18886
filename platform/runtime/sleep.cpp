// Handler pauses, each a timer of its loop.
#include "platform/runtime/sleep.h"

namespace platform {

void Pause::start() noexcept {
    EventLoop& loop = parked_.Loop();
    // From the turn's time, as every timer is: a stop of the process inside
    // this turn then cannot put the pause's end after a deadline that the
    // stop let pass. The pause still lasts its whole span as the platform's
    // clock (CurrentTime(), the turn's time) measures it: it ends in a turn
    // whose time is at least its end.
    loop.Arm(*this, std::chrono::ceil<std::chrono::milliseconds>(loop.Now() + duration_));
}

}  // namespace platform
