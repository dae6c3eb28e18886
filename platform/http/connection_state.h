// What a connection needs only while a request is in progress: its input
// buffer and response storage. Idle connections hand it back to a per-thread
// pool, so ten thousand idle connections hold no buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"
#include "platform/runtime/recycling.h"

namespace platform {

/// A share of memory, taken and given back from any thread.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    /// Takes `n` bytes unless that would pass the limit.
    bool TryTake(std::size_t n);
    /// Takes `n` bytes even past the limit.
    void Take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
    void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> used_{0};
    const std::size_t limit_;
};

/// Bytes read from the peer and not yet consumed by the parser.
class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() {
        if (budget_ != nullptr) budget_->Give(taken_);
    }

    std::string_view Data() const { return {data_.get() + begin_, end_ - begin_}; }
    bool Empty() const { return begin_ == end_; }
    void Consume(std::size_t n);
    /// Room for more input: moves unread bytes to the front or grows the
    /// buffer, never beyond `maxSize`. Empty when `maxSize` bytes are unread.
    /// With `budget`, what the buffer holds past its first allocation is
    /// taken from it; growth past 64 KiB that the budget cannot give leaves
    /// the buffer as it is (and, when it is full, the room empty).
    std::span<char> Prepare(std::size_t maxSize, MemoryBudget* budget = nullptr);
    /// Moves the unread bytes of a buffer grown past 64 KiB into one just
    /// large enough, giving its share back to the budget.
    void ReleaseSpare();
    void Commit(std::size_t n) { end_ += n; }
    /// Appends bytes read elsewhere.
    void Append(std::string_view bytes);
    std::size_t Capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    MemoryBudget* budget_ = nullptr;
    std::size_t taken_ = 0;
};

struct ConnectionState {
    InputBuffer input;
    // The current request's method and target.
    std::string method;
    std::string target;
    ResponseBuffers response;
};

/// Recycles ConnectionStates on one thread, as many, in use and idle, as
/// RecentPeak allows (at least 16).
class StatePool {
public:
    std::unique_ptr<ConnectionState> Acquire();
    void Release(std::unique_ptr<ConnectionState> state);
    /// Starts a new period, freeing idle states beyond the last one's peak;
    /// called now and then (the deadline sweep).
    void Trim();
    std::size_t Idle() const { return free_.size(); }

private:
    std::vector<std::unique_ptr<ConnectionState>> free_;
    RecentPeak<16> peak_;
};

}  // namespace platform
