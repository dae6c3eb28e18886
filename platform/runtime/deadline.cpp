// The per-thread list of deadlines and its sweep.
#include "platform/runtime/deadline.h"

namespace platform {

void DeadlineSweeper::Add(Deadline& deadline) {
    deadline.prev_ = nullptr;
    deadline.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &deadline;
    head_ = &deadline;
}

void DeadlineSweeper::Remove(Deadline& deadline) {
    if (deadline.prev_ != nullptr) {
        deadline.prev_->next_ = deadline.next_;
    } else {
        head_ = deadline.next_;
    }
    if (deadline.next_ != nullptr) deadline.next_->prev_ = deadline.prev_;
    deadline.prev_ = deadline.next_ = nullptr;
}

void DeadlineSweeper::Sweep(Clock::time_point now) {
    // An owner leaves the list later, from its own coroutine, not from
    // Expire(), so the walk stays valid.
    for (Deadline* d = head_; d != nullptr; d = d->next_) {
        if (d->Expired(now)) {
            d->Disarm();
            d->owner_.Expire();
        }
    }
}

}  // namespace platform
