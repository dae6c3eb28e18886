// The byte stream under one connection. The connection tries each read and
// write without waiting first and awaits readiness only when it must, so a
// request that arrives whole costs no more than one read and one write.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/runtime/io_result.h"
#include "platform/runtime/task.h"

namespace platform {

/// What waits on an idle read: asked for room once bytes have arrived, and
/// told, on the transport's thread, when the read completes. It must
/// outlive the pending read.
class ParkedReader {
public:
    /// Where the arrived bytes are to be read: room that the reader takes
    /// only now, so that an idle connection holds no buffer while it waits.
    virtual std::span<char> IdleReadRoom() = 0;
    /// The room was not used after all: nothing could be read yet, and the
    /// wait goes on.
    virtual void IdleReadRoomUnused() noexcept = 0;
    /// `received` bytes have arrived in the room; none, or an error, ends
    /// the wait.
    virtual void Resume(std::error_code error, std::size_t received) = 0;

protected:
    ~ParkedReader() = default;
};

/// A read's outcome; 0 bytes with no error: the peer has closed its side.
using ReadOutcome = IoResult;

class Transport {
public:
    virtual ~Transport() = default;

    /// Reads what has already arrived. Returns 0 with no error when the peer
    /// has closed its side, and sets std::errc::operation_would_block when
    /// nothing is there yet.
    virtual std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) = 0;
    /// Writes as much of `first` then `second` as the peer takes now; sets
    /// std::errc::operation_would_block when it takes nothing.
    virtual std::size_t TryWrite(std::string_view first, std::string_view second,
                                 std::error_code& ec) = 0;
    /// Waits until bytes arrive and reads them into `data`. Readiness that
    /// came while nothing waited is not lost.
    virtual Task<ReadOutcome> Read(char* data, std::size_t size) = 0;
    virtual Task<std::error_code> WaitWritable() = 0;
    /// Waits, without a coroutine, for the first bytes of an idle
    /// connection's next request, reads them into the room `reader` gives
    /// once they have arrived, and tells `reader`, later, on the
    /// transport's thread; never within this call.
    virtual void ReadWhenIdle(ParkedReader& reader) = 0;
    /// Whether bytes have arrived that no read has taken yet; a transport
    /// that cannot tell says true.
    virtual bool HasUnread() const = 0;
    /// Ends our direction of the stream; reading goes on.
    virtual void ShutdownSend() = 0;
    /// Ends the connection; a pending wait completes with an error.
    virtual void Close() = 0;
    /// Whether Close() has ended it (or it could never be used).
    virtual bool Closed() const = 0;
    /// The peer's address, for log lines.
    virtual std::string RemoteAddress() const = 0;
};

}  // namespace platform
