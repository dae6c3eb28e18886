// The per-thread pool of connection states: how many states it keeps after a
// peak and for how long, and that each is kept at its base.
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/connection_state.h"

namespace {

enum class Op {
    Take,            // acquires this many more states
    GiveBack,        // releases this many of those held, the newest first
    GiveBackUnread,  // the same, each with a byte of its next request unread
    GiveBackGrown,   // the same, each after a request that grew its input to 100 KiB
    Trim,            // ends the period (the count is not used)
};

struct Step {
    Op op;
    int count = 0;
};

struct Row {
    const char* why;
    std::initializer_list<Step> steps;
    std::size_t idle;  // idle states after the last step
};

// StatePool keeps at least 16 idle states.
constexpr std::size_t kFloor = 16;

TEST(StatePoolRecycling, KeepsWhatWasInUseAtThePeakUntilAQuietPeriodHasPassed) {
    const Row rows[] = {
        {"a wake-up's worth all comes back", {{Op::Take, 500}, {Op::GiveBack, 500}}, 500},
        {"the next requests take it again",
         {{Op::Take, 500}, {Op::GiveBack, 500}, {Op::Take, 300}},
         200},
        {"the period just ended saw 500 in use",
         {{Op::Take, 500}, {Op::GiveBack, 500}, {Op::Take, 300}, {Op::GiveBack, 300}, {Op::Trim}},
         500},
        {"after a quiet period, the floor",
         {{Op::Take, 500}, {Op::GiveBack, 500}, {Op::Trim}, {Op::Trim}},
         kFloor},
        {"a pool that never reached the floor keeps all it had",
         {{Op::Take, 10}, {Op::GiveBack, 10}, {Op::Trim}, {Op::Trim}},
         10},
        {"a smaller peak replaces the old one once its period is over",
         {{Op::Take, 500}, {Op::GiveBack, 500}, {Op::Trim}, {Op::Take, 100}, {Op::GiveBack, 100},
          {Op::Trim}},
         100},
        {"states still in use count against the peak",
         {{Op::Take, 500}, {Op::GiveBack, 500}, {Op::Trim}, {Op::Take, 300}, {Op::Trim}},
         0},
        {"a state with unread bytes is not kept",
         {{Op::Take, 3}, {Op::GiveBackUnread, 1}, {Op::GiveBack, 2}},
         2},
        {"a state that grew for a large request is kept", {{Op::Take, 1}, {Op::GiveBackGrown, 1}}, 1},
    };
    for (const Row& row : rows) {
        platform::MemoryBudget budget(std::size_t{64} << 20);
        platform::StatePool pool(budget);
        std::vector<std::unique_ptr<platform::ConnectionState>> held;
        for (const Step& step : row.steps) {
            switch (step.op) {
                case Op::Take:
                    for (int i = 0; i < step.count; ++i) held.push_back(pool.Acquire());
                    break;
                case Op::GiveBack:
                case Op::GiveBackUnread:
                case Op::GiveBackGrown:
                    for (int i = 0; i < step.count; ++i) {
                        platform::InputBuffer& input = held.back()->input;
                        if (step.op == Op::GiveBackUnread) input.Append("G");
                        if (step.op == Op::GiveBackGrown) {
                            input.Append(std::string(100 * 1024, 'x'));
                            input.Consume(100 * 1024);
                        }
                        pool.Release(std::move(held.back()));
                        held.pop_back();
                    }
                    break;
                case Op::Trim:
                    pool.Trim();
                    break;
            }
        }
        EXPECT_EQ(pool.Idle(), row.idle) << row.why;
        for (std::size_t i = 0; i < row.idle; ++i) {
            EXPECT_LE(pool.Acquire()->input.Capacity(), platform::InputBuffer::kBase)
                << "a kept state is kept at its base at most; " << row.why;
        }
    }
}

}  // namespace
