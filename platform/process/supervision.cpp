// Readiness for systemd (NOTIFY_SOCKET), the socket it passes (LISTEN_FDS),
// and the stop signals' handlers.
#include "platform/process/supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

// As PID 1 the default disposition would not end the process, so the
// handler ends it the way a shell reports a process ended by a signal.
extern "C" void exitOnSignal(int sig) { ::_exit(128 + sig); }

// Where the first SIGQUIT is told; what the second does.
int gracefulStopFd = -1;
struct sigaction secondQuit {};

extern "C" void askGracefulStop(int) {
    const int savedErrno = errno;
    // Whatever comes next ends the process at once.
    ::sigaction(SIGQUIT, &secondQuit, nullptr);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(gracefulStopFd, &one, sizeof one);
    errno = savedErrno;
}

// The first descriptor systemd passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// As sd_is_socket_inet(3) tells a listening TCP socket, of either family.
bool isListeningTcpSocket(int fd) {
    auto option = [fd](int name) {
        int value = 0;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
    };
    const int domain = option(SO_DOMAIN);
    return option(SO_TYPE) == SOCK_STREAM && (domain == AF_INET || domain == AF_INET6) &&
           option(SO_ACCEPTCONN) > 0;
}

class PassedSocketCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "passed socket"; }
    std::string message(int) const override {
        return "descriptor " + std::to_string(kFirstPassedFd) +
               " from the service manager is not a listening TCP socket";
    }
};

std::error_code notListeningTcp() {
    static const PassedSocketCategory category;
    return {1, category};
}

}  // namespace

bool NotifyReady() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return false;
    const std::string_view path(name);
    if (path[0] != '/' && path[0] != '@') return false;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // "@name" is "\0name" in the abstract namespace, whose names are not
    // terminated: the length says where it ends.
    if (path[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '/' && path.size() < sizeof address.sun_path) ++length;

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    constexpr std::string_view kReady = "READY=1";
    ssize_t sent;
    do {
        sent = ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(kReady.size());
}

void HonourStopSignals() {
    if (::getpid() != 1) return;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = exitOnSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

PassedSocket PassedListeningSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const bool forUs = pid != nullptr && fds != nullptr && std::atol(fds) >= 1 &&
                       std::string(pid) == std::to_string(::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!forUs) return {};
    const int flags = ::fcntl(kFirstPassedFd, F_GETFL);
    if (!isListeningTcpSocket(kFirstPassedFd) || flags < 0 ||
        ::fcntl(kFirstPassedFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC) != 0) {
        return {-1, notListeningTcp()};
    }
    return {kFirstPassedFd, {}};
}

int CatchGracefulStop() {
    if (gracefulStopFd < 0) gracefulStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gracefulStopFd < 0) return -1;
    // As PID 1 the default action would be dropped, as for the other stop
    // signals (HonourStopSignals).
    secondQuit = {};
    secondQuit.sa_handler = ::getpid() == 1 ? exitOnSignal : SIG_DFL;
    sigemptyset(&secondQuit.sa_mask);
    struct sigaction action {};
    action.sa_handler = askGracefulStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGQUIT, &action, nullptr);
    return gracefulStopFd;
}

}  // namespace platform
