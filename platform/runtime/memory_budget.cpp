// The memory budget's taking and giving back, and a buffer's share of it.
#include "platform/runtime/memory_budget.h"

#include <malloc.h>

namespace platform {

bool MemoryBudget::TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

bool BudgetShare::TryHold(std::size_t bytes) {
    if (bytes > held_) {
        if (!budget_->TryTake(bytes - held_)) return false;
    } else {
        budget_->Give(held_ - bytes);
    }
    held_ = bytes;
    return true;
}

void BudgetShare::Hold(std::size_t bytes) {
    // Most requests leave a share as it was: no shared counter is touched.
    if (bytes == held_) return;
    if (bytes > held_) {
        budget_->Take(bytes - held_);
    } else {
        budget_->Give(held_ - bytes);
    }
    held_ = bytes;
}

void ReturnFreedMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace platform
