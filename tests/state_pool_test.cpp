/*
 * Checks, through the pool's idle count, that released connection states are reused, that trimming
 * follows recent peak use, and that an overgrown state is dropped.
 */
#include "platform/connection_state.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Holds all n states at once, so the pool's in-use peak reaches n; releasing each in turn would
// peak at one.
std::vector<std::unique_ptr<platform::ConnectionState>> acquire(platform::StatePool& pool, int n) {
    std::vector<std::unique_ptr<platform::ConnectionState>> states;
    for (int i = 0; i < n; ++i) states.push_back(pool.Acquire());
    return states;
}

void releaseAll(platform::StatePool& pool,
                std::vector<std::unique_ptr<platform::ConnectionState>>& states) {
    for (auto& state : states) pool.Release(std::move(state));
    states.clear();
}

TEST(StatePool, KeepsWhatWasInUseAtThePeakUntilTwoQuietPeriodsHavePassed) {
    platform::StatePool pool;
    auto states = acquire(pool, 500);
    releaseAll(pool, states);
    EXPECT_EQ(pool.Idle(), 500u) << "every state of a wake-up's worth of requests comes back";

    states = acquire(pool, 300);
    EXPECT_EQ(pool.Idle(), 200u) << "the next requests take them again";
    releaseAll(pool, states);
    // The 300 just returned join the 200 left idle, and this trim drops none of the 500.
    pool.Trim();
    EXPECT_EQ(pool.Idle(), 500u) << "the period that just ended saw 500 in use";
    // Nothing was acquired since the previous trim, so the earlier peak no longer counts.
    pool.Trim();
    EXPECT_EQ(pool.Idle(), 16u) << "after a quiet period only a few stay";
}

TEST(StatePool, AStateThatGrewForALargeRequestIsNotKept) {
    platform::StatePool pool;
    auto state = pool.Acquire();
    state->input.Append(std::string(100 * 1024, 'x'));
    // Leaves no unread input, so the state is rejected for having grown, not for data still held.
    state->input.Consume(100 * 1024);
    pool.Release(std::move(state));
    EXPECT_EQ(pool.Idle(), 0u);
}

}  // namespace
