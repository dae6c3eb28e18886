// Readiness for systemd (NOTIFY_SOCKET) and the stop signals' handlers.
#include "platform/process/supervision.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {
namespace {

// As PID 1 the default disposition would not end the process, so the
// handler ends it the way a shell reports a process ended by a signal.
extern "C" void exitOnSignal(int sig) { ::_exit(128 + sig); }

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

}  // namespace platform
