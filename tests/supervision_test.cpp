// Readiness for systemd (NOTIFY_SOCKET) and the stop signals, also as PID 1
// of a PID namespace: the functions, then the real binary on port 8085.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/supervision.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using testing_support::TestClient;

constexpr std::uint16_t kPort = 8085;

// A datagram socket bound where NOTIFY_SOCKET points, as systemd's is.
class NotifySocket {
public:
    /// `name` is a path or "@name" (abstract namespace).
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (name_[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (name_[0] == '/') ::unlink(name_.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() {
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    bool Bound() const { return bound_; }
    const std::string& Name() const { return name_; }

    /// The next message, or "" when none comes within `timeout`.
    std::string Receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
        char buffer[512];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string uniqueName(const char* prefix) {
    return std::string(prefix) + "vantrel-notify-" + std::to_string(::getpid());
}

TEST(NotifyReady, WithoutNotifySocketSendsNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::NotifyReady());
    ::setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(platform::NotifyReady());
    ::unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyReady, SendsReadyToAPathSocket) {
    NotifySocket socket(uniqueName(::testing::TempDir().c_str()));
    ASSERT_TRUE(socket.Bound()) << socket.Name() << ": " << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", socket.Name().c_str(), 1);
    EXPECT_TRUE(platform::NotifyReady());
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(socket.Receive(2s), "READY=1");
}

TEST(NotifyReady, SendsReadyToAnAbstractSocket) {
    NotifySocket socket(uniqueName("@"));
    ASSERT_TRUE(socket.Bound()) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", socket.Name().c_str(), 1);
    EXPECT_TRUE(platform::NotifyReady());
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(socket.Receive(2s), "READY=1");
}

TEST(NotifyReady, NoListenerIsAFailureNotACrash) {
    ::setenv("NOTIFY_SOCKET", uniqueName("@nobody-").c_str(), 1);
    EXPECT_FALSE(platform::NotifyReady());
    ::setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_FALSE(platform::NotifyReady());
    ::unsetenv("NOTIFY_SOCKET");
}

// The binary as a child: directly, or as PID 1 of a new PID namespace (a
// child that makes the namespace runs it and passes its exit status on).
class Binary {
public:
    enum class As { Child, Pid1 };
    Binary(As as, const std::string& notifySocket = "") {
        int pidPipe[2];
        if (::pipe2(pidPipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pidPipe[0]);
            if (!notifySocket.empty())
                ::setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
            else
                ::unsetenv("NOTIFY_SOCKET");
            if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
            if (as == As::Pid1) {
                if (::unshare(CLONE_NEWPID) != 0) ::_exit(120);
                const pid_t init = ::fork();
                if (init < 0) ::_exit(121);
                if (init == 0) {
                    ::execl(VANTREL_BINARY, VANTREL_BINARY, static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                (void)!::write(pidPipe[1], &init, sizeof init);
                int status = 0;
                while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
                }
                // A signal cannot end PID 1 by default: say so with 122.
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 122);
            }
            const pid_t self = ::getpid();
            (void)!::write(pidPipe[1], &self, sizeof self);
            ::execl(VANTREL_BINARY, VANTREL_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pidPipe[1]);
        pollfd p{pidPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0 &&
            ::read(pidPipe[0], &service_, sizeof service_) != sizeof service_)
            service_ = -1;
        ::close(pidPipe[0]);
    }
    ~Binary() {
        if (pid_ > 0 && !exited_) {
            if (service_ > 0) ::kill(service_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    /// The service's process id in this namespace.
    pid_t Service() const { return service_; }

    /// Waits, bounded, until the port takes connections.
    bool WaitListening(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            if (TestClient(kPort).Connected()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    /// The wait status, or nothing while the process still runs after `timeout`.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited_) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    pid_t service_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

// Waits, bounded, for another program to let go of the port.
bool portFree() {
    for (int i = 0; i < 300; ++i) {
        if (!TestClient(kPort).Connected()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(BinaryReadiness, TellsReadyOnceThePortIsBound) {
    ASSERT_TRUE(portFree());
    NotifySocket socket(uniqueName("@binary-"));
    ASSERT_TRUE(socket.Bound());
    Binary binary(Binary::As::Child, socket.Name());
    EXPECT_EQ(socket.Receive(10s), "READY=1");
    // Ready means bound: the port takes a connection right away.
    EXPECT_TRUE(TestClient(kPort).Connected());
    EXPECT_EQ(socket.Receive(200ms), "") << "a second message";

    // A second instance cannot listen: it exits 1 and never tells ready.
    NotifySocket second(uniqueName("@second-"));
    ASSERT_TRUE(second.Bound());
    Binary failing(Binary::As::Child, second.Name());
    const auto status = failing.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(second.Receive(100ms), "");
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheProcessByTheSignal) {
    ASSERT_TRUE(portFree());
    Binary binary(Binary::As::Child);
    ASSERT_TRUE(binary.WaitListening(10s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(binary.Service(), GetParam()), 0);
    // Generous: an ignored signal never ends it.
    const auto status = binary.WaitExit(5s);
    ASSERT_TRUE(status) << "still running 5 s after " << strsignal(GetParam());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << *status;
    std::printf("%s ended the process in %lld ms\n", strsignal(GetParam()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
}

TEST_P(StopSignal, EndsPid1OfAPidNamespaceWith128PlusTheSignal) {
    ASSERT_TRUE(portFree());
    Binary binary(Binary::As::Pid1);
    if (binary.Service() <= 0) {
        const auto status = binary.WaitExit(5s);
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 120) {
            GTEST_SKIP() << "this process may not make a PID namespace (unshare(CLONE_NEWPID) "
                            "needs CAP_SYS_ADMIN)";
        }
        FAIL() << "the binary did not start as PID 1";
    }
    ASSERT_TRUE(binary.WaitListening(10s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(binary.Service(), GetParam()), 0);
    // Generous: by default PID 1 ignores the signal and never ends.
    const auto status = binary.WaitExit(5s);
    ASSERT_TRUE(status) << "PID 1 still running 5 s after " << strsignal(GetParam());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + GetParam()) << *status;
    std::printf("as PID 1, %s ended the process in %lld ms\n", strsignal(GetParam()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
}

INSTANTIATE_TEST_SUITE_P(InterruptTerminateHangUp, StopSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
