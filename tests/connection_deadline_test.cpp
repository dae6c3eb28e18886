// When a connection is cut off: which event starts each phase's clock, on a
// clock the test moves, judged by the serving thread's loop as a
// connection's deadline is.
#include "platform/http/connection_deadline.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/http/serving_thread.h"
#include "platform/net/transport.h"
#include "support/manual_clock.h"

namespace {
using namespace std::chrono_literals;
using platform::Phase;
using ms = std::chrono::milliseconds;

// A transport whose only use here is to be closed by a passed deadline.
struct CutOffTransport final : platform::Transport {
    // The input and output stubs report zero bytes and leave the error code alone, because nothing
    // here moves data: the rows drive the deadline through its events, and only Close() has an
    // effect the test reads.
    std::size_t TryRead(char*, std::size_t, std::error_code&) override { return 0; }
    std::size_t TryWrite(std::string_view, std::string_view, std::error_code&) override {
        return 0;
    }
    platform::Task<platform::ReadOutcome> Read(char*, std::size_t) override {
        co_return platform::ReadOutcome{};
    }
    platform::Task<std::error_code> WaitWritable() override { co_return std::error_code{}; }
    void ReadWhenIdle(platform::ParkedReader&) override {}
    bool HasUnread() const override { return false; }
    void ShutdownSend() override {}
    void Close() override { closed = true; }
    bool Closed() const override { return closed; }
    std::string RemoteAddress() const override { return "test"; }
    bool closed = false;
};

// Supplies the deadline with the transport it is to cut off, so a passed deadline shows up as
// cut.closed.
struct Probe final : platform::ConnectionDeadline {
    explicit Probe(platform::ServingThread& thread) : ConnectionDeadline(thread) {}
    // Disarming belongs in this destructor's body, which runs while `cut` still exists. By the
    // time the base's destructor runs, `cut` is gone and transport() no longer reaches this class.
    ~Probe() { DisarmDeadline(); }
    platform::Transport& transport() override { return cut; }
    CutOffTransport cut;
};

// The first four values are notices of what happened on the connection, the other six are phases
// it enters. A row needs both kinds, since a phase's clock may start at an earlier notice instead
// of at the phase's own start.
enum class Event {
    Accepted,
    FirstBytes,
    PreviousEnded,
    HeaderEnded,
    Idle,
    Header,
    Handler,
    Answer,
    Body,
    LingeringClose
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an Event is added.
void apply(Probe& probe, Event event) {
    switch (event) {
        case Event::Accepted: return probe.Accepted();
        case Event::FirstBytes: return probe.FirstBytesArrived();
        case Event::PreviousEnded: return probe.PreviousRequestEnded();
        case Event::HeaderEnded: return probe.HeaderEnded();
        case Event::Idle: return probe.EnterPhase(Phase::Idle);
        case Event::Header: return probe.EnterPhase(Phase::Header);
        case Event::Handler: return probe.EnterPhase(Phase::Handler);
        case Event::Answer: return probe.EnterPhase(Phase::Answer);
        case Event::Body: return probe.EnterPhase(Phase::Body);
        case Event::LingeringClose: return probe.EnterPhase(Phase::LingeringClose);
    }
}

TEST(ConnectionDeadline, EachPhaseIsCutOffByItsTimeOutFromTheEventThatStartsItsClock) {
    // The four time-outs all differ, so a phase judged by the wrong one misses its row's cut-off
    // by seconds.
    platform::ServerOptions options;
    options.readHeaderTimeout = 5s;
    options.readTimeout = 10s;
    options.writeTimeout = 20s;
    options.idleTimeout = 60s;
    platform::ServeMux mux;
    platform::MemoryBudget budget(1 << 20);
    struct Step {
        // Steps must be listed in time order, since the clock is moved by the difference to each
        // one; equal times are fine and move it by nothing.
        ms at;  // from the row's start
        Event event;
    };
    struct Row {
        const char* why;
        std::vector<Step> steps;
        ms cutOffAt;
    };
    // Each cut-off is the starting event's time plus one time-out. In the shared write time-out
    // row the header ends at 1.5 s, and 20 s more gives 21.5 s; a clock restarted by Answer at 3 s
    // would give 23 s. In the body row the first bytes at 2 s plus 10 s give 12 s, where counting
    // from the Body phase would give 13 s.
    const Row rows[] = {
        {"a new connection's header counts from its accept, not from its first bytes",
         {{0ms, Event::Accepted}, {0ms, Event::Header}, {2s, Event::FirstBytes}, {2s, Event::Header}},
         5s},
        {"a kept-alive connection's next header counts from its first bytes",
         {{0ms, Event::Accepted}, {0ms, Event::Idle}, {3s, Event::FirstBytes}, {3s, Event::Header}},
         8s},
        {"idleness counts from the moment the connection went idle",
         {{0ms, Event::Accepted}, {1s, Event::Idle}},
         61s},
        {"a pipelined request's header counts from the end of the one before it",
         {{0ms, Event::Accepted},
          {0ms, Event::Header},
          {1s, Event::HeaderEnded},
          {1s, Event::Handler},
          {4s, Event::PreviousEnded},
          {4s, Event::Header}},
         9s},
        {"the handler and the answer share one write time-out from the header's end",
         {{0ms, Event::Accepted},
          {0ms, Event::Header},
          {1500ms, Event::HeaderEnded},
          {1500ms, Event::Handler},
          {3s, Event::Answer}},
         21500ms},
        {"the body, read after the answer, counts from the request's first bytes",
         {{0ms, Event::Accepted},
          {0ms, Event::Idle},
          {2s, Event::FirstBytes},
          {2s, Event::Header},
          {2500ms, Event::HeaderEnded},
          {2500ms, Event::Handler},
          {3s, Event::Body}},
         12s},
        {"a lingering close reads on for a second from its start",
         {{0ms, Event::Accepted}, {0ms, Event::Header}, {3s, Event::LingeringClose}},
         4s},
    };
    for (const Row& row : rows) {
        // A fresh clock and serving thread for each row keep one row's armed deadline and elapsed
        // time out of the next.
        testing_support::ManualClock clock;
        platform::ServingThread thread(options, mux, budget, clock);
        const auto start = clock.Read();
        // Moves the clock to `at` from the row's start and lets the loop take
        // two turns: one whose timers find a deadline passed, one that judges it.
        auto moveTo = [&](ms at) {
            // Advances by what is left to the target, so callers pass times from the row's start:
            // after a step at 2 s, moveTo(3s) adds one second.
            clock.Advance(start + at - clock.Read());
            thread.loop.RunFor(0ms);
            thread.loop.RunFor(0ms);
        };
        // Declared after the thread, so it is destroyed first and disarms its deadline while the
        // thread it was built on still exists.
        Probe probe(thread);
        for (const Step& step : row.steps) {
            // The clock and the loop move before the event is applied, so the event is handled at
            // its own time and not at the previous step's.
            moveTo(step.at);
            apply(probe, step.event);
        }
        // The cut-off is bracketed by a millisecond on each side: for 5 s the transport must be
        // open at 4.999 s and closed at 5.001 s. What happens at exactly 5 s is left open.
        moveTo(row.cutOffAt - 1ms);
        EXPECT_FALSE(probe.cut.closed) << row.why << ": cut off before its time";
        moveTo(row.cutOffAt + 1ms);
        EXPECT_TRUE(probe.cut.closed) << row.why;
    }
}

}  // namespace
