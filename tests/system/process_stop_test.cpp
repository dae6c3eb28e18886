// The real binary stopped (SIGSTOP) for longer than its write time-out while
// requests are in flight, then continued: a paused VM, a live migration, a
// debugger, a starved cgroup. Every request that arrived whole is answered
// and counted once.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/receive_queues.h"
#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
constexpr std::uint16_t kPort = testing_support::kServicePort;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServiceProcess;
using testing_support::TestClient;

TEST(ProcessStop, RequestsThatArrivedWholeAreAnsweredAfterAStopLongerThanTheWriteTimeout) {
    std::string why;
    const auto running = testing_support::StartSettledService({}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;

    // Sent just before the stop: some are in their 50 ms pause when it
    // comes, some not yet read.
    std::vector<TestClient> whole;
    for (int i = 0; i < 40; ++i) {
        whole.emplace_back(kPort);
        ASSERT_TRUE(whole.back().Send(Get("/Hello"))) << i;
        if (i % 10 == 9) std::this_thread::sleep_for(10ms);
    }
    // Begun before the stop and finished during it.
    std::vector<TestClient> finishedDuring;
    for (int i = 0; i < 5; ++i) {
        finishedDuring.emplace_back(kPort);
        ASSERT_TRUE(finishedDuring.back().Send("GET /Hello HTTP/1.1\r\nHo")) << i;
    }
    // Their header time-outs run: the server has read what they began.
    for (TestClient& client : finishedDuring) ASSERT_TRUE(testing_support::ServerHasRead(client));
    ASSERT_EQ(::kill(service.Pid(), SIGSTOP), 0);
    for (TestClient& client : finishedDuring) ASSERT_TRUE(client.Send("st: x\r\n\r\n"));
    // Longer than the write time-out (10 s) and the header time-out (5 s).
    std::this_thread::sleep_for(11s);
    ASSERT_EQ(::kill(service.Pid(), SIGCONT), 0);

    int answered = 0;
    for (auto* clients : {&whole, &finishedDuring}) {
        for (TestClient& client : *clients) {
            auto reply = client.Read(false, 5s);
            if (!reply) continue;
            EXPECT_EQ(reply->status, 500);
            EXPECT_EQ(reply->body, "{\"error\":\"The html have some problem\"}");
            ++answered;
        }
    }
    EXPECT_EQ(answered, 45) << service.Stderr();
    auto metrics = Fetch(kPort, Get("/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nvantrel_requests_total 45\n"), std::string::npos)
        << "counted = sent = answered\n"
        << metrics->body;
}

}  // namespace
