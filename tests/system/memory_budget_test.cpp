// The real binary under clients that each make it hold memory in a way that
// no one request's limit stops: thousands of unfinished headers just under
// 64 KiB, hundreds of 1 MB unclean targets whose echoing redirects are never
// read, or hundreds of 1 MB targets without a route each followed by the
// start of a next request. Its resident set must stay within the request
// budget (128 MiB) plus 1 KiB per open connection and 32 MiB of slack, any
// reply to an attacker must be the expected one (some of them refusals once
// more than the budget is asked for), an ordinary /Hello meanwhile is served
// and counted exactly, and once the attackers have gone the memory goes back
// to the system.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/network_namespace.h"
#include "support/receive_queues.h"
#include "support/service_process.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kPort = testing_support::kServicePort;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServiceProcess;

constexpr long kBudgetKiB = 128 * 1024;
constexpr long kPerConnectionKiB = 1;
constexpr long kSlackKiB = 32 * 1024;
// Descriptors this process and the service keep beside the attackers'.
constexpr long kOtherDescriptors = 100;
// Long enough for the service to have written what replies it will.
constexpr auto kHold = 2s;
// Generous: the service reads every attacker's bytes, 300 MB at the most,
// well within this.
constexpr auto kReadBound = 10s;
// Generous: freed memory may go back to the system in steps.
constexpr auto kReturnBound = 15s;

struct Attack {
    const char* name;
    int clients;
    std::string payload;
    // What the service may answer an attacker with, and the refusals among
    // them, which some must get once they ask for more than the budget.
    std::set<int> replies;
    std::set<int> refusals;
};

// Where a payload's first request head ends, before its final empty line;
// its whole length when it has none. Every attacker sends its payload up
// to there, and the service reads all of it, before any sends the rest:
// the service then holds all of their requests at once.
std::size_t cutOf(std::string_view payload) {
    const auto at = payload.find("\r\n\r\n");
    return at == std::string_view::npos ? payload.size() : at + 2;
}

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

