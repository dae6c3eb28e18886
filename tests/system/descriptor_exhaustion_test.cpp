// The real binary under a low open-file limit, flooded with connections
// that stay open: it keeps running, notes each failed accept with a pause
// that doubles from 5 ms to 1 s, and serves again once the flood is gone.
#include <chrono>
#include <iostream>
#include <optional>
#include <regex>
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

TEST(DescriptorExhaustion, RetriesAcceptWithDoublingPausesAndServesAfterTheFlood) {
    std::string why;
    const auto running = testing_support::StartSettledService({.maxOpenFiles = 64}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    const int idleDescriptors = service.SettledDescriptors();

    // More connections than the service has descriptors left; the kernel
    // queues the rest in the listen backlog.
    std::vector<TestClient> flood;
    for (int i = 0; i < 120; ++i) {
        flood.emplace_back(kPort);
        ASSERT_TRUE(flood.back().Connected()) << i;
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

}  // namespace
