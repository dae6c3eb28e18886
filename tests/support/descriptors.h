// This process's descriptors: its open-file limit, leaving none free, and
// finding a socket of its own by what it is bound to.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testing_support {

/// Lets this process open as many descriptors as its hard limit allows;
/// returns the soft limit now in force.
inline rlim_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
    }
    return limit.rlim_cur;
}

/// Lowers the open-file limit to the lowest descriptor number not in use,
/// so that no further descriptor can be opened, whatever numbers the
/// process was started with.
inline void LeaveNoDescriptorFree() {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return;
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

/// The descriptor of this process's listening TCP socket on `port`, or -1.
inline int FindListeningSocket(std::uint16_t port) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = 0; fd < static_cast<int>(limit.rlim_cur) && fd < 65536; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        std::uint16_t bound = 0;
        if (address.ss_family == AF_INET) {
            bound = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        } else if (address.ss_family == AF_INET6) {
            bound = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        }
        if (bound == port) return fd;
    }
    return -1;
}

}  // namespace testing_support
