// Large request-targets, for bench/redirect.sh. Two modes:
//
//   redirect_client PORT serial KIND BYTES COUNT
//     COUNT requests on one keep-alive connection, each answer read before
//     the next request leaves. KIND "unclean" sends "/a/a/…/a/." (a redirect
//     whose Location echoes the target), "notfound" "/a/a/…/a/b" (no route,
//     404); both targets are BYTES long. Prints the status of the last
//     answer and the seconds the requests took. KIND "chunked" sends
//     "POST /metrics" with a body of BYTES one-byte chunks ("1\r\nx\r\n"),
//     "chunkext" the same chunks with an extension each ("1;e=v\r\nx\r\n").
//
//   redirect_client PORT storm CLIENTS AT_ONCE BYTES
//     CLIENTS connections, AT_ONCE at a time, each sending an unclean
//     target of BYTES and resetting the connection 5-30 ms later without
//     reading. Meanwhile a new connection sends "GET /Hello" every 100 ms
//     and times its answer; probes go on for 2 s after the last client.
//     Prints the probes' latencies (median and worst) during and after the
//     storm, in milliseconds. The probe runs at a higher priority (nice
//     -15, where it may) than the storm's threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "GET /a/a/…/a/X HTTP/1.1" with a target of `bytes`, X the last segment.
std::string request(std::size_t bytes, char last) {
    std::string target;
    target.reserve(bytes);
    while (target.size() + 2 < bytes) target.append("/a");
    while (target.size() + 2 > bytes) target.pop_back();
    target.push_back('/');
    target.push_back(last);
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Reads one answer into `buffer` (reused: a client that allocates per
// answer would fault its own pages in). Its status, or 0 when the
// connection ends or fails first.
int readAnswer(int fd, std::vector<char>& buffer, int timeoutMs) {
    std::size_t have = 0;
    std::size_t headEnd = std::string_view::npos;
    std::size_t total = 0;
    for (;;) {
        if (headEnd == std::string_view::npos) {
            const std::string_view seen(buffer.data(), have);
            headEnd = seen.find("\r\n\r\n");
            if (headEnd != std::string_view::npos) {
                const std::size_t at = seen.find("Content-Length: ");
                const std::size_t length =
                    at < headEnd ? std::strtoul(buffer.data() + at + 16, nullptr, 10) : 0;
                total = headEnd + 4 + length;
            }
        }
        if (headEnd != std::string_view::npos && have >= total) {
            return std::atoi(buffer.data() + 9);
        }
        if (have == buffer.size()) buffer.resize(buffer.size() * 2);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return 0;
        const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) return 0;
        have += static_cast<std::size_t>(n);
    }
}

// "POST /metrics" with a chunked body of `bytes` one-byte chunks, each with
// the chunk extension `extension` ("" for none).
std::string chunkedRequest(std::size_t bytes, std::string_view extension) {
    std::string chunk = "1";
    chunk.append(extension);
    chunk.append("\r\nx\r\n");
    std::string req = "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    req.reserve(req.size() + bytes * chunk.size() + 5);
    for (std::size_t i = 0; i < bytes; ++i) req.append(chunk);
    req.append("0\r\n\r\n");
    return req;
}

int serial(int port, std::string_view kind, std::size_t bytes, int count) {
    const std::string req = kind == "chunked"    ? chunkedRequest(bytes, "")
                            : kind == "chunkext" ? chunkedRequest(bytes, ";e=v")
                                                 : request(bytes, kind == "unclean" ? '.' : 'b');
    const int fd = connectTo(port);
    if (fd < 0) return 1;
    std::vector<char> buffer(bytes + 4096);
    int status = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!sendAll(fd, req)) return 1;
        status = readAnswer(fd, buffer, 10000);
        if (status == 0) return 1;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    std::printf("status=%d seconds=%.3f wire_bytes=%zu\n", status, took.count(), req.size());
    ::close(fd);
    return 0;
}

struct Latencies {
    std::mutex mutex;
    std::vector<double> during;
    std::vector<double> after;
};

void printLatencies(const char* label, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%s_probes=0\n", label);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s_probes=%zu %s_median_ms=%.1f %s_max_ms=%.1f\n", label, ms.size(), label,
                ms[ms.size() / 2], label, ms.back());
}

int storm(int port, int clients, int atOnce, std::size_t bytes) {
    const std::string req = request(bytes, '.');
    std::atomic<int> next{0};
    std::atomic<bool> stormOver{false};
    std::atomic<int> failed{0};
    Latencies latencies;

    std::thread prober([&] {
        // The storm's threads share the client's cores: the probe goes
        // first, so that its latency is the server's, not the client's.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -15);
        std::vector<char> buffer(4096);
        Clock::time_point afterUntil = Clock::time_point::max();
        for (;;) {
            const auto due = Clock::now() + 100ms;
            const bool over = stormOver.load();
            if (over && afterUntil == Clock::time_point::max()) afterUntil = Clock::now() + 2s;
            if (Clock::now() > afterUntil) return;
            const auto start = Clock::now();
            const int fd = connectTo(port);
            int status = 0;
            if (fd >= 0 && sendAll(fd, "GET /Hello HTTP/1.1\r\nHost: x\r\n\r\n")) {
                status = readAnswer(fd, buffer, 30000);
            }
            if (fd >= 0) ::close(fd);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            {
                std::lock_guard<std::mutex> lock(latencies.mutex);
                (over ? latencies.after : latencies.during).push_back(status != 0 ? ms : 1e9);
            }
            std::this_thread::sleep_until(due);
        }
    });

    std::vector<std::thread> workers;
    for (int w = 0; w < atOnce; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w) + 1);
            std::uniform_int_distribution<int> pause(5, 30);
            while (next.fetch_add(1) < clients) {
                const int fd = connectTo(port);
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                if (!sendAll(fd, req)) ++failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                // A reset, not an orderly close: nothing of the answer is read.
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    stormOver = true;
    prober.join();
    std::printf("clients=%d failed=%d\n", clients, failed.load());
    printLatencies("during", latencies.during);
    printLatencies("after", latencies.after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[2]) == "serial") {
        return serial(std::atoi(argv[1]), argv[3], std::strtoul(argv[4], nullptr, 10),
                      std::atoi(argv[5]));
    }
    if (argc == 6 && std::string_view(argv[2]) == "storm") {
        return storm(std::atoi(argv[1]), std::atoi(argv[3]), std::atoi(argv[4]),
                     std::strtoul(argv[5], nullptr, 10));
    }
    std::fprintf(stderr,
                 "usage: %s PORT serial unclean|notfound|chunked|chunkext BYTES COUNT\n"
                 "       %s PORT storm CLIENTS AT_ONCE BYTES\n",
                 argv[0], argv[0]);
    return 2;
}
