// The process-wide bound on the memory that clients can make the process
// hold, and the shares of it that buffers hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

namespace platform {

/// Bytes that may be held, all holders together; taken and given back from
/// any thread.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    /// Takes `n` bytes unless that would pass the limit.
    bool TryTake(std::size_t n);
    /// Takes `n` bytes even past the limit: for memory that is already held.
    void Take(std::size_t n) {
        used_.fetch_add(n, std::memory_order_relaxed);
        takes_.fetch_add(1, std::memory_order_relaxed);
    }
    void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t Limit() const { return limit_; }
    /// How many times bytes were taken so far: it stays put while no
    /// request grows past what its buffers already hold.
    std::size_t Takes() const { return takes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> takes_{0};
    const std::size_t limit_;
};

/// What one holder (a buffer, a set of strings) holds of a budget; given
/// back when the share goes. Used from one thread at a time.
class BudgetShare {
public:
    explicit BudgetShare(MemoryBudget& budget) noexcept : budget_(&budget) {}
    ~BudgetShare() { budget_->Give(held_); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    /// Holds `bytes` in all. Growth the budget cannot give is refused, and
    /// the share stays as it was; shrinking always succeeds.
    bool TryHold(std::size_t bytes);
    /// Holds `bytes` in all, past the limit if need be: for memory that is
    /// already allocated, or that no client chooses the size of.
    void Hold(std::size_t bytes);
    /// Holds at least `bytes`: TryHold when that is more than is held, and
    /// nothing otherwise, so that a holder whose needs stay within its share
    /// touches no shared counter. Up to `base` bytes are never refused.
    bool TryCover(std::size_t bytes, std::size_t base = 0) {
        if (bytes <= held_) return true;
        if (bytes > base) return TryHold(bytes);
        Hold(bytes);
        return true;
    }
    /// Holds at least `bytes`, as Hold.
    void Cover(std::size_t bytes) {
        if (bytes > held_) Hold(bytes);
    }
    std::size_t Held() const noexcept { return held_; }

private:
    MemoryBudget* budget_;
    std::size_t held_ = 0;
};

/// Has the allocator keep the pages of freed buffers, however large, until
/// ReturnFreedMemory: a large request's buffers are then made from pages
/// the last one freed, instead of pages the system must map and zero again.
/// For the whole process; called before serving starts.
void KeepFreedMemory() noexcept;

/// Hands the pages of freed memory back to the system. Buffers freed after a
/// burst of large requests stay with the allocator otherwise, and the
/// process would keep its peak size.
void ReturnFreedMemory() noexcept;

/// Hands freed memory back once large requests stop. Checked now and then
/// by the serving threads that have been busy lately, one at a time: while
/// requests keep growing buffers from the budget, the allocator keeps what
/// they free, so that the next large request reuses those pages rather than
/// faulting fresh ones in; once the budget has been still for `quiet` (no
/// buffer grown, none freed), the pages freed since the last return go back
/// to the system, also those of buffers freed after it (a connection that
/// closes late).
class FreedMemoryReturn {
public:
    using Clock = std::chrono::steady_clock;
    explicit FreedMemoryReturn(Clock::duration quiet = std::chrono::seconds(1),
                               void (*returnFreed)() noexcept = ReturnFreedMemory)
        : quiet_(quiet), returnFreed_(returnFreed) {}

    /// Returns the freed memory if the time has come; whether it did. From
    /// any thread; a thread that finds another checking skips its turn.
    bool Check(const MemoryBudget& budget, Clock::time_point now);
    /// Whether the budget has moved since the last return, so that a later
    /// check may still return something.
    bool Pending(const MemoryBudget& budget);

private:
    std::mutex mutex_;
    Clock::duration quiet_;
    void (*returnFreed_)() noexcept;
    // The budget's takes and bytes in use: as last seen, and at the last
    // return.
    std::pair<std::size_t, std::size_t> seen_{0, 0};
    std::pair<std::size_t, std::size_t> returned_{0, 0};
    Clock::time_point lastMove_;
};

}  // namespace platform
