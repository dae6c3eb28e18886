// Deep pipelines beside a newcomer: CLIENTS connections each write
// REQUESTS "GET /metrics" at once and read every answer; once every one of
// them has had its first answer, a newcomer opens a fresh connection, sends
// "GET PATH" and times its answer's head. Prints one line: the newcomer's
// wait (milliseconds, -1 when no answer came within 10 s), the pipelined
// answers read, the wall time of the whole run and when, in it, the
// newcomer started.
//
//   pipeline_client PORT CLIENTS REQUESTS PATH
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// One pipelining connection: all its requests in one buffer, written as
// fast as the socket takes them, and its answers counted by the blank line
// that ends each head (a /metrics body has bare "\n" line ends only).
struct Pipe {
    int fd = -1;
    std::string output;
    std::size_t written = 0;
    long answers = 0;
    int matched = 0;  // bytes of "\r\n\r\n" matched at the end of the input so far

    void count(const char* data, std::size_t size) {
        static constexpr char kEnd[] = "\r\n\r\n";
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == kEnd[matched]) {
                if (++matched == 4) {
                    ++answers;
                    matched = 0;
                }
            } else {
                matched = data[i] == '\r' ? 1 : 0;
            }
        }
    }
};

// The newcomer: a blocking connection of its own, timed from before its
// connect to the end of its answer's head.
double newcomer(int port, const std::string& path) {
    const auto start = Clock::now();
    const int fd = connectTo(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::string input;
    char buffer[4096];
    while (input.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::seconds(10) - (Clock::now() - start);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (ms <= 0 || ::poll(&p, 1, static_cast<int>(ms)) != 1) return -1;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return -1;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return waited;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pipeline_client PORT CLIENTS REQUESTS PATH\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[2]);
    const long requests = std::atol(argv[3]);
    const std::string path = argv[4];

    std::vector<Pipe> pipes(static_cast<std::size_t>(clients));
    std::string all;
    for (long i = 0; i < requests; ++i) all += kRequest;
    for (Pipe& pipe : pipes) {
        pipe.fd = connectTo(port);
        ::fcntl(pipe.fd, F_SETFL, O_NONBLOCK);
        pipe.output = all;
    }

    const auto start = Clock::now();
    std::atomic<double> waited{-2};
    std::thread late;
    double lateAt = -1;
    std::vector<pollfd> polls(pipes.size());
    char buffer[1 << 16];
    const auto deadline = start + std::chrono::seconds(60);
    for (;;) {
        std::size_t open = 0, started = 0;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Pipe& pipe = pipes[i];
            const bool done = pipe.answers >= requests;
            started += pipe.answers > 0;
            open += !done;
            polls[i] = {done ? -1 : pipe.fd,
                        static_cast<short>(POLLIN | (pipe.written < pipe.output.size() ? POLLOUT : 0)), 0};
        }
        if (!late.joinable() && started == pipes.size()) {
            lateAt = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            late = std::thread([&] { waited = newcomer(port, path); });
        }
        if (open == 0) break;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "pipelines unfinished after 60 s\n");
            return 1;
        }
        if (::poll(polls.data(), polls.size(), 1000) < 0) return 1;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Pipe& pipe = pipes[i];
            if (polls[i].revents & POLLOUT) {
                const ssize_t n = ::send(pipe.fd, pipe.output.data() + pipe.written,
                                         pipe.output.size() - pipe.written, MSG_NOSIGNAL);
                if (n > 0) pipe.written += static_cast<std::size_t>(n);
            }
            if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(pipe.fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    std::fprintf(stderr, "a pipelining connection ended after %ld answers\n", pipe.answers);
                    return 1;
                }
                if (n > 0) pipe.count(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (late.joinable()) late.join();
    long answers = 0;
    for (const Pipe& pipe : pipes) {
        answers += pipe.answers;
        ::close(pipe.fd);
    }
    std::printf("newcomer_ms %.2f answers %ld wall_ms %.1f at_ms %.1f\n", waited.load(), answers, wall, lateAt);
    return 0;
}
