// A busy connection's buffers under the memory budget: the input buffer that
// grows and shrinks back, and the per-thread pool of states between spells.
#include "platform/http/connection_state.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform {
namespace {
void releaseIfLarge(std::string& s) {
    if (s.capacity() > ConnectionState::kKeptBytes) std::string().swap(s);
}
}  // namespace

void InputBuffer::Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::Prepare(std::size_t maxSize) {
    // Unread bytes near the end move to the front before the room behind
    // them is too small for a read: a body drained through the buffer
    // leaves a partial chunk line there after nearly every read.
    if (begin_ > 0 && capacity_ - end_ < capacity_ / 2) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A buffer begun with an idle connection's few first bytes grows to the
    // base at its first read: sized for those bytes alone, it would hold
    // every read of the spell to a few dozen.
    if ((end_ == capacity_ || capacity_ < kBase) && capacity_ < maxSize) {
        const std::size_t grown = std::min(maxSize, std::max(kBase, capacity_ * 2));
        // The old buffer is still held while its bytes move: both are held.
        if (grown <= kBase) {
            share_.Hold(capacity_ + grown);
        } else if (!share_.TryHold(capacity_ + grown)) {
            return {data_.get() + end_, capacity_ - end_};
        }
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
        data_ = std::move(bigger);
        capacity_ = grown;
        share_.Hold(capacity_);
    }
    return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::moveTo(std::size_t size) {
    const std::size_t unread = end_ - begin_;
    auto moved = std::make_unique_for_overwrite<char[]>(size);
    if (unread > 0) std::memcpy(moved.get(), data_.get() + begin_, unread);
    data_ = std::move(moved);
    capacity_ = size;
    begin_ = 0;
    end_ = unread;
    share_.Hold(capacity_);
}

bool InputBuffer::Reserve(std::size_t bytes) {
    if (capacity_ >= bytes) return true;
    // The old buffer is still held while its bytes move: both are held.
    if (!share_.TryHold(capacity_ + bytes)) return false;
    moveTo(bytes);
    return true;
}

void InputBuffer::ReleaseSpare() {
    if (capacity_ > kBase) moveTo(std::max(kBase, end_ - begin_));
}

void InputBuffer::Append(std::string_view bytes) {
    auto space = Prepare(end_ - begin_ + bytes.size());
    if (space.size() < bytes.size()) {
        // Only an empty buffer is appended to, and its first kBase bytes are
        // never refused; a larger append is held past the budget.
        auto bigger = std::make_unique_for_overwrite<char[]>(end_ - begin_ + bytes.size());
        if (end_ > begin_) std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        data_ = std::move(bigger);
        capacity_ = end_ + bytes.size();
        share_.Hold(capacity_);
        space = {data_.get() + end_, bytes.size()};
    }
    std::memcpy(space.data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

void ConnectionState::shrink() {
    releaseIfLarge(method);
    releaseIfLarge(target);
    requestLine.Hold(method.capacity() + target.capacity());
    if (responseShare.Held() > kKeptBytes) {
        response.ShrinkTo(kKeptBytes);
        responseShare.Hold(response.Footprint());
    }
}

std::unique_ptr<ConnectionState> StatePool::Acquire() {
    peak_.Taken();
    if (free_.empty()) return std::make_unique<ConnectionState>(budget_);
    auto state = std::move(free_.back());
    free_.pop_back();
    return state;
}

void StatePool::Release(std::unique_ptr<ConnectionState> state) {
    if (state == nullptr) return;
    peak_.Returned();
    if (!state->input.Empty() || !peak_.KeepsAnother(free_.size())) return;
    state->input.ReleaseSpare();
    state->ShrinkToBase();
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
