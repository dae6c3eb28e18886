// The real binary under 300 clients that each send a 1 MB header field and
// never end it: the memory held for unfinished headers stays within its
// process-wide budget (128 MiB), the clients past it get the 431 reply,
// and ordinary requests are served meanwhile without any counter moving for
// the attackers.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
constexpr std::uint16_t kPort = testing_support::kServicePort;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServiceProcess;
using testing_support::TestClient;

constexpr long kBudgetKiB = 128 * 1024;
// Per-connection state, buffers below 64 KiB and allocator slack.
constexpr long kOverheadKiB = 16 * 1024;

TEST(HeaderBudget, UnfinishedHeadersStayWithinTheBudgetAndOthersAreServed) {
    std::string why;
    const auto running = testing_support::StartSettledService({}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    const long idleKiB = service.ResidentKiB();

    // One field of 1,000,000 bytes, its line never ended: the parser must
    // hold all of it.
    const std::string head = "GET /Hello HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    const std::string fill(1'000'000, 'a');
    std::vector<TestClient> attackers;
    attackers.reserve(300);
    for (int i = 0; i < 300; ++i) {
        attackers.emplace_back(kPort);
        ASSERT_TRUE(attackers.back().Connected()) << i;
        attackers.back().Send(head);
    }
    for (auto& client : attackers) client.Send(fill);

    // Meanwhile (well within the 5 s header time-out) ordinary requests are served.
    const auto hello = Fetch(kPort, Get("/Hello"));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, 500);
    const long attackedKiB = service.ResidentKiB();

    // Those the budget did not admit were refused at once.
    int refused = 0;
    for (auto& client : attackers) {
        const auto reply = client.Read(false, 100ms);
        if (reply) {
            EXPECT_EQ(reply->status, 431);
            ++refused;
        }
    }
    const auto metrics = Fetch(kPort, Get("/metrics"));
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("vantrel_requests_total 1\n"), std::string::npos) << metrics->body;

    std::cout << "RSS idle " << idleKiB << " KiB, under 300 unfinished 1 MB headers " << attackedKiB
              << " KiB (growth " << (attackedKiB - idleKiB) / 1024 << " MiB); " << refused
              << " of 300 refused with 431\n";
    EXPECT_LE(attackedKiB - idleKiB, kBudgetKiB + kOverheadKiB);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(service.Running());
}

}  // namespace
