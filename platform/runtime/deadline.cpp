// A deadline's timer: armed again when it fires early, judged a turn late.
#include "platform/runtime/deadline.h"

namespace platform {

std::coroutine_handle<> Deadline::OnTime() {
    const Clock::time_point now = loop_.Now();
    if (at_ > now) {
        // Moved later since the timer was armed.
        loop_.Arm(*this, at_);
        return {};
    }
    if (!judging_) {
        // Armed for now, it fires in the next round, which is the next turn's.
        judging_ = true;
        loop_.Arm(*this, now);
        return {};
    }
    judging_ = false;
    at_ = Clock::time_point::max();
    Expire();
    return {};
}

}  // namespace platform
