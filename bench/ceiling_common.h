// What the two ceiling responders share: the listener, the count of request
// heads in what was read, and the canned response. Plain POSIX, no project
// code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ceiling {

// A listener on 127.0.0.1:`port` that shares the port with the other
// threads' (SO_REUSEPORT); `flags` go to socket(), e.g. SOCK_NONBLOCK.
inline int listenOn(int port, int flags) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0) {
        std::perror("ceiling: bind/listen");
        std::exit(1);
    }
    return fd;
}

// Counts complete request heads in `data`, carrying a partial terminator
// over from the previous read in `matched`.
inline int countRequests(const char* data, std::size_t size, int& matched) {
    static constexpr char kEnd[] = "\r\n\r\n";
    int requests = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == kEnd[matched]) {
            if (++matched == 4) {
                ++requests;
                matched = 0;
            }
        } else {
            matched = data[i] == '\r' ? 1 : 0;
        }
    }
    return requests;
}

// The same status, fields and body the service sends for /metrics, with the
// body read from `bodyFile`.
inline std::string cannedResponse(const char* bodyFile) {
    std::ifstream in(bodyFile, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
           "Date: Tue, 15 Dec 2026 00:00:00 GMT\r\n"
           "Content-Length: " +
           std::to_string(body.str().size()) + "\r\n\r\n" + body.str();
}

// The responders' command line, "PORT BODY_FILE [THREADS]": runs
// `serve(port, response)` on THREADS threads (one per core by default), the
// calling thread among them.
template <class Serve>
int runOnThreads(int argc, char** argv, const char* name, Serve serve) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT BODY_FILE [THREADS]\n", name);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int threads =
        argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
    const std::string response = cannedResponse(argv[2]);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([&] { serve(port, response); });
    serve(port, response);
    for (auto& worker : workers) worker.join();
    return 0;
}

}  // namespace ceiling
