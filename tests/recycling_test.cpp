// The per-thread caches of frames and connection states: what they keep after
// a peak, and how long.
#include "platform/runtime/recycling.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/connection_state.h"

namespace {

// A per-thread cache seen through what its sizing depends on.
struct CacheUnderTest {
    const char* name;
    std::function<void(int)> take;  // takes this many more
    std::function<void()> giveBackAll;
    std::function<void()> trim;
    std::function<std::size_t()> idle;
    std::size_t floor;
};

TEST(Recycling, CachesKeepWhatWasInUseAtThePeakUntilTwoQuietPeriodsHavePassed) {
    platform::MemoryBudget budget(std::size_t{64} << 20);
    platform::StatePool pool(budget);
    std::vector<std::unique_ptr<platform::ConnectionState>> states;
    const CacheUnderTest caches[] = {
        {"state pool",
         [&](int n) {
             for (int i = 0; i < n; ++i) states.push_back(pool.Acquire());
         },
         [&] {
             for (auto& state : states) pool.Release(std::move(state));
             states.clear();
         },
         [&] { pool.Trim(); }, [&] { return pool.Idle(); }, 16},
    };
    for (const CacheUnderTest& cache : caches) {
        cache.take(500);
        cache.giveBackAll();
        EXPECT_EQ(cache.idle(), 500u) << cache.name << ": a wake-up's worth all comes back";
        cache.take(300);
        EXPECT_EQ(cache.idle(), 200u) << cache.name << ": the next requests take it again";
        cache.giveBackAll();
        cache.trim();
        EXPECT_EQ(cache.idle(), 500u) << cache.name << ": the period just ended saw 500 in use";
        cache.trim();
        EXPECT_EQ(cache.idle(), cache.floor) << cache.name << ": after a quiet period, the floor";
    }
}

TEST(StatePool, AStateThatGrewForALargeRequestIsKeptOnlyAtItsBase) {
    platform::MemoryBudget budget(std::size_t{64} << 20);
    platform::StatePool pool(budget);
    auto state = pool.Acquire();
    state->input.Append(std::string(100 * 1024, 'x'));
    state->input.Consume(100 * 1024);
    pool.Release(std::move(state));
    ASSERT_EQ(pool.Idle(), 1u);
    EXPECT_EQ(pool.Acquire()->input.Capacity(), platform::InputBuffer::kBase);
}

}  // namespace
