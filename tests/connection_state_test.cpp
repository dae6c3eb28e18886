// A busy connection's state and the memory budget: every byte it holds is
// held from the budget, growth past a small base needs the budget, and what
// grew for one request goes back when the request ends or the state is
// pooled.
#include "platform/http/connection_state.h"

#include <gtest/gtest.h>

namespace {

// Fills `buffer` with unread bytes until it reports no room.
std::size_t fillUntilRefused(platform::InputBuffer& buffer, std::size_t maxSize) {
    // Ends only when Prepare() gives an empty room, which happens either at maxSize or when the
    // budget refuses the next growth; the caller's row tells which one is expected.
    for (;;) {
        const auto room = buffer.Prepare(maxSize);
        if (room.empty()) return buffer.Data().size();
        // Commits the whole room offered, so the next Prepare() cannot be met from space left over
        // and has to grow or refuse.
        buffer.Commit(room.size());
    }
}

TEST(InputBufferBudget, GrowthPastTheBaseNeedsTheBudgetAndIsGivenBack) {
    struct Row {
        std::size_t budget;
        std::size_t held;  // unread bytes when growth stops
        const char* why;
    };
    constexpr std::size_t kBase = platform::InputBuffer::kBase;
    // Not a power of two, so the last row shows that unread bytes can reach the limit exactly even
    // though the buffer grows by doubling.
    const std::size_t maxSize = (1 << 20) + 4096;
    // The middle row's budget is 7 bases. Growing from 1 to 2 holds 3 at once and from 2 to 4
    // holds 6, which both fit; growing from 4 to 8 would hold 12, so it is refused and 4 bases of
    // unread bytes remain.
    const Row rows[] = {
        {0, kBase, "an empty budget still admits the base"},
        {kBase + 2 * kBase + 4 * kBase, 4 * kBase,
         "each doubling holds the old buffer and the new one while the bytes move"},
        {8 << 20, maxSize, "room for all of it"},
    };
    for (const Row& row : rows) {
        platform::MemoryBudget budget(row.budget);
        {
            // The buffer lives in an inner scope so that its destructor has run before the budget
            // is checked for zero.
            platform::InputBuffer buffer(budget);
            EXPECT_EQ(fillUntilRefused(buffer, maxSize), row.held) << row.why;
            EXPECT_EQ(budget.Used(), buffer.Capacity()) << row.why;
            // The base is granted even when the budget is 0, so the bound is the larger of the
            // two: use may exceed the budget, but then by no more than the base.
            EXPECT_LE(budget.Used(), std::max(row.budget, kBase)) << row.why;
            // Leaves 10 bytes unread, so that shrinking has to carry live data into the smaller
            // buffer and not merely drop an empty one.
            buffer.Consume(buffer.Data().size() - 10);
            buffer.ReleaseSpare();
            EXPECT_EQ(buffer.Capacity(), kBase) << row.why;
            EXPECT_EQ(budget.Used(), kBase) << row.why;
            EXPECT_EQ(buffer.Data().size(), 10u) << row.why;
            // Grows the buffer again, so that what the destructor gives back is a grown buffer's
            // share wherever the budget allows growth.
            fillUntilRefused(buffer, maxSize);
        }
        EXPECT_EQ(budget.Used(), 0u) << "a buffer gives its share back when it goes; " << row.why;
    }
}

TEST(InputBufferBudget, AppendedFirstBytesAreNeverRefused) {
    platform::MemoryBudget budget(0);
    platform::InputBuffer buffer(budget);
    buffer.Append("GET / HTTP/1.1\r\n");
    EXPECT_EQ(buffer.Data(), "GET / HTTP/1.1\r\n");
    // Append goes past a budget of zero, yet what it took is still counted, so other users of the
    // budget see it.
    EXPECT_EQ(budget.Used(), buffer.Capacity());
}

TEST(InputBufferRoom, EveryReadGetsMostOfTheBase) {
    // A buffer begun with an idle connection's few first bytes, then read
    // into and consumed as a drained body is: each read must find room for
    // most of the base, not for what the first bytes needed.
    platform::MemoryBudget budget(0);
    platform::InputBuffer buffer(budget);
    buffer.Append("POST / HTTP/1.1\r\n");
    buffer.Consume(buffer.Data().size());
    constexpr std::size_t kBase = platform::InputBuffer::kBase;
    struct Row {
        std::size_t read;
        std::size_t leftUnread;  // what the parser did not consume
    };
    // The rows run in order on one buffer, each starting with the bytes the last one left. After
    // the first row 3 bytes are unread, and the second read of kBase - 10 fits beside them in one
    // base only if the space already consumed is used again.
    const Row rows[] = {{kBase, 3}, {kBase - 10, 5}, {kBase / 2, 0}, {kBase - 1, kBase / 4}};
    for (const Row& row : rows) {
        const auto room = buffer.Prepare(1 << 20);
        // Stops the test here, because committing more than the room offered would make the later
        // checks meaningless.
        ASSERT_GE(room.size(), row.read) << row.read;
        buffer.Commit(row.read);
        buffer.Consume(buffer.Data().size() - row.leftUnread);
        EXPECT_GE(buffer.Prepare(1 << 20).size(), kBase / 2) << row.read;
    }
    // With a budget of zero the buffer could not have grown, so all the reads were served from a
    // single base.
    EXPECT_EQ(buffer.Capacity(), kBase);
}

TEST(InputBufferBudget, AReservedLargerReadIsHeldFromTheBudgetOrRefused) {
    constexpr std::size_t kBase = platform::InputBuffer::kBase;
    constexpr std::size_t kWanted = 4 * kBase;
    struct Row {
        std::size_t budget;
        bool reserved;
        const char* why;
    };
    const Row rows[] = {
        {0, false, "an empty budget gives nothing past the base"},
        {10 + kWanted - 1, false, "the old buffer (10 bytes) is held while its bytes move"},
        {10 + kWanted, true, "room for both while they move"},
    };
    for (const Row& row : rows) {
        platform::MemoryBudget budget(row.budget);
        platform::InputBuffer buffer(budget);
        buffer.Append("0123456789");
        buffer.Consume(4);
        // A refusal is an ordinary result, not a loss: the checks below hold the unread bytes and
        // the accounting to the same rules in both cases.
        EXPECT_EQ(buffer.Reserve(kWanted), row.reserved) << row.why;
        EXPECT_EQ(buffer.Data(), "456789") << row.why << ": the unread bytes stay";
        EXPECT_EQ(buffer.Capacity() >= kWanted, row.reserved) << row.why;
        EXPECT_EQ(budget.Used(), buffer.Capacity()) << row.why;
        // The 6 unread bytes take their part of the reserved size, which leaves kWanted - 6 for
        // reading. For refused rows the bound is 0 and asks nothing.
        EXPECT_GE(buffer.Prepare(1 << 20).size(), row.reserved ? kWanted - 6 : 0u) << row.why;
        buffer.ReleaseSpare();
        EXPECT_EQ(buffer.Capacity(), kBase) << row.why << ": back to the base";
    }
}

TEST(StatePoolBudget, APooledStateShrinksToItsBaseAndStaysHeld) {
    platform::MemoryBudget budget(std::size_t{64} << 20);
    platform::StatePool pool(budget);
    {
        auto state = pool.Acquire();
        // One large request: a long target, and a response that echoed it.
        const std::string longTarget(1 << 20, 'a');
        state->target = longTarget;
        // A string allocates without telling the budget, so its share is set by hand, and from the
        // capacity, since that is what the memory costs. It has to follow the assignment that made
        // the string grow.
        state->requestLine.Hold(state->target.capacity());
        state->response.head = longTarget;
        state->response.header.Set("Location", longTarget);
        // Taken after both the head and the header are filled, so that the footprint covers the
        // two copies of the target.
        state->responseShare.Hold(state->response.Footprint());
        while (!state->input.Prepare(2 << 20).empty()) state->input.Commit(1024);
        // Leaves no unread bytes in the input, so nothing in it has to survive the shrinking.
        state->input.Consume(state->input.Data().size());
        // The target is 1 MiB and the response carries it twice, which makes 3 MiB before the
        // input's bytes are added.
        EXPECT_GT(budget.Used(), std::size_t{3} << 20);
        pool.Release(std::move(state));
    }
    ASSERT_EQ(pool.Idle(), 1u);
    EXPECT_LT(budget.Used(), std::size_t{16} << 10)
        << "a pooled state keeps no more than a small request needs";
    EXPECT_GT(budget.Used(), 0u) << "what the pool keeps is still held";
    // Takes the pooled state back out, which the idle count of 0 confirms, to look at the
    // capacities themselves and not only at what the budget says of them.
    auto again = pool.Acquire();
    EXPECT_EQ(pool.Idle(), 0u);
    EXPECT_LE(again->target.capacity(), 4096u);
    EXPECT_LE(again->response.Footprint(), 4096u);
}

}  // namespace

