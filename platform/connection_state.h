// What a connection needs only while a request is in progress: its input
// buffer and response storage. Idle connections hand it back to a per-thread
// pool, so ten thousand idle connections hold no buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/response.h"

namespace platform {

/// Bytes read from the peer and not yet consumed by the parser.
class InputBuffer {
public:
    std::string_view Data() const { return {data_.get() + begin_, end_ - begin_}; }
    bool Empty() const { return begin_ == end_; }
    void Consume(std::size_t n);
    /// Room for more input: moves unread bytes to the front or grows the
    /// buffer, never beyond `maxSize`. Empty when `maxSize` bytes are unread.
    std::span<char> Prepare(std::size_t maxSize);
    void Commit(std::size_t n) { end_ += n; }
    /// Appends bytes read elsewhere.
    void Append(std::string_view bytes);
    std::size_t Capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct ConnectionState {
    InputBuffer input;
    // The current request's method and target.
    std::string method;
    std::string target;
    ResponseBuffers response;
};

/// Recycles ConnectionStates on one thread.
class StatePool {
public:
    std::unique_ptr<ConnectionState> Acquire();
    void Release(std::unique_ptr<ConnectionState> state);

private:
    std::vector<std::unique_ptr<ConnectionState>> free_;
};

}  // namespace platform
