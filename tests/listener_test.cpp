// The accept loop when descriptors run out, on a clock the test moves: each
// failed accept is noted on standard error with the pause it is followed by,
// 5 ms when connections gave way, else doubling to 1 s and from 5 ms again
// after an accept.
#include "platform/net/listener.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/event_loop.h"
#include "support/manual_clock.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using platform::Clock;

// Connections "open" while the listener must act as if descriptors had run
// out: far above any open-file limit.
constexpr std::size_t kFull = std::size_t{1} << 40;
constexpr Clock::duration kStep = 100us;

// A listener on 127.0.0.1 whose accept loop runs on a loop of a clock that
// moves only when the test moves it. Descriptors run out while `open` is
// kFull: the listener's own spare-descriptor check then fails each accept
// with EMFILE, as the kernel would at the open-file limit.
struct AcceptUnderTest {
    struct Event {
        enum Kind { Failure, Accept } kind;
        Clock::duration at;
    };

    testing_support::ManualClock clock;
    platform::EventLoop loop{clock};
    platform::Listener listener{loop};
    std::atomic<std::size_t> open{kFull};
    const Clock::time_point start = clock.Read();
    std::vector<Event> events;
    std::vector<platform::AcceptedSocket> accepted;
    // How many of the next failures find connections to close.
    std::size_t roomLeft = 0;
    // What `open` becomes after each accept, in order; 0 once none is left.
    std::deque<std::size_t> openAfterAccept;
    std::optional<platform::ServeError> ended;

    bool Listen() {
        if (listener.Listen("127.0.0.1:0")) return false;
        listener.KeepDescriptorsFree(1, open);
        return true;
    }
    void Accept() {
        auto onAccept = [this](std::size_t, platform::AcceptedSocket socket) {
            events.push_back({Event::Accept, clock.Read() - start});
            accepted.push_back(std::move(socket));
            open = openAfterAccept.empty() ? 0 : openAfterAccept.front();
            if (!openAfterAccept.empty()) openAfterAccept.pop_front();
        };
        auto makeRoom = [this]() -> platform::RoomMade {
            events.push_back({Event::Failure, clock.Read() - start});
            if (roomLeft == 0) return {};
            --roomLeft;
            // The connection closed frees a descriptor for the next accept.
            open = 0;
            return {1, 0};
        };
        platform::Spawn(loop, listener.AcceptLoop(1, onAccept, makeRoom),
                        [this](std::exception_ptr, platform::ServeError error) { ended = error; });
    }
    // Moves the clock a step at a time, a turn each, until `done` or `most`.
    template <class Done>
    void RunUntil(Done done, Clock::duration most) {
        for (Clock::duration moved{}; !done() && moved < most; moved += kStep) {
            clock.Advance(kStep);
            loop.RunFor(0ms);
        }
    }
    std::size_t Count(Event::Kind kind) const {
        std::size_t n = 0;
        for (const Event& e : events) n += e.kind == kind;
        return n;
    }
};

// The pauses the accept-error lines name; every line written must be one.
std::vector<std::chrono::milliseconds> pausesLogged(const std::string& text, std::uint16_t port) {
    const std::regex line(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp 127\.0\.0\.1:)" +
        std::to_string(port) + R"(: Too many open files; retrying in (\d+)(ms|s))");
    std::vector<std::chrono::milliseconds> pauses;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        std::smatch m;
        const std::string one = text.substr(from, end - from);
        if (!std::regex_match(one, m, line)) {
            ADD_FAILURE() << "not an accept-error line: " << one;
            continue;
        }
        const int n = std::stoi(m[1]);
        pauses.push_back(std::chrono::milliseconds(m[2] == "s" ? n * 1000 : n));
    }
    EXPECT_EQ(from, text.size()) << "a line without its end: " << text;
    return pauses;
}

TEST(AcceptLoop, EachFailureIsNotedWithThePauseTakenBeforeTheNextAccept) {
    using Event = AcceptUnderTest::Event;
    AcceptUnderTest a;
    ASSERT_TRUE(a.Listen());
    // Three clients queued at the limit, each finding a connection to give
    // way; then one for whom nothing gives way until ten pauses have
    // passed, and none after its accept.
    std::vector<testing_support::TestClient> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(a.listener.Port());
    a.roomLeft = 3;
    a.openAfterAccept = {kFull, kFull, 0};
    ::testing::internal::CaptureStderr();
    a.Accept();
    a.RunUntil([&] { return a.accepted.size() == 3; }, 1s);
    clients.emplace_back(a.listener.Port());
    a.open = kFull;
    a.RunUntil([&] { return a.Count(Event::Failure) == 13; }, 10s);
    // Room at last: one accept, then descriptors run out again at once.
    a.openAfterAccept = {kFull};
    a.open = 0;
    a.RunUntil([&] { return a.Count(Event::Failure) == 14; }, 2s);
    a.open = 0;
    a.RunUntil([] { return false; }, 20ms);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    const std::vector<std::chrono::milliseconds> pauses = pausesLogged(logged, a.listener.Port());
    const std::vector<std::chrono::milliseconds> expected{
        5ms, 5ms, 5ms, 5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s, 5ms};
    EXPECT_EQ(pauses, expected) << logged;
    ASSERT_EQ(a.Count(Event::Failure), expected.size()) << "a line per failure, no more";
    EXPECT_EQ(a.accepted.size(), 4u) << "every client was taken";
    // After each failure, the next accept (or failure) comes once the pause
    // named has passed: not before, and within the timer's millisecond.
    std::size_t failure = 0;
    for (std::size_t i = 0; i + 1 < a.events.size(); ++i) {
        if (a.events[i].kind != Event::Failure) continue;
        const Clock::duration taken = a.events[i + 1].at - a.events[i].at;
        EXPECT_GE(taken, expected[failure]) << "failure " << failure;
        EXPECT_LE(taken, expected[failure] + 1ms + kStep) << "failure " << failure;
        ++failure;
    }
    EXPECT_EQ(failure, expected.size() - 1);

    a.listener.Close();
    a.loop.RunFor(0ms);
    ASSERT_TRUE(a.ended) << "the accept loop did not end when the listener closed";
    EXPECT_FALSE(*a.ended) << a.ended->Text();
}

}  // namespace
