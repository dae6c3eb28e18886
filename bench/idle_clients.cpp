// Opens N keep-alive connections to 127.0.0.1:PORT, sends one
// "GET /metrics" on each and reads its whole response, then holds them all
// open and idle. Prints "ready N" once every connection has been answered,
// then waits HOLD seconds (or until killed) before closing them.
//
//   idle_clients PORT N HOLD_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The array carries a terminating NUL, so the send passes sizeof minus one to keep it off the
// wire.
constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Connections being opened at once: stays well inside the listen backlogs.
constexpr int kInFlight = 128;

// A client is known to epoll by its index in the vector, not by its descriptor.
struct Client {
    int fd = -1;
    bool sent = false;
    bool answered = false;
    std::string input;
};

// Whether `input` holds a whole response framed by Content-Length.
bool complete(const std::string& input) {
    // Called again after each read on everything received so far, so a head or body split across
    // reads needs no parser state.
    const auto headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::size_t length = 0;
    const auto field = input.find("Content-Length:");
    const auto fieldLower = input.find("content-length:");
    const auto at = field != std::string::npos ? field : fieldLower;
    // A match past the head is body text and is ignored; without the field the length stays 0 and
    // the head alone completes the response. The 15 skips the field name and colon, and strtoul
    // skips the blank after it.
    if (at != std::string::npos && at < headEnd)
        length = std::strtoul(input.c_str() + at + 15, nullptr, 10);
    // With the blank line at offset 80 and a length of 500, 584 bytes are needed: 80 + 4 + 500.
    return input.size() >= headEnd + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: idle_clients PORT N HOLD_SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int total = std::atoi(argv[2]);
    const int hold = std::atoi(argv[3]);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int epoll = ::epoll_create1(0);
    std::vector<Client> clients(static_cast<std::size_t>(total));
    int opened = 0;
    int answered = 0;
    int inFlight = 0;
    std::vector<epoll_event> events(512);
    char buffer[8192];

    while (answered < total) {
        // Tops the window up on each pass: every answer frees a slot, and the next connection
        // takes it.
        while (opened < total && inFlight < kInFlight) {
            Client& c = clients[static_cast<std::size_t>(opened)];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (c.fd < 0) {
                std::perror("idle_clients: socket");
                return 1;
            }
            // A non-blocking connect normally reports EINPROGRESS; its result arrives later as an
            // epoll event.
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                errno != EINPROGRESS) {
                std::perror("idle_clients: connect");
                return 1;
            }
            epoll_event ev{};
            // EPOLLOUT tells when the connection is established and the request can go out.
            ev.events = EPOLLOUT | EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(opened);
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
            ++opened;
            ++inFlight;
        }
        const int ready =
            ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10000);
        // Ten seconds without any event ends the run. A negative result, such as an interrupted
        // wait, skips the loop below and waits again.
        if (ready == 0) {
            std::fprintf(stderr, "idle_clients: stalled at %d of %d answered\n", answered, total);
            return 1;
        }
        for (int i = 0; i < ready; ++i) {
            Client& c = clients[events[i].data.u32];
            if (c.answered) continue;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                std::fprintf(stderr, "idle_clients: connection failed\n");
                return 1;
            }
            if (!c.sent && (events[i].events & EPOLLOUT)) {
                // A partial send counts as failure too, so no unsent remainder has to be tracked.
                if (::send(c.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
                    sizeof kRequest - 1) {
                    std::perror("idle_clients: send");
                    return 1;
                }
                c.sent = true;
                epoll_event ev{};
                // An idle socket is nearly always writable, so leaving EPOLLOUT set would make
                // level-triggered epoll_wait return at once, over and over.
                ev.events = EPOLLIN;
                ev.data.u32 = events[i].data.u32;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
            }
            if (events[i].events & EPOLLIN) {
                // One read per event is enough: epoll reports the socket again while bytes remain.
                const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    std::fprintf(stderr, "idle_clients: closed before the response\n");
                    return 1;
                }
                c.input.append(buffer, static_cast<std::size_t>(n));
                if (complete(c.input)) {
                    c.answered = true;
                    // Assigning a new string lets the buffer go, where clear() would normally keep
                    // its capacity for the whole hold.
                    c.input = std::string();
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                    ++answered;
                    --inFlight;
                }
            }
        }
    }
    std::printf("ready %d\n", answered);
    // Into a pipe stdout is block-buffered, so without the flush a waiting reader would see the
    // line only after the hold.
    std::fflush(stdout);
    ::sleep(static_cast<unsigned>(hold));
    // The descriptors are never closed explicitly; process exit closes them all.
    return 0;
}
