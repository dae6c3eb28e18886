// The real binary on its real port, 8085: what an operator and a client see.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::TestClient;

constexpr std::uint16_t kPort = 8085;
constexpr const char* kStartText = "The server on 0.0.0.0:8085...\n";

// The binary as a child process with its standard output on a pipe; killed
// by its process id when the test ends, whatever happened.
class Service {
public:
    /// With `readerGone`, standard output is a pipe whose read end is
    /// already closed.
    explicit Service(bool readerGone = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        if (readerGone) {
            ::close(fds[0]);
            fds[0] = -1;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            if (fds[0] >= 0) ::close(fds[0]);
            // Started with SIGPIPE ignored, as some supervisors do: a reader
            // that has gone must still end the process by that signal.
            if (readerGone) ::signal(SIGPIPE, SIG_IGN);
            ::close(fds[1]);
            ::execl(VANTREL_BINARY, VANTREL_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Service() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    /// Standard output gathered until `want` bytes or the pipe's end or `timeout`.
    std::string ReadOutput(std::size_t want, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }

    /// The exit status (128 + signal when a signal ended it), or -1 when the
    /// process is still running after `timeout`.
    int WaitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string output_;
};

struct Counters {
    unsigned long long requests = 0, errors = 0, durationMs = 0;
};

Counters scrape() {
    auto reply = Fetch(kPort, Get("/metrics"));
    EXPECT_TRUE(reply);
    Counters c;
    if (!reply) return c;
    std::smatch m;
    const std::regex line(R"(vantrel_requests_total (\d+)\n[^]*vantrel_errors_total (\d+)\n[^]*vantrel_duration_total (\d+)\n$)");
    EXPECT_TRUE(std::regex_search(reply->body, m, line)) << reply->body;
    if (m.size() == 4) c = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    return c;
}

// Waits, bounded, for another program to let go of the port.
bool portFree() {
    for (int i = 0; i < 300; ++i) {
        if (!TestClient(kPort).Connected()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(Binary, ServesHelloAndCountsItThenASecondInstanceFailsWithStatus1) {
    ASSERT_TRUE(portFree()) << "another program holds port 8085";
    Service service;
    ASSERT_EQ(service.ReadOutput(std::strlen(kStartText), 5s), kStartText);
    // The start text comes before listening: wait for the port.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = TestClient(kPort).Connected();
        if (!up) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << "nothing listens on 8085";
    ASSERT_TRUE(service.Running()) << "the service did not start: " << service.ReadOutput(512, 1s);

    const Counters before = scrape();
    EXPECT_EQ(before.requests, 0u);
    EXPECT_EQ(before.errors, 0u);
    EXPECT_EQ(before.durationMs, 0u);

    const auto start = std::chrono::steady_clock::now();
    auto hello = Fetch(kPort, Get("/Hello"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(hello);
    EXPECT_GE(took, 50ms);
    EXPECT_EQ(hello->RawWithoutDate(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
              "Date: <date>\r\nContent-Length: 38\r\n\r\n"
              "{\"error\":\"The html have some problem\"}");
    EXPECT_TRUE(std::regex_match(hello->Header("Date"),
                                 std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));

    // Routed forms that count, and ones that do not.
    EXPECT_EQ(Fetch(kPort, Get("/%48ello?x=1", "POST"))->status, 500);
    EXPECT_EQ(Fetch(kPort, Get("/Hello", "HEAD"), true)->Header("Content-Length"), "38");
    EXPECT_EQ(Fetch(kPort, Get("/hello"))->status, 404);
    EXPECT_EQ(Fetch(kPort, Get("/Hello/"))->status, 404);
    EXPECT_EQ(Fetch(kPort, Get("//Hello?x=1"))->Header("Location"), "/Hello?x=1");

    const Counters after = scrape();
    EXPECT_EQ(after.requests, 3u);
    EXPECT_EQ(after.errors, 3u);
    EXPECT_GE(after.durationMs, 150u);
    EXPECT_LT(after.durationMs, 3000u);

    // Both address families reach the one dual-stack listener.
    TestClient v6(kPort, "::1");
    if (v6.Connected()) {
        v6.Send(Get("/metrics"));
        auto reply = v6.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }

    Service second;
    const std::string failure =
        std::string(kStartText) + "The server have some problem,detail: listen tcp 0.0.0.0:8085: bind: Address already in use";
    EXPECT_EQ(second.WaitExit(5s), 1);
    EXPECT_EQ(second.ReadOutput(failure.size() + 1, 2s), failure) << "no line feed after the failure text";
    EXPECT_TRUE(service.Running());
}

}  // namespace

namespace {

TEST(Binary, StartTextIntoAPipeWithoutReaderEndsTheProcessBySigpipe) {
    Service service(/*readerGone=*/true);
    EXPECT_EQ(service.WaitExit(5s), 128 + SIGPIPE);
}

}  // namespace
