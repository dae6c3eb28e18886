// The in-memory transport the tests and the fuzzers share.
#include "support/memory_transport.h"

#include <exception>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/http/server_options.h"

namespace {
using testing_support::MemoryOutcome;
using testing_support::MemoryTransport;
using testing_support::MemoryTransportOptions;
using testing_support::SplitAt;

TEST(MemoryTransport, SplitAtCutsAtEachOffsetOnce) {
    const std::string_view stream = "abcdef";
    // With no offsets the whole stream is a single piece.
    EXPECT_EQ(SplitAt(stream, {}), (std::vector<std::string_view>{"abcdef"}));
    // Offsets may come unsorted, repeated or past the end: 4, 2, 2, 99 on six bytes leaves cuts at
    // 2 and 4, hence three pieces.
    EXPECT_EQ(SplitAt(stream, {4, 2, 2, 99}), (std::vector<std::string_view>{"ab", "cd", "ef"}));
    // Cuts at 0 and at the length would only produce empty pieces, so neither splits anything.
    EXPECT_EQ(SplitAt(stream, {0, 6}), (std::vector<std::string_view>{"abcdef"}));
}

class MemoryTransportTest : public ::testing::Test {
protected:
    platform::ReadOutcome read(MemoryTransport& transport, char* data, std::size_t size) {
        // The count of 99 is larger than the 16-byte buffer used below, so it can't be mistaken
        // for a real result if the completion never runs.
        platform::ReadOutcome outcome{99, {}};
        platform::Spawn(thread.loop, transport.Read(data, size),
                        [&](std::exception_ptr, platform::ReadOutcome o) { outcome = o; });
        // The completion writes to a local by reference, so the loop has to run here, before the
        // function returns.
        thread.loop.Run();
        return outcome;
    }

    platform::ServerOptions options;
    platform::ServeMux mux;
    platform::MemoryBudget requestMemory{options.requestMemoryBytes};
    // The thread is built from the three members above, so they must stay declared before it;
    // members are also destroyed in reverse order.
    platform::ServingThread thread{options, mux, requestMemory};
    MemoryOutcome outcome;
};

TEST_F(MemoryTransportTest, APieceArrivesOnlyAfterTheConnectionWaitedForIt) {
    const std::string stream = "abcdef";
    // This local hides the fixture's member of the same name, which has another type and has
    // already configured the thread.
    MemoryTransportOptions options;
    // One byte per read despite the 16-byte buffer, so it takes two reads to use up the first
    // piece, "ab".
    options.readChunk = 1;
    MemoryTransport transport(thread, outcome, SplitAt(stream, {2}), options);
    char buffer[16];
    std::error_code ec;
    EXPECT_EQ(transport.TryRead(buffer, sizeof buffer, ec), 1u);
    EXPECT_EQ(transport.TryRead(buffer, sizeof buffer, ec), 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(transport.TryRead(buffer, sizeof buffer, ec), 0u);
    EXPECT_EQ(ec, std::errc::operation_would_block) << "the second piece has not arrived";
    // Awaiting Read is what lets the second piece in; TryRead alone kept reporting that it would
    // block.
    const platform::ReadOutcome waited = read(transport, buffer, sizeof buffer);
    EXPECT_EQ(waited.count, 1u);
    EXPECT_EQ(buffer[0], 'c');
    // The code still holds would-block from the earlier attempt. Clearing it lets the last check
    // tell the end of the stream, 0 bytes and no error, from a further wait.
    ec = {};
    std::string rest;
    for (std::size_t n; (n = transport.TryRead(buffer, sizeof buffer, ec)) > 0;) {
        rest.append(buffer, n);
    }
    EXPECT_EQ(rest, "def");
    EXPECT_FALSE(ec) << "after the last piece the client has finished sending";
}

TEST_F(MemoryTransportTest, WritesTakeTheirChunkAndEndWithTheConnection) {
    MemoryTransportOptions options;
    options.writeChunk = 3;
    options.alternateWouldBlock = true;
    MemoryTransport transport(thread, outcome, "", options);
    std::error_code ec;
    // With alternateWouldBlock the first attempt is refused and takes nothing, so the same bytes
    // are offered again.
    EXPECT_EQ(transport.TryWrite("ab", "cd", ec), 0u);
    EXPECT_EQ(ec, std::errc::operation_would_block);
    ec = {};
    // The limit of 3 spans both buffers: all of "ab" and the "c" of "cd" are taken, and "d" is
    // left to the caller.
    EXPECT_EQ(transport.TryWrite("ab", "cd", ec), 3u);
    EXPECT_EQ(outcome.output, "abc");
    transport.ShutdownSend();
    EXPECT_EQ(transport.TryWrite("d", "", ec), 0u);
    EXPECT_EQ(ec, std::errc::broken_pipe);
    EXPECT_TRUE(outcome.writeAfterEnd);
}

}  // namespace
