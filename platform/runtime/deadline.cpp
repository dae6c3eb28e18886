// A deadline's timer: armed again when it fires early; found passed, it
// waits for the loop's judgement.
#include "platform/runtime/deadline.h"

#include <cassert>


namespace platform {

Deadline::~Deadline() {
    if (awaitingJudgement()) loop_.unjudge(*this);
}

void Deadline::Disarm() noexcept {
    if (awaitingJudgement()) loop_.unjudge(*this);
    at_ = Clock::time_point::max();
    loop_.Disarm(*this);
}

std::coroutine_handle<> Deadline::OnTime() {
    if (at_ > loop_.Now()) {
        // Moved later since the timer was armed.
        loop_.Arm(*this, at_);
    } else {
        loop_.awaitJudgement(*this);
    }
    return {};
}

void Deadline::judge() noexcept {
    // Moving it or disarming it takes it out of the judgement.
    assert(at_ <= loop_.Now());
    at_ = Clock::time_point::max();
    Expire();
}

}  // namespace platform
