// Handler pauses, each a timer of its loop.
#include "platform/runtime/sleep.h"

namespace platform {

void Pause::start() noexcept {
    EventLoop& loop = parked_.Loop();
    // Measured from a fresh reading, not the turn's: a pause never ends
    // early because the turn began a while ago.
    loop.Arm(*this, std::chrono::ceil<std::chrono::milliseconds>(loop.ReadTimeFresh() + duration_));
}

}  // namespace platform
