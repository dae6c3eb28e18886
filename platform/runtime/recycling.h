// Per-thread recycling of the memory a busy server allocates over and over:
// coroutine frames (task.h allocates them here). Cached memory is poisoned under
// AddressSanitizer, so a use after it was freed is still reported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace platform {

/// How many items of one kind a thread keeps, in use and free together: as
/// many as were in use at once at the peak of the current or the last
/// period, and at least `Floor`. Periods end when the owner trims, at each
/// thread's upkeep. Paused requests end in batches, and the requests after
/// them take the batch's memory again; after a quiet period the surplus goes.
template <std::size_t Floor>
class RecentPeak {
public:
    void Taken() noexcept { peak_ = std::max(peak_, ++inUse_); }
    /// Items made on another thread may end on this one: never below zero.
    void Returned() noexcept {
        if (inUse_ > 0) --inUse_;
    }
    /// Whether one more free item may be kept beside `kept` free ones.
    bool KeepsAnother(std::size_t kept) const noexcept { return inUse_ + kept < limit(); }
    /// Whether `kept` free items are more than the limit allows.
    bool TooMany(std::size_t kept) const noexcept { return inUse_ + kept > limit(); }
    void NewPeriod() noexcept { previousPeak_ = std::exchange(peak_, inUse_); }

private:
    std::size_t limit() const noexcept { return std::max({Floor, peak_, previousPeak_}); }

    std::size_t inUse_ = 0;
    std::size_t peak_ = 0;
    std::size_t previousPeak_ = 0;
};

/// Free blocks of one size, linked through their own first bytes, so that
/// keeping one never allocates. Under AddressSanitizer a listed block is
/// poisoned (all but its link) and the list hands out the block freed longest ago, as the
/// sanitizer's own allocator does, so that a stale pointer meets poison
/// rather than the memory's next owner; otherwise the block freed last,
/// still warm in the CPU's caches.
class FreeList {
public:
    void Push(void* block, std::size_t bytes) noexcept;
    /// A listed block, or null when there is none.
    void* Pop(std::size_t bytes) noexcept;
    std::size_t Size() const noexcept { return size_; }

private:
    struct Link {
        Link* next;
    };
    Link* head_ = nullptr;
    // The newest block, behind which blocks are queued under the sanitizer.
    Link* last_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
