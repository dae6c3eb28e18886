// What a server on this machine has not yet read from its connections, from
// the kernel: lets a client wait until everything it sent has reached the
// server's own memory, or only the server's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_client.h"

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

/// Waits, for `timeout` at most, until the server has read all that
/// `client` has written to its connection (its end too, once sent), or has
/// closed its side: whether it came to that. For the moment a test means
/// by "the server has read it", where a sleep would only guess it.
bool ServerHasRead(const TestClient& client,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Waits, for `timeout` at most, until all that `client` has written has
/// arrived in the server's socket, read or not: whether it came to that.
/// For a server whose threads stand still.
bool ServerHasReceived(const TestClient& client,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testing_support
