// The input buffer's share of the header memory budget: growth past 64 KiB
// needs the budget, growth below it never does, and the share goes back.
#include "platform/http/connection_state.h"

#include <gtest/gtest.h>

namespace {

// Fills `buffer` with unread bytes until it reports no room.
std::size_t fillUntilRefused(platform::InputBuffer& buffer, std::size_t maxSize,
                             platform::MemoryBudget& budget) {
    for (;;) {
        const auto room = buffer.Prepare(maxSize, &budget);
        if (room.empty()) return buffer.Data().size();
        buffer.Commit(room.size());
    }
}

TEST(InputBufferBudget, GrowthPast64KiBNeedsTheBudgetAndIsGivenBack) {
    struct Row {
        std::size_t budget;
        std::size_t held;  // unread bytes when growth stops
    };
    const std::size_t maxSize = (1 << 20) + 4096;
    const Row rows[] = {
        {0, 64 * 1024},            // an empty budget still admits 64 KiB
        {128 * 1024, 128 * 1024},  // room for one doubling
        {8 << 20, maxSize},        // room for all of it
    };
    for (const Row& row : rows) {
        platform::MemoryBudget budget(row.budget);
        {
            platform::InputBuffer buffer;
            EXPECT_EQ(fillUntilRefused(buffer, maxSize, budget), row.held) << row.budget;
            EXPECT_LE(budget.Used(), std::max(row.budget, std::size_t{64 * 1024})) << row.budget;
            buffer.Consume(buffer.Data().size() - 10);
            buffer.ReleaseSpare();
            EXPECT_EQ(budget.Used(), 0u) << row.budget;
            EXPECT_LE(buffer.Capacity(), 64u * 1024) << row.budget;
            EXPECT_EQ(buffer.Data().size(), 10u) << row.budget;
            fillUntilRefused(buffer, maxSize, budget);
        }
        EXPECT_EQ(budget.Used(), 0u)
            << "a buffer gives its share back when it goes; " << row.budget;
    }
}

}  // namespace
