// Idle keep-alive clients beside newcomers at a server's descriptor limit:
// opens POOL connections one after another, each sending one
// "GET /metrics" and waiting up to a second for its answer, holds them all,
// then sends PROBES scrapes, each on a new connection, and times them.
// Prints how many of the pool were answered, how many of them the server
// has closed meanwhile, and the probes' latencies (milliseconds).
//
// Silent mode: POOL connections that send nothing, each opened again
// whenever the server closes it (or its connect fails), for SECONDS; the
// PROBES scrapes, each on a new connection, are spread evenly over that
// time, each one waited for up to 10 s. Prints the closes seen, the probes
// answered, how many of them within 250 ms, and their latencies.
//
//   pool_probe PORT POOL PROBES
//   pool_probe PORT POOL PROBES silent SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A full accept queue drops the handshake and the kernel retries it for
    // minutes: a connect is given up after 10 s.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

// A connect that does not wait for the handshake: a silent client's
// connection stands in the server's queue whether or not it is accepted.
int connectNonBlocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The silent pool: keeps `size` connections open, sending nothing, until
// `stop`; a connection that ends (the server closed it, or its connect
// failed) is opened again. Returns how many ended.
long holdSilent(int port, int size, const std::atomic<bool>& stop) {
    std::vector<pollfd> pool;
    for (int i = 0; i < size; ++i) pool.push_back({connectNonBlocking(port), POLLIN | POLLRDHUP, 0});
    long ended = 0;
    char buffer[4096];
    while (!stop) {
        if (::poll(pool.data(), pool.size(), 10) < 0 && errno != EINTR) break;
        for (pollfd& p : pool) {
            if (p.fd < 0) {
                p.fd = connectNonBlocking(port);
                continue;
            }
            if (p.revents == 0) continue;
            ssize_t n;
            while ((n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(p.fd);
                ++ended;
                p.fd = connectNonBlocking(port);
            }
        }
    }
    for (const pollfd& p : pool)
        if (p.fd >= 0) ::close(p.fd);
    return ended;
}

int silentRun(int port, int poolSize, int probes, double seconds) {
    std::atomic<bool> stop{false};
    long ended = 0;
    std::thread pool([&] { ended = holdSilent(port, poolSize, stop); });
    // Each probe on a thread of its own, at its time, so that a slow one
    // neither delays the next nor stretches the run.
    const auto start = Clock::now();
    const auto spacing = std::chrono::duration<double>(seconds / probes);
    std::vector<double> latencies(static_cast<std::size_t>(probes));
    std::vector<char> answered(static_cast<std::size_t>(probes));
    std::vector<std::thread> probers;
    for (int i = 0; i < probes; ++i) {
        probers.emplace_back([&, i] {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(spacing * (i + 1)));
            const auto begin = Clock::now();
            const int fd = connectTo(port);
            answered[i] = fd >= 0 && ask(fd, std::chrono::seconds(10));
            latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            if (fd >= 0) ::close(fd);
        });
    }
    for (std::thread& prober : probers) prober.join();
    stop = true;
    pool.join();
    int ok = 0, quick = 0;
    for (int i = 0; i < probes; ++i) {
        ok += answered[i];
        quick += answered[i] && latencies[i] <= 250.0;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("silent %d seconds %.0f closed-by-server %ld probes %d answered %d within-250ms %d ms min %.1f median %.1f max %.1f\n",
                poolSize, seconds, ended, probes, ok, quick, latencies.front(), latencies[latencies.size() / 2],
                latencies.back());
    return 0;
}

// Whether the server has closed `fd` (it reads as the end).
bool closedByServer(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool silent = argc == 6 && std::string(argv[4]) == "silent";
    if (argc != 4 && !silent) {
        std::fprintf(stderr, "usage: pool_probe PORT POOL PROBES [silent SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int poolSize = std::atoi(argv[2]);
    const int probes = std::atoi(argv[3]);
    if (silent) return silentRun(port, poolSize, probes, std::atof(argv[5]));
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