// A connection that sends its payload whole and reads nothing, so that any
// reply waits in its socket.
class Attacker {
public:
    Attacker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A service that stops reading without closing must not stall the test.
        const timeval timeout{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Attacker() {
        if (fd_ >= 0) ::close(fd_);
    }
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // False when the service ended the connection first (a refusal may),
    // in this call or an earlier one.
    bool Send(std::string_view bytes) {
        while (!failed_ && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            failed_ = n <= 0;
            if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return !failed_;
    }

    // The status of the reply waiting in the socket, without reading it;
    // 0 when none has come.
    int WaitingStatus() const {
        char head[12];
        const ssize_t n = ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n != sizeof head || std::string_view(head, 7) != "HTTP/1.") return 0;
        return std::atoi(std::string(head + 9, 3).c_str());
    }

private:
    int fd_ = -1;
    bool failed_ = false;
};

// The highest resident set of the service while it runs.
class PeakSampler {
public:
    explicit PeakSampler(const ServiceProcess& service)
        : thread_([this, &service](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  peak_ = std::max(peak_.load(), service.ResidentKiB());
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    long Stop() {
        thread_.request_stop();
        thread_.join();
        return peak_;
    }

private:
    std::atomic<long> peak_{0};
    std::jthread thread_;
};

class MemoryBudget : public testing::TestWithParam<Attack> {};

TEST_P(MemoryBudget, StaysWithinTheBudgetServesOthersAndGivesMemoryBack) {
    const Attack& attack = GetParam();
    const bool ownNetwork = testing_support::EnterOwnNetworkNamespace();
    std::string why;
    const auto running = testing_support::StartSettledService({}, why);
    ASSERT_TRUE(running) << why;
    ServiceProcess& service = *running;
    // Both processes hold one descriptor per attacker: size down where the
    // hard limit is low.
    const long descriptors = static_cast<long>(testing_support::RaiseOpenFileLimit());
    const int clients =
        static_cast<int>(std::min<long>(attack.clients, descriptors - kOtherDescriptors));
    ASSERT_GT(clients, 0) << "open-file limit " << descriptors;

    const long idleKiB = service.ResidentKiB();
    PeakSampler sampler(service);
    std::vector<std::unique_ptr<Attacker>> attackers;
    attackers.reserve(static_cast<std::size_t>(clients));
    const std::string_view payload = attack.payload;
    const std::size_t cut = cutOf(payload);
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        attackers.push_back(std::make_unique<Attacker>());
        ASSERT_TRUE(attackers.back()->Connected()) << i;
        attackers.back()->Send(payload.substr(0, cut));
    }
    // Bounded: a service that stops reading is measured as it stands. A
    // payload without an end holds the service's memory as it is read.
    for (const auto since = Clock::now(); cut < payload.size() &&
                                          testing_support::UnreadBytes(kPort) > 0 &&
                                          Clock::now() - since < kReadBound;) {
        std::this_thread::sleep_for(20ms);
    }
    int sent = 0;
    for (const auto& attacker : attackers) sent += attacker->Send(payload.substr(cut));
    const auto sweep = Clock::now() - start;

    const auto hello = Fetch(kPort, Get("/Hello"));
    std::this_thread::sleep_until(start + sweep + kHold);
    const auto metrics = Fetch(kPort, Get("/metrics"));
    const long peakKiB = sampler.Stop();

    int refused = 0;
    int unexpected = 0;
    for (const auto& attacker : attackers) {
        const int status = attacker->WaitingStatus();
        if (status == 0) continue;
        refused += attack.refusals.count(status) > 0;
        if (attack.replies.count(status) == 0) {
            ADD_FAILURE() << "an attacker got " << status;
            if (++unexpected == 5) break;
        }
    }
    attackers.clear();
    long afterKiB = service.ResidentKiB();
    for (const auto left = Clock::now();
         afterKiB > idleKiB + kSlackKiB && Clock::now() - left < kReturnBound;) {
        std::this_thread::sleep_for(100ms);
        afterKiB = service.ResidentKiB();
    }

    const long boundKiB = kBudgetKiB + kPerConnectionKiB * (clients + 2) + kSlackKiB;
    if (clients < attack.clients) {
        std::cout << attack.name << ": " << attack.clients << " clients sized down to " << clients
                  << " by the open-file limit " << descriptors << "\n";
    }
    std::cout << attack.name << ": " << clients << " clients (" << sent
              << " payloads sent whole) in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(sweep).count()
              << " ms; RSS idle " << idleKiB << " KiB, peak " << peakKiB << " KiB (growth "
              << (peakKiB - idleKiB) / 1024 << " MiB, bound " << boundKiB / 1024 << " MiB), "
              << afterKiB << " KiB once they had gone; " << refused << " refused"
              << (ownNetwork ? "" : "; on the machine's loopback") << "\n";
    EXPECT_TRUE(hello) << "no answer to /Hello under the attack";
    if (hello) {
        EXPECT_EQ(hello->status, 500);
    }
    EXPECT_TRUE(metrics) << "no answer to /metrics under the attack";
    if (metrics) {
        EXPECT_NE(metrics->body.find("\nvantrel_requests_total 1\n"), std::string::npos)
            << metrics->body;
    }
    EXPECT_LE(peakKiB - idleKiB, boundKiB);
    if (static_cast<long>(attack.payload.size() / 1024) * clients > kBudgetKiB) {
        EXPECT_GT(refused, 0);
    }
    EXPECT_LE(afterKiB - idleKiB, kSlackKiB);
    EXPECT_TRUE(service.Running()) << service.Stderr();
}

const std::string kMegabyte(1'000'000 - 2, 'a');
const std::string kSixtyKiB(60 * 1024 - 2, 'a');
const std::string kEnd = " HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kHelloHead = "GET /Hello HTTP/1.1\r\nHost: a\r\n";

// name, clients, payload, the replies allowed and the refusals among them.
const std::vector<Attack> kAttacks = {
    // Each field line stays under 64 KiB, the largest header that any one
    // request is always allowed; the service ends them after 5 s.
    {"UnfinishedHeaders", 4000, kHelloHead + "X-Fill: " + kSixtyKiB, {431}, {431}},
    // Each is answered by a redirect whose Location echoes the target, or
    // refused (as too long, or as too large a header) once the budget is
    // spent.
    {"UncleanTargets", 300, "GET //" + kMegabyte + kEnd, {301, 414, 431}, {414, 431}},
    // Each is answered 404, then its connection waits for the rest of the
    // next request, holding whatever the long one left behind.
    {"NotFoundThenNextRequest",
     300,
     "GET /n" + kMegabyte + kEnd + kHelloHead,
     {404, 414, 431},
     {414, 431}},
};

INSTANTIATE_TEST_SUITE_P(Attacks, MemoryBudget, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
