// Readiness for systemd (NOTIFY_SOCKET), the socket it passes (LISTEN_FDS)
// and the stop signals, also as PID 1 of a PID namespace: the functions,
// then the real binary on port 8085 of a loopback of the test's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/supervision.h"
#include "support/network_namespace.h"
#include "support/test_client.h"

namespace {
using namespace std::chrono_literals;
using testing_support::TestClient;

constexpr std::uint16_t kPort = 8085;

// Every test of the binary holds port 8085: on a loopback of this process's
// own where the system allows one, so that no other copy on the machine
// holds it meanwhile.
class OwnLoopback : public ::testing::Environment {
public:
    void SetUp() override { testing_support::EnterOwnNetworkNamespace(); }
};
[[maybe_unused]] const auto* const ownLoopback =
    ::testing::AddGlobalTestEnvironment(new OwnLoopback);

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

// How the binary is started, beside its place in the PID namespaces.
struct Launch {
    std::string notifySocket{};
    /// Where its standard output goes; /dev/null when -1.
    int stdoutFd = -1;
    /// Started with SIGQUIT ignored, as a shell starts a background job.
    bool quitIgnored = false;
    /// Sets LISTEN_FDS and LISTEN_PID, as systemd does for a socket unit's
    /// service, with `passedFd` as descriptor 3 (none when -1).
    bool passes = false;
    int passedFd = -1;
    const char* listenFds = "1";
    /// LISTEN_PID names another process.
    bool listenPidOfAnother = false;
};

// The binary as a child: directly, or as PID 1 of a new PID namespace (a
// child that makes the namespace runs it and passes its exit status on).
class Binary {
public:
    enum class As { Child, Pid1 };
    explicit Binary(As as, const Launch& launch = {}) : stdoutFd_(launch.stdoutFd) {
        int pidPipe[2];
        if (::pipe2(pidPipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pidPipe[0]);
            if (!launch.notifySocket.empty())
                ::setenv("NOTIFY_SOCKET", launch.notifySocket.c_str(), 1);
            else
                ::unsetenv("NOTIFY_SOCKET");
            if (stdoutFd_ >= 0) {
                ::dup2(stdoutFd_, STDOUT_FILENO);
            } else if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
                ::dup2(null, STDOUT_FILENO);
            }
            if (launch.quitIgnored) ::signal(SIGQUIT, SIG_IGN);
            // SIGQUIT's own action dumps core: not into the build directory.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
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
            if (launch.passes) {
                // Last, since descriptor 3 may be one of ours. dup2 clears
                // close-on-exec; the process's own id is known only here,
                // as systemd sets it in the child it starts.
                if (launch.passedFd == 3) {
                    ::fcntl(3, F_SETFD, 0);
                } else if (launch.passedFd >= 0) {
                    ::dup2(launch.passedFd, 3);
                } else {
                    ::close(3);
                }
                ::setenv("LISTEN_FDS", launch.listenFds, 1);
                const pid_t named = launch.listenPidOfAnother ? self + 1 : self;
                ::setenv("LISTEN_PID", std::to_string(named).c_str(), 1);
            }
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

    /// Waits, bounded, until the port takes connections on `host`.
    bool WaitListening(std::chrono::milliseconds timeout, std::uint16_t port = kPort,
                       const char* host = "127.0.0.1") {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            if (TestClient(port, host).Connected()) return true;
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
    int stdoutFd_ = -1;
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

long long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
}

// Sends `sig`, which must end the binary by the signal within a generous
// bound (an ignored signal never ends it), and prints how long it took.
void expectEndedBy(Binary& binary, int sig, const char* when = "") {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(binary.Service(), sig), 0);
    const auto status = binary.WaitExit(5s);
    ASSERT_TRUE(status) << "still running 5 s after " << strsignal(sig);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    std::printf("%s%s ended the process in %lld ms\n", when, strsignal(sig), msSince(sent));
}

TEST(BinaryReadiness, TellsReadyOnceThePortIsBound) {
    ASSERT_TRUE(portFree());
    NotifySocket socket(uniqueName("@binary-"));
    ASSERT_TRUE(socket.Bound());
    Binary binary(Binary::As::Child, {.notifySocket = socket.Name()});
    EXPECT_EQ(socket.Receive(10s), "READY=1");
    // Ready means bound: the port takes a connection right away.
    EXPECT_TRUE(TestClient(kPort).Connected());
    EXPECT_EQ(socket.Receive(200ms), "") << "a second message";

    // A second instance cannot listen: it exits 1 and never tells ready.
    NotifySocket second(uniqueName("@second-"));
    ASSERT_TRUE(second.Bound());
    Binary failing(Binary::As::Child, {.notifySocket = second.Name()});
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
    expectEndedBy(binary, GetParam());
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

TEST(PassedListeningSocket, TakesNoneThatIsNotForThisProcess) {
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    platform::PassedSocket passed = platform::PassedListeningSocket();
    EXPECT_EQ(passed.fd, -1);
    EXPECT_FALSE(passed.refusal) << passed.refusal.message();
    // Unset either way: a child must not take them for its own.
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    passed = platform::PassedListeningSocket();
    EXPECT_EQ(passed.fd, -1) << "no LISTEN_FDS";
    EXPECT_FALSE(passed.refusal) << "no LISTEN_FDS";
}

// What a supervisor may hand over as descriptor 3, made in this process.
struct Descriptor {
    int fd = -1;
    // A pipe's other end, which must stay open while the binary runs.
    int other = -1;
    std::uint16_t port = 0;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
        if (other >= 0) ::close(other);
    }
};

// A TCP socket bound to the loopback of `family` on a free port, listening
// or not.
void tcpSocket(Descriptor& d, int family, bool listening) {
    d.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    if (::bind(d.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    if (listening && ::listen(d.fd, SOMAXCONN) != 0) return;
    ::getsockname(d.fd, reinterpret_cast<sockaddr*>(&address), &length);
    d.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

void udpSocket(Descriptor& d) {
    d.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(d.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void unixListener(Descriptor& d) {
    d.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = uniqueName("@passed-");
    std::memcpy(address.sun_path, name.data(), name.size());
    address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(d.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ::listen(d.fd, SOMAXCONN);
    }
}

void regularFile(Descriptor& d) {
    const std::string path = ::testing::TempDir() + uniqueName("passed-file-");
    d.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::unlink(path.c_str());
}

void pipeEnd(Descriptor& d) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    d.fd = ends[0];
    d.other = ends[1];
}

// Standard output of a child, read until `want` bytes or its end, bounded.
std::string readOutput(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

constexpr std::string_view kStartText = "The server on 0.0.0.0:8085...\n";
constexpr std::string_view kRefusal =
    "The server have some problem,detail: listen tcp 0.0.0.0:8085: descriptor 3 from the "
    "service manager is not a listening TCP socket";

// A socket passed by a supervisor is served, or refused with the failure
// text and status 1; it is never replaced in silence by a port the binary
// binds itself, which would leave the supervisor's socket unanswered.
TEST(BinaryPassedSocket, IsServedOrRefusedNeverReplacedByItsOwnBind) {
    enum class Outcome { Refused, ServesThePassed, BindsItsOwn };
    struct Row {
        const char* what;
        void (*make)(Descriptor&);
        Outcome outcome;
        // Where the binary is asked for /Hello.
        const char* host = "127.0.0.1";
        const char* listenFds = "1";
        bool listenPidOfAnother = false;
    };
    const Row rows[] = {
        {"descriptor 3 absent", [](Descriptor&) {}, Outcome::Refused},
        {"a regular file", regularFile, Outcome::Refused},
        {"a pipe", pipeEnd, Outcome::Refused},
        {"a UDP socket", udpSocket, Outcome::Refused},
        {"a Unix stream listener", unixListener, Outcome::Refused},
        {"a TCP socket bound, not listening", [](Descriptor& d) { tcpSocket(d, AF_INET, false); },
         Outcome::Refused},
        {"an IPv4 TCP listener", [](Descriptor& d) { tcpSocket(d, AF_INET, true); },
         Outcome::ServesThePassed},
        {"an IPv6 TCP listener", [](Descriptor& d) { tcpSocket(d, AF_INET6, true); },
         Outcome::ServesThePassed, "::1"},
        {"an IPv4 TCP listener, LISTEN_PID of another process",
         [](Descriptor& d) { tcpSocket(d, AF_INET, true); }, Outcome::BindsItsOwn, "127.0.0.1", "1",
         true},
        {"a regular file, LISTEN_FDS=0", regularFile, Outcome::BindsItsOwn, "127.0.0.1", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(portFree());
        Descriptor passed;
        row.make(passed);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Binary binary(Binary::As::Child, {.stdoutFd = out[1],
                                          .passes = true,
                                          .passedFd = passed.fd,
                                          .listenFds = row.listenFds,
                                          .listenPidOfAnother = row.listenPidOfAnother});
        ::close(out[1]);
        std::string printed;
        std::optional<int> status;
        if (row.outcome == Outcome::Refused) {
            status = binary.WaitExit(10s);
            printed = readOutput(out[0], std::string::npos, 1s);
        } else {
            const std::uint16_t port =
                row.outcome == Outcome::ServesThePassed ? passed.port : kPort;
            ASSERT_TRUE(binary.WaitListening(10s, port, row.host)) << "port " << port;
            TestClient client(port, row.host);
            ASSERT_TRUE(client.Send(testing_support::Get("/Hello")));
            auto reply = client.Read();
            ASSERT_TRUE(reply) << "not served on port " << port;
            EXPECT_EQ(reply->status, 500);
            if (row.outcome == Outcome::ServesThePassed) {
                EXPECT_FALSE(TestClient(kPort).Connected()) << "bound port 8085 as well";
            }
            printed = readOutput(out[0], kStartText.size(), 2s);
            ASSERT_EQ(::kill(binary.Service(), SIGTERM), 0);
            status = binary.WaitExit(5s);
        }
        ::close(out[0]);
        if (!status) {
            ADD_FAILURE() << "still running, having printed " << ::testing::PrintToString(printed);
            continue;
        }
        if (row.outcome == Outcome::Refused) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            EXPECT_EQ(printed, std::string(kStartText) + std::string(kRefusal));
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
            EXPECT_EQ(printed, kStartText);
        }
        std::printf("%s: exit %s %d, printed %s\n", row.what,
                    WIFEXITED(*status) ? "status" : "by signal",
                    WIFEXITED(*status) ? WEXITSTATUS(*status) : WTERMSIG(*status),
                    ::testing::PrintToString(printed).c_str());
    }
}

// The graceful stop of the real binary (SIGQUIT).
class GracefulStop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(portFree()); }
};

constexpr std::string_view kHelloBody = R"({"error":"The html have some problem"})";

// A request whose header is still arriving holds the drain open, so that
// what the process does meanwhile can be seen.
constexpr std::string_view kHeaderBegun = "GET /Hello HTTP/1.1\r\nHo";
constexpr std::string_view kHeaderRest = "st: x\r\n\r\n";

TEST_F(GracefulStop, AnswersWhatArrivedWithConnectionCloseClosesIdleAndRefusesNew) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Binary binary(Binary::As::Child, {.stdoutFd = out[1]});
    ::close(out[1]);
    ASSERT_TRUE(binary.WaitListening(10s));

    TestClient idle(kPort);
    ASSERT_TRUE(idle.Send(testing_support::Get("/metrics")));
    ASSERT_TRUE(idle.Read());
    TestClient begun(kPort);
    ASSERT_TRUE(begun.Send(kHeaderBegun));
    TestClient inPause(kPort);
    ASSERT_TRUE(inPause.Send(testing_support::Get("/Hello")));
    // Within its 50 ms pause, or not yet read: either way it has arrived.
    std::this_thread::sleep_for(10ms);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(binary.Service(), SIGQUIT), 0);

    auto reply = inPause.Read(false, 5s);
    ASSERT_TRUE(reply) << "the request in its pause was not answered";
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->body, kHelloBody);
    EXPECT_TRUE(inPause.ClosedWithin(2s)) << "the connection stayed open after its answer";
    EXPECT_TRUE(idle.ClosedWithin(2s)) << "the idle connection stayed open";

    // The begun request keeps the process draining: new connections are
    // refused meanwhile.
    EXPECT_FALSE(binary.WaitExit(0ms)) << "ended before the begun request was answered";
    EXPECT_FALSE(TestClient(kPort).Connected()) << "a new connection was taken while draining";
    ASSERT_TRUE(begun.Send(kHeaderRest));
    reply = begun.Read(false, 5s);
    ASSERT_TRUE(reply) << "the request begun before the stop was not answered";
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->body, kHelloBody);

