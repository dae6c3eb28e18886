// What a connection needs only while a request is in progress: its input
// buffer, the request line's copies and the response's storage. Idle
// connections hand it back to a per-thread pool, so ten thousand idle
// connections hold no buffers. Every byte of it is held from the server's
// memory budget: what a client can make a request grow is refused once the
// budget is spent, and what a state keeps beyond a small request's needs is
// freed before it is pooled.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"
#include "platform/runtime/memory_budget.h"
#include "platform/runtime/recycling.h"

namespace platform {

/// Bytes read from the peer and not yet consumed by the parser.
class InputBuffer {
public:
    /// Bytes every buffer may hold whatever the budget: a request this long
    /// is never refused for memory.
    static constexpr std::size_t kBase = 4096;

    explicit InputBuffer(MemoryBudget& budget) : share_(budget) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;

    std::string_view Data() const { return {data_.get() + begin_, end_ - begin_}; }
    /// The unread bytes, to be changed in place.
    std::span<char> Unread() { return {data_.get() + begin_, end_ - begin_}; }
    bool Empty() const { return begin_ == end_; }
    void Consume(std::size_t n);
    /// Room for more input: moves unread bytes to the front or grows the
    /// buffer, never beyond `maxSize`. Empty when `maxSize` bytes are unread,
    /// or when the budget cannot give the growth past kBase that a full
    /// buffer needs.
    std::span<char> Prepare(std::size_t maxSize);
    /// Grows the buffer to `bytes` where the budget gives them, so that
    /// each read may bring that many; false when it cannot.
    bool Reserve(std::size_t bytes);
    /// Moves the unread bytes of a buffer grown past kBase into one just
    /// large enough, giving the rest of its share back.
    void ReleaseSpare();
    void Commit(std::size_t n) { end_ += n; }
    /// Appends bytes read elsewhere (an idle connection's first bytes, a
    /// few dozen): held from the budget whatever its state.
    void Append(std::string_view bytes);
    std::size_t Capacity() const { return capacity_; }

private:
    // Moves the unread bytes to the front of a new buffer of `size`.
    void moveTo(std::size_t size);

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    BudgetShare share_;
};

struct ConnectionState {
    explicit ConnectionState(MemoryBudget& budget)
        : input(budget), requestLine(budget), responseShare(budget) {}

    InputBuffer input;
    /// The current request's method and target, and their share.
    std::string method;
    std::string target;
    BudgetShare requestLine;
    ResponseBuffers response;
    BudgetShare responseShare;

    /// A request-line copy or response buffer longer than this was made
    /// for one unusual request, and is freed when the request ends.
    static constexpr std::size_t kKeptBytes = 4096;

    /// Frees what the request-line copies and the response buffers hold
    /// beyond a small request's needs, and holds what is left. Their shares
    /// cover them, so a state that holds little costs two comparisons.
    void ShrinkToBase() {
        if (requestLine.Held() > kKeptBytes || responseShare.Held() > kKeptBytes) shrink();
    }

private:
    void shrink();
};

/// Recycles ConnectionStates on one thread, as many, in use and idle, as
/// RecentPeak allows (at least 16). A pooled state is shrunk to its base.
class StatePool {
public:
    explicit StatePool(MemoryBudget& budget) : budget_(budget) {}
    std::unique_ptr<ConnectionState> Acquire();
    void Release(std::unique_ptr<ConnectionState> state);
    /// Starts a new period, freeing idle states beyond the last one's peak;
    /// called now and then (the thread's upkeep).
    void Trim();
    std::size_t Idle() const { return free_.size(); }

private:
    MemoryBudget& budget_;
    std::vector<std::unique_ptr<ConnectionState>> free_;
    RecentPeak<16> peak_;
};

}  // namespace platform
