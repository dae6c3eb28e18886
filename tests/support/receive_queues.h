// What a server on this machine has not yet read from its connections, from
// the kernel's TCP tables: lets a client wait until everything it sent has
// reached the server's own memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

/// Bytes that have come to the sockets bound to local `port` and that their
/// owner has not read, in this network namespace (a dual-stack listener's
/// connections are in the IPv6 table).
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
            unread += std::stol(queues.substr(split + 1), nullptr, 16);
        }
    }
    return unread;
}

}  // namespace testing_support
