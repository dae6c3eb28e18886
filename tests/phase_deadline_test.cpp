// Where each phase of a request's life gets its deadline: one function of
// the phase, the server's time-outs and the request's clocks, here with
// clocks set by hand.
#include "platform/http/phase_deadline.h"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using platform::Clock;
using platform::Phase;

TEST(PhaseDeadline, EachPhaseEndsByTheTimeOutThatBoundsIt) {
    platform::ServerOptions options;
    options.readHeaderTimeout = 5s;
    options.readTimeout = 10s;
    options.writeTimeout = 20s;
    options.idleTimeout = 60s;
    const Clock::time_point t0{};
    // The request's first byte came at t0 + 1 s, its header was in at t0 + 3 s,
    // and the phase is entered at t0 + 4 s.
    const platform::RequestClocks clocks{t0 + 1s, t0 + 3s};
    const Clock::time_point now = t0 + 4s;
    struct Row {
        Phase phase;
        Clock::time_point deadline;
        const char* why;
    };
    const Row rows[] = {
        {Phase::Idle, now + 60s, "idleness counts from the end of the last answer"},
        {Phase::Header, t0 + 1s + 5s, "the header counts from the request's first byte"},
        {Phase::Handler, t0 + 3s + 20s, "the handler counts from the header's end"},
        {Phase::Answer, t0 + 3s + 20s, "the answer shares the handler's write time-out"},
        {Phase::Body, t0 + 1s + 10s,
         "the body, read after the answer, still counts from the first byte"},
        {Phase::LingeringClose, now + 1s, "a closing connection reads on for a second"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::PhaseDeadline(row.phase, options, clocks, now), row.deadline)
            << row.why;
    }
}

TEST(PhaseDeadline, ANewConnectionsFirstHeaderCountsFromItsAccept) {
    platform::ServerOptions options;
    const Clock::time_point acceptedAt = Clock::time_point{} + 7s;
    EXPECT_EQ(platform::PhaseDeadline(Phase::Header, options, {acceptedAt, {}}, acceptedAt + 2s),
              acceptedAt + options.readHeaderTimeout);
}

}  // namespace
