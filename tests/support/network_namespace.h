// A network namespace of this process's own, with its loopback up: the
// real binary started from it binds its fixed port where no other copy of
// the service on this machine can hold it, and no other traffic shares the
// loopback.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {

/// Moves the calling thread, and the processes it starts from then on, into
/// a new network namespace. False where the system does not allow it (no
/// CAP_SYS_ADMIN), and the caller still shares the machine's loopback; or,
/// rarely, where the new loopback would not come up, and nothing answers on
/// it. Namespaces belong to threads: call it before starting any that open
/// sockets.
inline bool EnterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace testing_support
