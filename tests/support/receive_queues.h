// What a server on this machine has not yet read from its connections, from
// the kernel's TCP tables: lets a client wait until everything it sent has
// reached the server's own memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

// Whether a local address as the tables print it (in the host's byte order,
// little-endian here) is a loopback one or the unspecified one a listener
// binds: another program's socket may have the same port on another address.
inline bool loopbackOrAny(std::string_view hex) {
    if (hex.find_first_not_of('0') == std::string_view::npos) return true;
    if (hex.size() == 8) return hex.ends_with("7F");  // 127.0.0.0/8
    return hex == "00000000000000000000000001000000" ||  // ::1, ::ffff:127.0.0.0/104
           (hex.starts_with("0000000000000000FFFF0000") && hex.ends_with("7F"));
}

/// Bytes that have come to the sockets bound to loopback `port` and that their
/// owner has not read, in this network namespace (a dual-stack listener's
/// connections are in the IPv6 table); a listener counts the connections it
/// has not accepted, a connection whose end came unread counts one.
inline long UnreadBytes(std::uint16_t port) {
    long unread = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto colon = local.rfind(':');
            const auto split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (!loopbackOrAny(std::string_view(local).substr(0, colon))) continue;
            unread += std::stol(queues.substr(split + 1), nullptr, 16);
        }
    }
    return unread;
}

/// Waits until UnreadBytes(port) is `bytes`, for `timeout` at most: whether
/// it came to that. With 0, the server on `port` has accepted and read all
/// that was sent to it; with the bytes just sent to a server whose threads
/// stand still, those bytes have arrived and wait for it.
inline bool UnreadBytesReach(std::uint16_t port, long bytes,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (UnreadBytes(port) != bytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing_support
