// The real binary on its real port, 8085: what an operator and a client see.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::HttpReply;
using testing_support::ServiceProcess;
using testing_support::TestClient;

constexpr std::uint16_t kPort = testing_support::kServicePort;
constexpr const char* kStartText = "The server on 0.0.0.0:8085...\n";

// One request on a new connection; a reply that does not come is a
// failure of the test, not an empty value to dereference.
HttpReply fetch(std::string_view request, bool headRequest = false) {
    // headRequest tells the reader that no body follows, whatever Content-Length says.
    auto reply = Fetch(kPort, request, headRequest);
    EXPECT_TRUE(reply) << "no reply to " << request;
    return reply.value_or(HttpReply{});
}

struct Counters {
    unsigned long long requests = 0, errors = 0, durationMs = 0;
};

// Reads the three totals in the order the page prints them. In the pattern [^]* crosses line ends,
// which a dot would not, and the closing \n$ requires the duration line to be the last.
Counters scrape() {
    const HttpReply reply = fetch(Get("/metrics"));
    Counters c;
    std::smatch m;
    const std::regex line(
        R"(vantrel_requests_total (\d+)\n[^]*vantrel_errors_total (\d+)\n[^]*vantrel_duration_total (\d+)\n$)");
    EXPECT_TRUE(std::regex_search(reply.body, m, line)) << reply.body;
    // A full match has four parts, the whole and three groups. Without one the counters stay 0 and
    // the expectation above has already failed the test.
    if (m.size() == 4) c = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    return c;
}

TEST(Binary, ServesHelloAndCountsItThenASecondInstanceFailsWithStatus1) {
    // Checked first, because a foreign server on the port would otherwise answer the requests
    // meant for this binary.
    ASSERT_TRUE(testing_support::PortFree()) << "another program holds port 8085";
    ServiceProcess service;
    ASSERT_EQ(service.ReadOutput(std::strlen(kStartText), 5s), kStartText);
    // The start text comes before listening: wait for the port.
    ASSERT_TRUE(service.WaitListening(5s)) << "nothing listens on 8085: " << service.Stderr();

    const Counters before = scrape();
    EXPECT_EQ(before.requests, 0u);
    EXPECT_EQ(before.errors, 0u);
    EXPECT_EQ(before.durationMs, 0u);

    const auto start = std::chrono::steady_clock::now();
    auto hello = Fetch(kPort, Get("/Hello"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(hello);
    EXPECT_GE(took, 50ms);
    // Compared as raw bytes, so header order and spelling count too; only the date varies and is
    // masked. The 38 is the length of the JSON body.
    EXPECT_EQ(hello->RawWithoutDate(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
              "Date: <date>\r\nContent-Length: 38\r\n\r\n"
              "{\"error\":\"The html have some problem\"}");
    EXPECT_TRUE(std::regex_match(
        hello->Header("Date"),
        std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));

    // Routed forms that count, and ones that do not.
    EXPECT_EQ(fetch(Get("/%48ello?x=1", "POST")).status, 500);
    EXPECT_EQ(fetch(Get("/Hello", "HEAD"), true).Header("Content-Length"), "38");
    EXPECT_EQ(fetch(Get("/hello")).status, 404);
    EXPECT_EQ(fetch(Get("/Hello/")).status, 404);
    EXPECT_EQ(fetch(Get("//Hello?x=1")).Header("Location"), "/Hello?x=1");

    const Counters after = scrape();
    // The three are the GET, the POST whose %48 decodes to H, and the HEAD. The two 404s, the
    // redirect and the earlier scrape add nothing.
    EXPECT_EQ(after.requests, 3u);
    EXPECT_EQ(after.errors, 3u);
    // Three requests of at least 50 ms each make 150. The upper bound would catch a total kept in
    // a finer unit: in microseconds it would be at least 150000.
    EXPECT_GE(after.durationMs, 150u);
    EXPECT_LT(after.durationMs, 3000u);

    // Both address families reach the one dual-stack listener.
    TestClient v6(kPort, "::1");
    // Skipped where the machine has no IPv6 loopback to connect to.
    if (v6.Connected()) {
        v6.Send(Get("/metrics"));
        auto reply = v6.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }

    // Started while the first instance still holds the port, which is what makes its bind fail.
    ServiceProcess second;
    const std::string failure = std::string(kStartText) +
                                "The server have some problem,detail: listen tcp 0.0.0.0:8085: "
                                "bind: Address already in use";
    EXPECT_EQ(second.WaitExit(5s), 1);
    // Asks for one byte more than expected, so that a trailing line feed would be read and break
    // the equality.
    EXPECT_EQ(second.ReadOutput(failure.size() + 1, 2s), failure)
        << "no line feed after the failure text";
    EXPECT_TRUE(service.Running());
}

}  // namespace

namespace {

TEST(Binary, StartTextIntoAPipeWithoutReaderEndsTheProcessBySigpipe) {
    ServiceProcess service({.stdoutReaderGone = true});
    // A death by signal is reported as 128 plus its number, 141 for SIGPIPE. Any other value would
    // mean that the process outlived the failed write or ended in another way.
    EXPECT_EQ(service.WaitExit(5s), 128 + SIGPIPE);
}

}  // namespace