namespace {

// Kept at namespace scope because countReturn is a plain function with no object to count in; the
// test resets it before its rows.
int returns = 0;
void countReturn() noexcept { ++returns; }

TEST(FreedMemoryReturn, KeepsFreedMemoryWhileBuffersGrowAndReturnsItOnceTheBudgetIsStill) {
    using namespace std::chrono_literals;
    // What a buffer does just before the check.
    enum Buffer { Still, GrowsAndIsFreed, Grows, IsFreed };
    struct Row {
        std::chrono::milliseconds at;
        Buffer buffer;
        bool returns;
        const char* why;
    };
    // The rows are one timeline and cannot be reordered. The growth at 3000 ms restarts the quiet
    // second begun at 2100 ms, so 3900 ms is too early (0.9 s) and 4050 ms is late enough (1.05
    // s).
    const Row rows[] = {
        {0ms, Still, false, "nothing was taken: nothing to return"},
        {2000ms, Still, false, "still nothing"},
        {2100ms, GrowsAndIsFreed, false, "a buffer grew"},
        {2600ms, Still, false, "quiet for half a second"},
        {3000ms, GrowsAndIsFreed, false, "another grew: large requests keep coming"},
        {3900ms, Still, false, "quiet for 0.9 s"},
        {4050ms, Still, true, "quiet for a second: what they freed goes back"},
        {5500ms, Still, false, "nothing grew since: nothing more to return"},
        {5600ms, GrowsAndIsFreed, false, "a new burst"},
        {6700ms, Still, true, "and its end"},
        {6800ms, Grows, false, "a buffer grows and is kept"},
        {8000ms, Still, true, "quiet for a second"},
        {8100ms, IsFreed, false, "the kept buffer is freed after the return"},
        {9000ms, Still, false, "quiet for 0.9 s since"},
        {9200ms, Still, true, "a second after it was freed, its pages go back too"},
        {10500ms, Still, false, "nothing moved since"},
    };
    platform::MemoryBudget budget(1 << 20);
    platform::BudgetShare share(budget);
    platform::FreedMemoryReturn freed(1s, countReturn);
    // Time is handed to Check() as an argument, so more than ten seconds of rows run without any
    // waiting.
    const auto start = platform::FreedMemoryReturn::Clock::time_point{} + 1h;
    returns = 0;
    for (const Row& row : rows) {
        // Hold() takes the new total, not an increment. GrowsAndIsFreed runs both lines, so the
        // share is back at 0 before Check() looks: the growth has to be noticed although the
        // amount in use has not changed.
        if (row.buffer == GrowsAndIsFreed || row.buffer == Grows) share.Hold(share.Held() + 4096);
        if (row.buffer == GrowsAndIsFreed || row.buffer == IsFreed) share.Hold(0);
        const int before = returns;
        EXPECT_EQ(freed.Check(budget, start + row.at), row.returns) << row.why;
        // The result and the callback must agree: one call when Check() says it returned memory,
        // none otherwise.
        EXPECT_EQ(returns - before, row.returns ? 1 : 0) << row.why;
    }
}

}  // namespace
