// The recording wrapper: what it counts for each request, its duration in
// whole milliseconds, a handler that throws, and many threads at once.
#include "metrics.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/event_loop.h"

#include <gtest/gtest.h>

#include "model.h"
#include "support/recording_writer.h"
#include "support/run_handler.h"

namespace {
using namespace std::chrono_literals;
using testing_support::RecordingWriter;
using testing_support::RunHandler;

// The counters are process-wide and keep what earlier tests added, so tests compare the difference
// between two snapshots and not absolute values.
struct Counters {
    std::uint64_t requests, errors, durationMs;
    static Counters Now() {
        return {GlobalMetrics.TotalRequests.load(), GlobalMetrics.TotalErrors.load(),
                GlobalMetrics.TotalDurationMs.load()};
    }
    // The fields are unsigned, so the later snapshot must be on the left; the other way round the
    // result would wrap to a huge number.
    Counters operator-(const Counters& before) const {
        return {requests - before.requests, errors - before.errors, durationMs - before.durationMs};
    }
};

// A clock the test moves by hand: the wrapped handler advances it.
std::chrono::steady_clock::time_point fakeNow{};
// The fake time is not reset between tests, so only differences in it mean anything. It is a plain
// variable without locking, which suits the tests that run on one thread; the test with many
// threads leaves the clock argument out.
std::chrono::steady_clock::time_point readFakeClock() { return fakeNow; }

platform::RequestHandler writeStatuses(std::vector<int> codes) {
    // The codes are captured by copy, but the coroutine reads them through the lambda object, so
    // the handler must outlive the task it returns.
    return [codes](platform::ResponseWriter& w, platform::Request&) -> platform::Task<void> {
        for (int code : codes) w.WriteHeader(code);
        w.Write("body");
        co_return;
    };
}

TEST(RecordMetrics, CountsEveryRequestAndErrorsFromTheLastRecordedStatus) {
    struct Row {
        std::vector<int> statuses;
        std::uint64_t errors;
    };
    const Row rows[] = {
        {{200}, 0},      {{399}, 0}, {{400}, 1},
        {{500}, 1},      {{}, 0},  // a body written without WriteHeader goes out as 200
        {{500, 200}, 0},           // the last code decides, whatever was sent
        {{200, 404}, 1},
    };
    for (const Row& row : rows) {
        // Taken anew for each row, so that a row's delta holds its own request only.
        const auto before = Counters::Now();
        RecordingWriter w;
        RunHandler(RecordMetrics(writeStatuses(row.statuses)), w);
        const auto delta = Counters::Now() - before;
        EXPECT_EQ(delta.requests, 1u) << ::testing::PrintToString(row.statuses);
        EXPECT_EQ(delta.errors, row.errors) << ::testing::PrintToString(row.statuses);
        // For {500, 200} both calls must reach the inner writer although only the 200 decides the
        // error count. For the empty row the list must stay empty.
        EXPECT_EQ(w.statusCalls, row.statuses) << "every call is forwarded";
        EXPECT_EQ(w.body, "body");
    }
}

TEST(RecordMetrics, AddsWholeMillisecondsTruncated) {
    const std::chrono::microseconds durations[] = {900us, 50700us, 0us, 1000us};
    // 900us gives 0 and 50700us gives 50, where rounding to nearest would give 1 and 51. 1000us is
    // the smallest duration that counts as 1.
    const std::uint64_t expectedMs[] = {0, 50, 0, 1};
    for (std::size_t i = 0; i < std::size(durations); ++i) {
        const auto before = Counters::Now();
        const auto takes = durations[i];
        RecordingWriter w;
        RunHandler(
            RecordMetrics(
                [takes](platform::ResponseWriter&, platform::Request&) -> platform::Task<void> {
                    // Moving the clock inside the handler makes the measured duration exactly this
                    // long, however slow the machine is.
                    fakeNow += takes;
                    co_return;
                },
                &readFakeClock),
            w);
        EXPECT_EQ((Counters::Now() - before).durationMs, expectedMs[i]) << takes.count() << "us";
    }
}

TEST(RecordMetrics, InFlightRequestShowsOnlyInTotalRequests) {
    const auto before = Counters::Now();
    Counters during{};
    RecordingWriter w;
    RunHandler(RecordMetrics(
                   [&](platform::ResponseWriter& mw, platform::Request&) -> platform::Task<void> {
                       mw.WriteHeader(500);
                       fakeNow += 20ms;
                       // Read from inside the handler, after the status and the 20 ms but before
                       // it returns. The request is therefore counted before the handler runs,
                       // while errors and duration are added only once it has finished.
                       during = Counters::Now() - before;
                       co_return;
                   },
                   &readFakeClock),
               w);
    EXPECT_EQ(during.requests, 1u);
    EXPECT_EQ(during.errors, 0u);
    EXPECT_EQ(during.durationMs, 0u);
    // The same starting snapshot is used again, so this delta covers the whole request.
    const auto after = Counters::Now() - before;
    EXPECT_EQ(after.errors, 1u);
    EXPECT_EQ(after.durationMs, 20u);
}

TEST(RecordMetrics, HandlerThatThrowsIsAccountedThenTheExceptionPassesOnUnchanged) {
    struct Row {
        std::vector<int> statusesBeforeThrow;
        std::uint64_t errors;
    };
    const Row rows[] = {
        {{500}, 1},  // a recorded error status still counts as an error
        {{}, 0},     // nothing recorded: 200, no error
        {{404, 200}, 0},
    };
    for (const Row& row : rows) {
        const auto before = Counters::Now();
        RecordingWriter w;
        // Capturing the row by reference is fine because the handler runs to its end within this
        // iteration.
        auto throwing = [&row](platform::ResponseWriter& mw,
                               platform::Request&) -> platform::Task<void> {
            for (int code : row.statusesBeforeThrow) mw.WriteHeader(code);
            // The time passes before the throw, so the 7 ms checked below show that the duration
            // is recorded on the exception path too.
            fakeNow += 7ms;
            throw std::runtime_error("handler failed");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the plain call itself, before any task existed to be awaited.
            co_return;
        };
        // Starts empty, so an exception swallowed on the way fails the comparison below. One of an
        // unrelated type would miss the catch and fail the test.
        std::string caught;
        try {
            RunHandler(RecordMetrics(throwing, &readFakeClock), w);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        const auto delta = Counters::Now() - before;
        const std::string rowName = ::testing::PrintToString(row.statusesBeforeThrow);
        EXPECT_EQ(caught, "handler failed") << rowName;
        EXPECT_EQ(delta.requests, 1u) << rowName;
        EXPECT_EQ(delta.errors, row.errors) << rowName;
        EXPECT_EQ(delta.durationMs, 7u) << rowName;
    }
}

TEST(RecordMetrics, WrapperForwardsHeaderMapAndWriteResults) {
    RecordingWriter w;
    RunHandler(
        RecordMetrics([](platform::ResponseWriter& mw, platform::Request&) -> platform::Task<void> {
            // Set through the wrapper and later read from the inner writer, which shows that both
            // use the same header map.
            mw.Header().Set("Content-Type", "application/json");
            const auto result = mw.Write("12345");
            EXPECT_EQ(result.count, 5u);
            EXPECT_FALSE(result.error);
            co_return;
        }),
        w);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(w.statusCalls.empty()) << "the wrapper adds no WriteHeader of its own";
}

TEST(RecordMetrics, ConcurrentRequestsOnManyThreadsAreCountedExactly) {
    // Several event loops on threads of their own, as the server runs them,
    // each with many wrapped requests paused at once.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    const auto before = Counters::Now();
    // A single wrapped handler serves all the threads, so nothing belonging to one request may be
    // kept in the wrapper itself. The threads hold it by reference, and it lives until they are
    // joined.
    auto pausing =
        RecordMetrics([](platform::ResponseWriter& w, platform::Request&) -> platform::Task<void> {
            // The pause suspends each request, so those on one loop overlap; without it each could
            // finish before the next began.
            co_await platform::Sleep(1ms);
            w.WriteHeader(503);
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pausing] {
            platform::EventLoop context;
            // Sized once and never grown, because the tasks hold references to the elements. The
            // writers and the shared request must both last until Run returns.
            std::vector<RecordingWriter> writers(kPerThread);
            platform::Request request{"GET", "/", 11};
            context.Post([&] {
                for (auto& w : writers) {
                    platform::Spawn(context, pausing(w, request), [](std::exception_ptr) {});
                }
            });
            context.Run();
        });
    }
    // Joining comes before the second snapshot, so that every request has been accounted for when
    // the counters are read.
    for (auto& thread : threads) thread.join();
    const auto delta = Counters::Now() - before;
    // 4 threads of 250 requests make 1000, and each answers 503, so the errors must be 1000 as
    // well. An increment lost between threads would leave either total short.
    EXPECT_EQ(delta.requests, std::uint64_t{kThreads * kPerThread});
    EXPECT_EQ(delta.errors, std::uint64_t{kThreads * kPerThread});
}

}  // namespace
