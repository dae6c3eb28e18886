// The service built for another architecture and run by its emulator
// ($VANTREL_COMMAND, e.g. "qemu-aarch64-static build-static-arm64/image/vantrel")
// beside the build for this machine (VANTREL_BINARY): a client sees the same
// bytes, and the hostile requests get the platform's replies. Holds port 8085.
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_requests.h"
#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServiceOptions;
using testing_support::ServiceProcess;
using testing_support::TestClient;

constexpr std::uint16_t kPort = testing_support::kServicePort;

bool otherArchitectureNamed() { return std::getenv("VANTREL_COMMAND") != nullptr; }

// /metrics of a new service, /Hello, and /metrics again, Date's value masked;
// in the last one also the milliseconds that /Hello took, and the length
// that their digits change.
std::vector<std::string> firstReplies(const ServiceOptions& options) {
    ServiceProcess service(options);
    if (!service.WaitListening(20s)) {
        ADD_FAILURE() << "nothing listens on 8085: " << service.Stderr();
        return {};
    }
    std::vector<std::string> replies;
    for (const char* target : {"/metrics", "/Hello", "/metrics"}) {
        const auto reply = Fetch(kPort, Get(target));
        replies.push_back(reply ? reply->RawWithoutDate() : "no reply");
    }
    const std::regex measured(R"(Content-Length: \d+|vantrel_duration_total \d+)");
    replies.back() = std::regex_replace(replies.back(), measured, "<measured>");
    return replies;
}

TEST(OtherArchitecture, AnswersHelloAndMetricsWithTheBytesOfThisMachinesBuild) {
    if (!otherArchitectureNamed()) GTEST_SKIP() << "VANTREL_COMMAND is not set";
    ASSERT_TRUE(testing_support::PortFree()) << "another program holds port 8085";
    const auto expected = firstReplies({.command = VANTREL_BINARY});
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(firstReplies({}), expected);
}

TEST(OtherArchitecture, RefusesHostileRequestsAsThePlatformDoes) {
    if (!otherArchitectureNamed()) GTEST_SKIP() << "VANTREL_COMMAND is not set";
    ASSERT_TRUE(testing_support::PortFree()) << "another program holds port 8085";
    ServiceProcess service;
    ASSERT_TRUE(service.WaitListening(20s)) << "nothing listens on 8085: " << service.Stderr();
    const auto zero = Fetch(kPort, Get("/metrics"));
    ASSERT_TRUE(zero);
    const std::string served = zero->RawWithoutDate();
    for (const auto& row : testing_support::HostileRequests("/metrics", "/Hello", served)) {
        TestClient client(kPort);
        // A request the service refuses is followed by one it must not read.
        client.Send(row.request + Get("/metrics"));
        const auto reply = client.Read();
        ASSERT_TRUE(reply) << row.request;
        EXPECT_EQ(reply->RawWithoutDate(), row.reply) << row.request;
        if (row.closes) {
            EXPECT_TRUE(client.ClosedWithin(3s)) << row.request;
        } else {
            const auto next = client.Read();
            ASSERT_TRUE(next) << row.request;
            EXPECT_EQ(next->RawWithoutDate(), served) << row.request;
        }
    }
    // Nothing was counted.
    const auto after = Fetch(kPort, Get("/metrics"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->RawWithoutDate(), served);
}

}  // namespace
