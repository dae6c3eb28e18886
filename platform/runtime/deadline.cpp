// The per-thread list of deadlines and its sweep.
#include "platform/runtime/deadline.h"

namespace platform {

void DeadlineSweeper::Sweep(Clock::time_point now) {
    // An owner leaves the list later, when it is freed, not from Expire(),
    // so the walk stays valid.
    for (Deadline& d : deadlines_) {
        if (d.Expired(now)) {
            d.Disarm();
            d.Expire();
        }
    }
}

}  // namespace platform