    const auto status = binary.WaitExit(5s);
    ASSERT_TRUE(status) << "still running 5 s after its last connection was answered";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::printf("SIGQUIT: drained and ended with status 0 in %lld ms\n", msSince(sent));

    std::string written;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    EXPECT_EQ(written, "The server on 0.0.0.0:8085...\n") << "standard output";
}

// Also when started with SIGQUIT ignored: only an operator sends it to a
// job in the background.
TEST_F(GracefulStop, EndsAtOnceWithoutConnections) {
    for (const bool quitIgnored : {false, true}) {
        Binary binary(Binary::As::Child, {.quitIgnored = quitIgnored});
        ASSERT_TRUE(binary.WaitListening(10s));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(binary.Service(), SIGQUIT), 0);
        const auto status = binary.WaitExit(5s);
        ASSERT_TRUE(status) << "started with SIGQUIT ignored: " << quitIgnored;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        std::printf("SIGQUIT without connections%s: ended in %lld ms\n",
                    quitIgnored ? ", started with it ignored" : "", msSince(sent));
        ASSERT_TRUE(portFree());
    }
}

// A second SIGQUIT, or any of the signals that end the process at once,
// ends a drain at once, by the signal.
class SignalWhileDraining : public GracefulStop, public ::testing::WithParamInterface<int> {};

