// The in-memory transport: a scripted client's bytes, delivered in pieces
// from the event loop as a socket's would be.
#include "support/memory_transport.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/http/connection.h"
#include "platform/runtime/event_loop.h"

namespace testing_support {
namespace {

// Resumes a waiting chain from the event loop; dropped unrun (the loop
// went first), it destroys the chain, as a socket's pending wait does.
class ResumeLater {
public:
    ResumeLater(std::coroutine_handle<> waiting, platform::task_detail::PromiseBase& root)
        : waiting_(waiting), root_(&root) {}
    // Exchanging the handle out leaves the source empty, so of all the moved copies just one still
    // owes the chain a resume or a destroy.
    ResumeLater(ResumeLater&& other) noexcept
        : waiting_(std::exchange(other.waiting_, {})), root_(other.root_) {}
    ResumeLater& operator=(ResumeLater&&) = delete;
    ~ResumeLater() {
        // A handle still held here was never resumed. Destruction starts at the root, not at the
        // waiting coroutine, which is only the innermost frame of the chain.
        if (waiting_) root_->destroyChain(*root_);
    }
    // The handle is cleared before resuming: the chain may run to its end inside this call, and
    // the destructor must not then destroy it a second time.
    void operator()() { std::exchange(waiting_, {}).resume(); }

private:
    std::coroutine_handle<> waiting_;
    platform::task_detail::PromiseBase* root_;
};

// A wait that completes later, from the event loop, as a socket's does.
struct ThroughTheLoop {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) {
        platform::task_detail::PromiseBase& root = *waiting.promise().root;
        root.loop->Defer(ResumeLater(waiting, root));
    }
    void await_resume() const noexcept {}
};

platform::Task<void> throughTheLoop() { co_await ThroughTheLoop{}; }

std::error_code wouldBlock() { return std::make_error_code(std::errc::operation_would_block); }

}  // namespace

MemoryTransport::MemoryTransport(platform::ServingThread& thread, MemoryOutcome& outcome,
                                 std::vector<std::string_view> pieces,
                                 MemoryTransportOptions options)
    : thread_(thread), outcome_(outcome), pieces_(std::move(pieces)), options_(options) {
    // An empty piece would make a read return 0 bytes without an error, which is how the end of
    // the stream is reported.
    std::erase_if(pieces_, [](std::string_view piece) { return piece.empty(); });
    // The first piece is there from the start, so the first TryRead needs no wait for it. An empty
    // stream is at its end at once.
    arrive();
}

MemoryTransport::MemoryTransport(platform::ServingThread& thread, MemoryOutcome& outcome,
                                 std::string_view input, MemoryTransportOptions options)
    : MemoryTransport(thread, outcome, std::vector<std::string_view>{input}, options) {}

MemoryTransport::~MemoryTransport() { outcome_.finished = true; }

void MemoryTransport::arrive() {
    if (current_.empty() && next_ < pieces_.size()) current_ = pieces_[next_++];
}

std::size_t MemoryTransport::take(char* data, std::size_t size) {
    // With a 10-byte piece, a read chunk of 4 and a larger buffer, successive calls give 4, 4 and
    // 2 bytes. A result of 0 for a nonempty buffer means the piece is used up.
    const std::size_t n = std::min({size, options_.readChunk, current_.size()});
    std::copy_n(current_.data(), n, data);
    current_.remove_prefix(n);
    return n;
}

std::size_t MemoryTransport::TryRead(char* data, std::size_t size, std::error_code& ec) {
    // Counted before any check, so attempts that block or find the transport closed also move
    // towards `expireAtOperation`.
    tick();
    if (closed_) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    if (current_.empty()) {
        // The next piece comes only after a wait; after the last one the
        // client has finished sending.
        if (next_ < pieces_.size()) ec = wouldBlock();
        return 0;
    }
    if (options_.alternateWouldBlock) {
        // The flag starts false, so the first attempt with bytes at hand blocks and the second
        // delivers. The end of the stream is reported above without this detour.
        readBlocks_ = !readBlocks_;
        if (readBlocks_) {
            ec = wouldBlock();
            return 0;
        }
    }
    return take(data, size);
}

