#include "platform/http/connection_state.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace {
constexpr std::size_t kInitialInput = 4096;
// A state that grew for one large request is freed rather than pooled.
constexpr std::size_t kPooledInputLimit = 64 * 1024;
}  // namespace

bool MemoryBudget::TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

void InputBuffer::Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::Prepare(std::size_t maxSize, MemoryBudget* budget) {
    if (end_ == capacity_ && begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_ && capacity_ < maxSize) {
        const std::size_t grown = std::min(maxSize, std::max(kInitialInput, capacity_ * 2));
        if (budget != nullptr && grown > kInitialInput) {
            // Only the growth of an already large buffer may be refused, so
            // a request whose header fits in 64 KiB never meets the budget.
            const std::size_t share = grown - kInitialInput - taken_;
            if (grown <= kPooledInputLimit) {
                budget->Take(share);
            } else if (!budget->TryTake(share)) {
                return {data_.get() + end_, capacity_ - end_};
            }
            budget_ = budget;
            taken_ += share;
        }
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
        data_ = std::move(bigger);
        capacity_ = grown;
    }
    return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::ReleaseSpare() {
    if (capacity_ > kPooledInputLimit) {
        const std::size_t unread = end_ - begin_;
        const std::size_t size = std::max(kInitialInput, unread);
        auto smaller = std::make_unique_for_overwrite<char[]>(size);
        if (unread > 0) std::memcpy(smaller.get(), data_.get() + begin_, unread);
        data_ = std::move(smaller);
        capacity_ = size;
        begin_ = 0;
        end_ = unread;
    }
    if (budget_ != nullptr) {
        budget_->Give(taken_);
        taken_ = 0;
        budget_ = nullptr;
    }
}

void InputBuffer::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        auto space = Prepare(end_ - begin_ + bytes.size());
        const std::size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        Commit(n);
        bytes.remove_prefix(n);
    }
}

std::unique_ptr<ConnectionState> StatePool::Acquire() {
    peak_.Taken();
    if (free_.empty()) return std::make_unique<ConnectionState>();
    auto state = std::move(free_.back());
    free_.pop_back();
    return state;
}

void StatePool::Release(std::unique_ptr<ConnectionState> state) {
    if (state == nullptr) return;
    peak_.Returned();
    if (!state->input.Empty() || state->input.Capacity() > kPooledInputLimit ||
        state->response.body.capacity() > kPooledInputLimit || !peak_.KeepsAnother(free_.size())) {
        return;
    }
    // Called from a busy spell's destructor: a list that cannot grow keeps
    // nothing more, and the state is freed.
    try {
        free_.push_back(std::move(state));
    } catch (const std::bad_alloc&) {
    }
}

void StatePool::Trim() {
    peak_.NewPeriod();
    while (!free_.empty() && peak_.TooMany(free_.size())) free_.pop_back();
}

}  // namespace platform
