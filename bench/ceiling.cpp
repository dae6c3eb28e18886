// The ceiling: the least an HTTP/1.1 keep-alive responder can do on this
// machine. Each thread has its own SO_REUSEPORT listener and epoll loop and
// writes one canned response for every "\r\n\r\n" it reads; nothing is
// parsed. What the service reaches against it is what its HTTP layer costs.
// It reads once per readiness: a read shorter than its buffer drained the
// socket, unless the peer has closed (EPOLLRDHUP), when it reads on to the
// end. Level-triggered epoll reports the socket again if more came. The
// benchmarks load it with the requests they send the service (wrk's and
// Prometheus's, bench/requests/), so both read the same bytes.
//
//   ceiling PORT BODY_FILE [THREADS]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ceiling_common.h"

namespace {

struct Peer {
    int matched = 0;      // bytes of "\r\n\r\n" seen at the end of the last read
    std::string pending;  // response bytes the socket did not take yet
    bool watchingOut = false;
};

// Sends what is pending; false when the peer is gone.
bool flush(int fd, Peer& peer) {
    while (!peer.pending.empty()) {
        const ssize_t n = ::send(fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        peer.pending.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void serve(int port, const std::string& response) {
    const int listener = ceiling::listenOn(port, SOCK_NONBLOCK);
    const int epoll = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, Peer> peers;
    std::vector<epoll_event> events(256);
    char buffer[16384];
    for (;;) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (client < 0) break;
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = client;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &cev);
                    peers[client] = Peer{};
                }
                continue;
            }
            Peer& peer = peers[fd];
            bool alive = true;
            if (events[i].events & EPOLLIN) {
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        const int requests = ceiling::countRequests(
                            buffer, static_cast<std::size_t>(n), peer.matched);
                        for (int r = 0; r < requests; ++r) peer.pending.append(response);
                        const bool drained = static_cast<std::size_t>(n) < sizeof buffer;
                        if (drained && !(events[i].events & EPOLLRDHUP)) break;
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) alive = false;
                    break;
                }
            }
            if (events[i].events & (EPOLLERR | EPOLLHUP)) alive = false;
            if (alive) alive = flush(fd, peer);
            if (!alive) {
                ::close(fd);
                peers.erase(fd);
                continue;
            }
            // Writability is watched only while a response is held back.
            if (peer.watchingOut == peer.pending.empty()) {
                peer.watchingOut = !peer.pending.empty();
                epoll_event cev{};
                cev.events = EPOLLIN | EPOLLRDHUP | (peer.watchingOut ? EPOLLOUT : 0u);
                cev.data.fd = fd;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &cev);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return ceiling::runOnThreads(argc, argv, "ceiling", serve); }
