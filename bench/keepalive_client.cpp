// Sends N requests, one after another, on one keep-alive connection to
// 127.0.0.1:PORT, each exactly as wrk sends it, and reads each whole
// response before the next. Exits 0 when all N were answered.
//
//   keepalive_client PORT PATH N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: keepalive_client PORT PATH N\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("keepalive_client: connect");
        return 1;
    }
    std::string input;
    char buffer[16384];
    for (long i = 0; i < count; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            std::perror("keepalive_client: send");
            return 1;
        }
        std::size_t length = 0;
        while (!complete(input, length)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "keepalive_client: connection ended after %ld responses\n", i);
                return 1;
            }
            input.append(buffer, static_cast<std::size_t>(n));
        }
        input.erase(0, length);
    }
    ::close(fd);
    return 0;
}
