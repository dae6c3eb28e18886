// The memory budget's taking and giving back, and a buffer's share of it.
#include "platform/runtime/memory_budget.h"

#include <malloc.h>

#include <limits>

namespace platform {

bool MemoryBudget::TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    takes_.fetch_add(1, std::memory_order_relaxed);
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

void KeepFreedMemory() noexcept {
#if defined(__GLIBC__)
    // Left to itself, glibc serves a block of 128 KiB or more (a threshold
    // that only rises as such blocks are freed) with a mapping of its own,
    // unmapped when freed, and trims a heap whose free top passes twice
    // that: both hand a large request's pages back as it ends. Fixed
    // thresholds turn both off; the largest mapping threshold glibc accepts
    // is 32 MiB, far above any buffer a request can grow.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    // One arena for every thread: malloc_trim hands back the free pages
    // inside each arena but the free top only of the first, and the top of
    // another thread's arena would then be kept for good.
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreedMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

bool FreedMemoryReturn::Check(const MemoryBudget& budget, Clock::time_point now) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    // A take is a buffer grown; bytes in use that fall, buffers freed.
    const std::pair state{budget.Takes(), budget.Used()};
    if (state != seen_) {
        seen_ = state;
        lastMove_ = now;
        return false;
    }
    if (state == returned_ || now - lastMove_ < quiet_) return false;
    returnFreed_();
    returned_ = state;
    return true;
}

bool FreedMemoryReturn::Pending(const MemoryBudget& budget) {
    std::lock_guard lock(mutex_);
    return std::pair{budget.Takes(), budget.Used()} != returned_;
}

}  // namespace platform
