// One client's byte stream as a platform::Transport in memory, for the tests
// and the fuzzers: the one place a change to Transport is made for them.
//
// The stream arrives in pieces: a piece is handed over only after the
// connection has waited for it (a TryRead that finds the current piece used
// up reports operation_would_block; the next Read or idle read brings the
// next piece), and the end of the last piece is the client's end of
// sending. Within a piece, reads return at most `readChunk` bytes. The
// options choose how the other operations fail, on purpose in several ways.
#pragma once

#include <coroutine>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http/serving_thread.h"
#include "support/manual_clock.h"
#include "platform/net/transport.h"

namespace testing_support {

/// What the client saw; it outlives the connection, which owns its
/// transport.
struct MemoryOutcome {
    std::string output;
    /// A write was tried after ShutdownSend (and before Close).
    bool writeAfterEnd = false;
    /// The transport has been destroyed, so the connection has ended.
    bool finished = false;
};

struct MemoryTransportOptions {
    static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
    /// The most bytes one read hands over.
    std::size_t readChunk = kUnlimited;
    /// The most bytes one write takes.
    std::size_t writeChunk = kUnlimited;
    /// Every other TryRead and TryWrite finds nothing ready, so that the
    /// waits are exercised (besides the waits the pieces need).
    bool alternateWouldBlock = false;
    /// Read and WaitWritable complete later, from the event loop, as a
    /// socket's do; otherwise at once, within the call.
    bool waitsThroughLoop = false;
    /// At this operation (TryRead, TryWrite or an idle read's completion,
    /// counted from 1), `clock`, which the thread's loop must read, jumps
    /// past every deadline, so that the connection is cut off at the loop's
    /// next timers in whatever state it is; 0: never.
    std::size_t expireAtOperation = 0;
    ManualClock* clock = nullptr;
};

class MemoryTransport final : public platform::Transport {
public:
    /// `pieces` are the stream's successive arrivals; empty ones are
    /// skipped. The views must outlive the transport.
    MemoryTransport(platform::ServingThread& thread, MemoryOutcome& outcome,
                    std::vector<std::string_view> pieces, MemoryTransportOptions options);
    /// The whole of `input` as one piece.
    MemoryTransport(platform::ServingThread& thread, MemoryOutcome& outcome, std::string_view input,
                    MemoryTransportOptions options);
    ~MemoryTransport() override;

    std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) override;
    std::size_t TryWrite(std::string_view first, std::string_view second,
                         std::error_code& ec) override;
    platform::Task<platform::ReadOutcome> Read(char* data, std::size_t size) override;
    platform::Task<std::error_code> WaitWritable() override;
    void ReadWhenIdle(platform::ParkedReader& reader) override;
    bool HasUnread() const override { return !current_.empty() || next_ < pieces_.size(); }
    void ShutdownSend() override { sendShut_ = true; }
    void Close() override { closed_ = true; }
    bool Closed() const override { return closed_; }
    std::string RemoteAddress() const override { return "memory"; }

private:
    // After a wait: the next piece arrives if the current one is used up.
    void arrive();
    // Copies what the current piece holds, up to `size` and the read chunk.
    std::size_t take(char* data, std::size_t size);
    void tick();
    std::error_code status() const;

    platform::ServingThread& thread_;
    MemoryOutcome& outcome_;
    std::vector<std::string_view> pieces_;
    std::size_t next_ = 0;  // the piece after the current one
    std::string_view current_;
    MemoryTransportOptions options_;
    std::size_t operations_ = 0;
    bool readBlocks_ = false;
    bool writeBlocks_ = false;
    bool sendShut_ = false;
    bool closed_ = false;
};

/// Cuts `stream` at `splits` (offsets into it, in any order; out of range
/// ones are clamped, repeats give nothing) into successive pieces.
std::vector<std::string_view> SplitAt(std::string_view stream, std::vector<std::size_t> splits);

/// Serves `pieces` as one accepted connection on `thread`, whose loop runs
/// until the connection has ended and nothing else is left to do.
MemoryOutcome ServeConnection(platform::ServingThread& thread,
                              const std::vector<std::string_view>& pieces,
                              const MemoryTransportOptions& options);

}  // namespace testing_support