std::size_t MemoryTransport::TryWrite(std::string_view first, std::string_view second,
                                      std::error_code& ec) {
    tick();
    if (closed_ || sendShut_) {
        // Sticky: once a write has followed ShutdownSend it stays recorded, while writes after
        // Close leave it as it was.
        outcome_.writeAfterEnd = outcome_.writeAfterEnd || !closed_;
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    if (options_.alternateWouldBlock) {
        writeBlocks_ = !writeBlocks_;
        if (writeBlocks_) {
            ec = wouldBlock();
            return 0;
        }
    }
    // One budget covers both parts in order: with a write chunk of 10, parts of 8 and 5 bytes give
    // 8 and 2, and 10 is returned. A first part cut short leaves nothing for the second, so the
    // output has no gaps.
    std::size_t left = options_.writeChunk;
    for (std::string_view part : {first, second}) {
        const std::size_t n = std::min(left, part.size());
        outcome_.output.append(part.substr(0, n));
        left -= n;
    }
    return options_.writeChunk - left;
}

platform::Task<platform::ReadOutcome> MemoryTransport::Read(char* data, std::size_t size) {
    if (options_.waitsThroughLoop) co_await throughTheLoop();
    // Checked after the wait, since Close may have been called while this coroutine was suspended.
    if (closed_) co_return platform::ReadOutcome{0, status()};
    arrive();
    co_return platform::ReadOutcome{take(data, size), {}};
}

platform::Task<std::error_code> MemoryTransport::WaitWritable() {
    if (options_.waitsThroughLoop) co_await throughTheLoop();
    co_return status();
}

// The parked read completes later, from the event loop, as a socket's does.
void MemoryTransport::ReadWhenIdle(platform::ParkedReader& reader) {
    // The callback keeps `this` and a reference to the reader, so both must still exist when the
    // loop runs it.
    auto complete = [this, &reader] {
        tick();
        if (closed_) return reader.Resume(status(), 0);
        arrive();
        // Room is asked for only now, at completion, not when the read is parked. Zero bytes
        // without an error then tell the reader that the client has finished sending.
        const std::span<char> room = reader.IdleReadRoom();
        const std::size_t n = take(room.data(), room.size());
        reader.Resume({}, n);
    };
    thread_.loop.Defer(std::move(complete));
}

void MemoryTransport::tick() {
    // The count is raised before comparing, so the first operation is 1 and the default of 0 never
    // matches. Equality makes the clock jump once, not at every later operation.
    if (++operations_ == options_.expireAtOperation && options_.clock != nullptr) {
        options_.clock->Advance(std::chrono::hours(24));
    }
}

std::error_code MemoryTransport::status() const {
    return closed_ ? std::make_error_code(std::errc::bad_file_descriptor) : std::error_code{};
}

std::vector<std::string_view> SplitAt(std::string_view stream, std::vector<std::size_t> splits) {
    // For a 10-byte stream, splits of 7, 3, 3 and 20 become 3, 3, 7 and 10, which gives pieces of
    // 3, 4 and 3 bytes. The repeated 3 adds none, and neither would a split at 0.
    for (std::size_t& at : splits) at = std::min(at, stream.size());
    std::sort(splits.begin(), splits.end());
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t at : splits) {
        if (at > from) pieces.push_back(stream.substr(from, at - from));
        from = std::max(from, at);
    }
    if (from < stream.size()) pieces.push_back(stream.substr(from));
    return pieces;
}

MemoryOutcome ServeConnection(platform::ServingThread& thread,
                              const std::vector<std::string_view>& pieces,
                              const MemoryTransportOptions& options) {
    // The transport writes into this local through a reference, so the connection has to end
    // within Run, before the function returns.
    MemoryOutcome outcome;
    platform::Connection::Start(std::make_unique<platform::ConnectionOver<MemoryTransport>>(
        thread, thread, outcome, pieces, options));
    thread.loop.Run();
    return outcome;
}

}  // namespace testing_support
