// Idle keep-alive clients beside newcomers at a server's descriptor limit:
// opens POOL connections one after another, each sending one
// "GET /metrics" and waiting up to a second for its answer, holds them all,
// then sends PROBES scrapes, each on a new connection, and times them.
// Prints how many of the pool were answered, how many of them the server
// has closed meanwhile, and the probes' latencies (milliseconds).
//
//   pool_probe PORT POOL PROBES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads until the head of an answer has come;
// false when nothing came within `timeout`.
bool ask(int fd, std::chrono::milliseconds timeout) {
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) return false;
    std::string input;
    const auto end = Clock::now() + timeout;
    char buffer[4096];
    while (input.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    return input.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Whether the server has closed `fd` (it reads as the end).
bool closedByServer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pool_probe PORT POOL PROBES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int poolSize = std::atoi(argv[2]);
    const int probes = std::atoi(argv[3]);
    std::vector<int> pool;
    int answered = 0;
    for (int i = 0; i < poolSize; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) continue;
        pool.push_back(fd);
        if (ask(fd, std::chrono::seconds(1))) ++answered;
    }
    std::vector<double> latencies;
    int probesAnswered = 0;
    for (int i = 0; i < probes; ++i) {
        const auto start = Clock::now();
        const int fd = connectTo(port);
        const bool ok = fd >= 0 && ask(fd, std::chrono::seconds(5));
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        probesAnswered += ok;
        if (fd >= 0) ::close(fd);
    }
    const auto closed = std::count_if(pool.begin(), pool.end(), closedByServer);
    std::sort(latencies.begin(), latencies.end());
    std::printf("pool %d answered %d closed-by-server %ld probes %d answered %d ms min %.1f median %.1f max %.1f\n",
                poolSize, answered, static_cast<long>(closed), probes, probesAnswered,
                latencies.front(), latencies[latencies.size() / 2], latencies.back());
    for (const int fd : pool) ::close(fd);
    return 0;
}
