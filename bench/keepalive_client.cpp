// Sends N requests on C keep-alive connections to 127.0.0.1:PORT (one by
// default), each exactly as wrk sends it or, for "@FILE", as the recorded
// request in FILE (request_bytes.h), and each connection its next
// request as soon as it has read the whole response to the last, as wrk
// does: C requests are in flight at once, so a pausing endpoint is measured
// as it is under load. Exits 0 when all N were answered.
//
//   keepalive_client PORT PATH|@FILE N [C]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "request_bytes.h"

namespace {

// Whether `input` holds a whole response framed by Content-Length; its size
// in `length`.
bool complete(const std::string& input, std::size_t& length) {
    const auto headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const auto field = input.find("Content-Length: ");
    if (field == std::string::npos || field > headEnd) return false;
    length = headEnd + 4 + std::strtoul(input.c_str() + field + 16, nullptr, 10);
    return input.size() >= length;
}

struct Peer {
    int fd = -1;
    std::string input;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: keepalive_client PORT PATH|@FILE N [CONNECTIONS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    const long connections = argc == 5 ? std::max(1L, std::atol(argv[4])) : 1;
    const std::string request = bench::requestFor(argv[2], port);

    std::vector<Peer> peers(static_cast<std::size_t>(std::min(connections, count)));
    for (Peer& peer : peers) {
        peer.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("keepalive_client: connect");
            return 1;
        }
    }
    const auto sendRequest = [&](const Peer& peer) {
        if (::send(peer.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            return true;
        }
        std::perror("keepalive_client: send");
        return false;
    };
    std::vector<pollfd> waiting(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!sendRequest(peers[i])) return 1;
        waiting[i] = {peers[i].fd, POLLIN, 0};
    }
    long sent = static_cast<long>(peers.size());
    long answered = 0;
    char buffer[16384];
    while (answered < count) {
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            std::perror("keepalive_client: poll");
            return 1;
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (waiting[i].revents == 0) continue;
            Peer& peer = peers[i];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "keepalive_client: connection ended after %ld responses\n",
                             answered);
                return 1;
            }
            peer.input.append(buffer, static_cast<std::size_t>(n));
            std::size_t length = 0;
            while (complete(peer.input, length)) {
                peer.input.erase(0, length);
                ++answered;
                if (sent < count) {
                    if (!sendRequest(peer)) return 1;
                    ++sent;
                }
            }
        }
    }
    for (const Peer& peer : peers) ::close(peer.fd);
    return 0;
}