TEST_P(SignalWhileDraining, EndsTheProcessAtOnceByTheSignal) {
    Binary binary(Binary::As::Child);
    ASSERT_TRUE(binary.WaitListening(10s));
    TestClient begun(kPort);
    ASSERT_TRUE(begun.Send(kHeaderBegun));
    ASSERT_EQ(::kill(binary.Service(), SIGQUIT), 0);
    // Draining: the listener is closed, the begun request still awaited.
    for (int i = 0; i < 200 && TestClient(kPort).Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(TestClient(kPort).Connected()) << "the listener is still open 2 s after SIGQUIT";
    ASSERT_FALSE(binary.WaitExit(0ms)) << "ended with a request still arriving";

    expectEndedBy(binary, GetParam(), "draining, ");
    EXPECT_FALSE(begun.Read(false, 1s)) << "the begun request was answered";
}

INSTANTIATE_TEST_SUITE_P(QuitInterruptTerminateHangUp, SignalWhileDraining,
                         ::testing::Values(SIGQUIT, SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(GracefulStop, AsPid1EndsWithStatus0AndASecondSigquitWith131) {
    for (const bool second : {false, true}) {
        Binary binary(Binary::As::Pid1);
        if (binary.Service() <= 0) {
            const auto status = binary.WaitExit(5s);
            if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 120) {
                GTEST_SKIP() << "this process may not make a PID namespace";
            }
            FAIL() << "the binary did not start as PID 1";
        }
        ASSERT_TRUE(binary.WaitListening(10s));
        TestClient begun(kPort);
        ASSERT_TRUE(begun.Send(kHeaderBegun));
        ASSERT_EQ(::kill(binary.Service(), SIGQUIT), 0);
        if (second) {
            std::this_thread::sleep_for(200ms);
            ASSERT_EQ(::kill(binary.Service(), SIGQUIT), 0);
        } else {
            ASSERT_TRUE(begun.Send(kHeaderRest));
            EXPECT_TRUE(begun.Read(false, 5s));
        }
        const auto status = binary.WaitExit(5s);
        ASSERT_TRUE(status) << "PID 1 still running 5 s after SIGQUIT, second: " << second;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (second ? 128 + SIGQUIT : 0))
            << *status << ", second: " << second;
        ASSERT_TRUE(portFree());
    }
}

// The socket systemd's socket unit holds, passed to the binary: it serves
// it, and a connection made while it drains waits in the socket's queue,
// which the next process takes over, as across "systemctl restart".
TEST_F(GracefulStop, ConnectionsMadeWhileDrainingWaitInAPassedSocketForTheNextProcess) {
    const int held = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // Closed also when a check fails, so that the port is free for the next test.
    const std::unique_ptr<const int, void (*)(const int*)> closeHeld(&held,
                                                                     [](const int* fd) { ::close(*fd); });
    const int on = 1;
    const int off = 0;
    ASSERT_EQ(::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kPort);
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(held, SOMAXCONN), 0);

    std::optional<TestClient> waiting;
    {
        Binary first(Binary::As::Child, {.passes = true, .passedFd = held});
        ASSERT_TRUE(first.WaitListening(10s));
        auto reply = testing_support::Fetch(kPort, testing_support::Get("/Hello"));
        ASSERT_TRUE(reply) << "the passed socket is not served";
        EXPECT_EQ(reply->status, 500);
        TestClient begun(kPort);
        ASSERT_TRUE(begun.Send(kHeaderBegun));
        ASSERT_EQ(::kill(first.Service(), SIGQUIT), 0);
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(first.WaitExit(0ms)) << "ended with a request still arriving";
        // Not refused, and not taken by the draining process.
        waiting.emplace(kPort, "::1");
        ASSERT_TRUE(waiting->Connected());
        ASSERT_TRUE(waiting->Send(testing_support::Get("/Hello")));
        ASSERT_TRUE(begun.Send(kHeaderRest));
        EXPECT_TRUE(begun.Read(false, 5s));
        const auto status = first.WaitExit(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    EXPECT_FALSE(waiting->Read(false, 200ms)) << "answered by the draining process";
    Binary next(Binary::As::Child, {.passes = true, .passedFd = held});
    auto reply = waiting->Read(false, 10s);
    ASSERT_TRUE(reply) << "the connection made while draining was not answered by the next process";
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, kHelloBody);
}

}  // namespace
