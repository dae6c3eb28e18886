// The real binary under a low open-file limit. Flooded with connections
// that never send a request, it keeps running, notes each failed accept
// with its pause, which doubles from 5 ms to 1 s where nothing can give
// way, and serves again once the flood is gone. Held by more idle keep-alive clients than it has
// descriptors, it closes the longest idle of them for each newcomer, and
// never a connection in the middle of a request.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/network_namespace.h"
#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
constexpr std::uint16_t kPort = testing_support::kServicePort;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServiceProcess;
using testing_support::TestClient;

// The pauses of the accept-error lines, in the order they must appear.
std::vector<std::string> acceptErrorPauses(const std::string& stderrText) {
    static const std::regex line(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp [^\n]*: Too many open files; retrying in (\d+(ms|s))(?=\n))");
    std::vector<std::string> pauses;
    for (auto it = std::sregex_iterator(stderrText.begin(), stderrText.end(), line);
         it != std::sregex_iterator(); ++it) {
        pauses.push_back((*it)[2]);
    }
    return pauses;
}

TEST(DescriptorExhaustion, SilentClientsGiveWayToANewcomerAndEachFailedAcceptIsNoted) {
    // Connections that have sent nothing give way at the limit, and each
    // accept that failed meanwhile is noted with the first pause, 5 ms,
    // taken before the next one; none goes unnoted for having been worked
    // around.
    // 64 descriptors: a build with UndefinedBehaviorSanitizer needs a few
    // beyond the serving threads' own (two each) to keep free for itself.
    testing_support::EnterOwnNetworkNamespace();
    std::string why;
    const auto running = testing_support::StartSettledService({.maxOpenFiles = 64, .cpus = 2}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    const int idleDescriptors = service.SettledDescriptors();
    std::vector<TestClient> silent;
    for (int i = 0; i < 100; ++i) {
        silent.emplace_back(kPort);
        ASSERT_TRUE(silent.back().Connected()) << i << ", running " << service.Running() << "\n"
                                               << service.Stderr();
    }
    const auto start = std::chrono::steady_clock::now();
    auto reply = Fetch(kPort, Get("/metrics"));
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    int closed = 0;
    for (TestClient& client : silent) closed += client.ClosedWithin(0ms);
    const std::vector<std::string> pauses = acceptErrorPauses(service.Stderr());
    std::cout << "newcomer " << (reply ? "served" : "not served") << " in " << latency.count()
              << " ms beside " << silent.size() << " silent clients at a limit of 64 descriptors, "
              << idleDescriptors << " open before them; " << pauses.size()
              << " accept-error lines; " << closed << " silent connections closed\n"
              << service.Stderr();

    ASSERT_TRUE(reply) << "the newcomer was not served";
    EXPECT_EQ(reply->status, 200);
    ASSERT_FALSE(pauses.empty()) << "no failed accept was noted";
    for (const std::string& pause : pauses) EXPECT_EQ(pause, "5ms");
    // Each noted failure closed at least one silent connection.
    EXPECT_GE(closed, static_cast<int>(pauses.size()));
    EXPECT_TRUE(service.Running());
}

TEST(DescriptorExhaustion, RetriesAcceptWithDoublingPausesAndServesAfterTheFlood) {
    std::string why;
    const auto running = testing_support::StartSettledService({.maxOpenFiles = 64, .cpus = 2}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    const int idleDescriptors = service.SettledDescriptors();

    // More connections than the service has descriptors left, each with a
    // request in progress, so that none gives way; the kernel queues the
    // rest in the listen backlog.
    std::vector<TestClient> flood;
    for (int i = 0; i < 120; ++i) {
        flood.emplace_back(kPort);
        ASSERT_TRUE(flood.back().Send("GET /Hello HTTP/1.1\r\nHo")) << i;
    }

    const std::vector<std::string> expected{"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                            "160ms", "320ms", "640ms", "1s",   "1s"};
    std::vector<std::string> pauses;
    // 5 + 10 + ... + 640 ms + 1 s + 1 s: about 3.3 s to the tenth line.
    for (int i = 0; i < 100 && pauses.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(50ms);
        pauses = acceptErrorPauses(service.Stderr());
    }
    ASSERT_TRUE(service.Running()) << service.Stderr();
    const int floodedDescriptors = service.OpenDescriptors();
    ASSERT_GE(pauses.size(), expected.size()) << service.Stderr();
    pauses.resize(expected.size());
    EXPECT_EQ(pauses, expected) << service.Stderr();

    // The flood ends: the service must answer again within a few seconds
    // (its longest pause is 1 s).
    flood.clear();
    const auto released = std::chrono::steady_clock::now();
    std::optional<testing_support::HttpReply> hello;
    while (!hello && std::chrono::steady_clock::now() - released < 5s) {
        hello = Fetch(kPort, Get("/Hello"));
    }
    ASSERT_TRUE(hello) << "no answer 5 s after the flood ended\n" << service.Stderr();
    EXPECT_EQ(hello->status, 500);
    std::cout << "served again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - released)
                     .count()
              << " ms after the flood ended; " << acceptErrorPauses(service.Stderr()).size()
              << " accept-error lines; descriptors idle " << idleDescriptors << ", flooded "
              << floodedDescriptors << "\n";
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.WaitDescriptors(idleDescriptors, 5s), idleDescriptors);
}

TEST(DescriptorExhaustion, IdleKeepAliveClientsMakeRoomForNewcomersAndRequestsInProgressStay) {
    std::string why;
    const auto running = testing_support::StartSettledService({.maxOpenFiles = 256, .cpus = 2}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;

    // A pool of keep-alive clients, more than the service has descriptors:
    // each is served, and stays connected until the service needs its
    // descriptor.
    std::vector<TestClient> pool;
    int served = 0;
    for (int i = 0; i < 400; ++i) {
        pool.emplace_back(kPort);
        ASSERT_TRUE(pool.back().Send(Get("/metrics"))) << i;
        if (auto reply = pool.back().Read(false, 5s); reply && reply->status == 200) ++served;
    }
    EXPECT_EQ(served, 400) << service.Stderr();

    // Requests in progress: half a header each, sent while the pool holds
    // every descriptor; they must outlast the room made for the probes.
    std::vector<TestClient> inProgress;
    for (int i = 0; i < 5; ++i) {
        inProgress.emplace_back(kPort);
        ASSERT_TRUE(inProgress.back().Send("GET /Hello HTTP/1.1\r\nHo")) << i;
    }

    // Scrapes on new connections get in, however many idle clients there are.
    std::vector<long> probeMs;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = Fetch(kPort, Get("/metrics"));
        ASSERT_TRUE(reply) << "probe " << i << " was not answered\n" << service.Stderr();
        EXPECT_EQ(reply->status, 200);
        probeMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
    }
    for (std::size_t i = 0; i < inProgress.size(); ++i) {
        ASSERT_TRUE(inProgress[i].Send("st: x\r\n\r\n")) << i;
        auto reply = inProgress[i].Read();
        ASSERT_TRUE(reply) << "request in progress " << i << " was cut";
        EXPECT_EQ(reply->status, 500);
    }
    auto metrics = Fetch(kPort, Get("/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nvantrel_requests_total 5\n"), std::string::npos)
        << metrics->body;
    std::sort(probeMs.begin(), probeMs.end());
    std::cout << "probes answered in " << probeMs.front() << "-" << probeMs.back()
              << " ms, median " << probeMs[probeMs.size() / 2] << " ms, beside " << pool.size()
              << " pool clients\n";
    EXPECT_TRUE(service.Running());
}

TEST(DescriptorExhaustion, ARequestInProgressIsServedWhileSilentConnectionsGiveWayOldestFirst) {
    // New connections that send nothing give way at the limit, the one that
    // has waited longest first, as nginx has it; a request begun before
    // then is never among them, and is served through code run there for
    // the first time: a build with UndefinedBehaviorSanitizer checks such
    // calls with a pipe, and keeps descriptors free for it.
    std::string why;
    const auto running = testing_support::StartSettledService({.maxOpenFiles = 64, .cpus = 2}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    TestClient begun(kPort);
    ASSERT_TRUE(begun.Send("GET /Hello HTTP/1.1\r\nHo"));
    std::vector<TestClient> flood;
    for (int i = 0; i < 100; ++i) {
        flood.emplace_back(kPort);
        ASSERT_TRUE(flood.back().Connected()) << i;
    }
    EXPECT_TRUE(flood.front().ClosedWithin(5s)) << "the longest silent was not closed\n"
                                                << service.Stderr();
    EXPECT_FALSE(flood.back().ClosedWithin(100ms)) << "the newest was closed first";
    ASSERT_TRUE(begun.Send("st: x\r\n\r\n"));
    auto reply = begun.Read();
    ASSERT_TRUE(reply) << service.Stderr();
    EXPECT_EQ(reply->status, 500);
    EXPECT_TRUE(service.Running()) << service.Stderr();
}

}  // namespace
