// The ceiling over io_uring: the same canned responder as ceiling.cpp, with
// the kernel crossings io_uring saves. Each thread has its own SO_REUSEPORT
// listener and ring (one submitter, completions run when it waits), one
// multishot accept, one multishot receive per connection into buffers the
// kernel picks from a ring of them, and sends queued with the rest: one
// io_uring_enter per batch of completions instead of a recv and a send per
// request. What it saves over ceiling.cpp is what an io_uring transport
// could save the service at most.
//
//   ceiling_uring PORT BODY_FILE [THREADS]
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ceiling_common.h"

namespace {

constexpr unsigned kEntries = 4096;
constexpr unsigned kBuffers = 4096;  // a power of two
constexpr unsigned kBufferSize = 4096;
constexpr int kBufferGroup = 0;

enum class Kind : std::uint64_t { Accept = 1, Receive = 2, Send = 3 };

std::uint64_t tag(Kind kind, int fd) {
    return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(fd);
}

struct Peer {
    int matched = 0;      // bytes of "\r\n\r\n" seen at the end of the last read
    std::string pending;  // responses not yet handed to the kernel
    std::string sending;  // the responses of the send in flight
    bool closing = false;
};

class Loop {
public:
    Loop(int port, const std::string& response)
        : response_(response), listener_(ceiling::listenOn(port, 0)) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        params.cq_entries = kEntries * 4;
        params.flags |= IORING_SETUP_CQSIZE;
        if (const int err = io_uring_queue_init_params(kEntries, &ring_, &params); err < 0) {
            std::fprintf(stderr, "ceiling_uring: io_uring_queue_init: %s\n", std::strerror(-err));
            std::exit(1);
        }
        // The receive buffers: a ring the kernel takes from and we refill.
        const std::size_t ringBytes = kBuffers * sizeof(io_uring_buf);
        void* mapped =
            ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        bufferRing_ = static_cast<io_uring_buf_ring*>(mapped);
        io_uring_buf_ring_init(bufferRing_);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uint64_t>(bufferRing_);
        reg.ring_entries = kBuffers;
        reg.bgid = kBufferGroup;
        if (const int err = io_uring_register_buf_ring(&ring_, &reg, 0); err < 0) {
            std::fprintf(stderr, "ceiling_uring: register_buf_ring: %s\n", std::strerror(-err));
            std::exit(1);
        }
        buffers_.resize(static_cast<std::size_t>(kBuffers) * kBufferSize);
        for (unsigned i = 0; i < kBuffers; ++i) giveBack(i);
        armAccept();
    }

    void Run() {
        for (;;) {
            io_uring_submit_and_wait(&ring_, 1);
            io_uring_cqe* cqe;
            unsigned head;
            unsigned seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                ++seen;
                complete(*cqe);
            }
            io_uring_cq_advance(&ring_, seen);
        }
    }

private:
    io_uring_sqe* sqe() {
        io_uring_sqe* entry = io_uring_get_sqe(&ring_);
        while (entry == nullptr) {
            io_uring_submit(&ring_);
            entry = io_uring_get_sqe(&ring_);
        }
        return entry;
    }

    // A buffer goes back to the kernel's ring at once: it was copied from.
    void giveBack(unsigned id) {
        io_uring_buf_ring_add(
            bufferRing_, buffers_.data() + static_cast<std::size_t>(id) * kBufferSize, kBufferSize,
            static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers), 0);
        io_uring_buf_ring_advance(bufferRing_, 1);
    }

    void armAccept() {
        io_uring_sqe* entry = sqe();
        io_uring_prep_multishot_accept(entry, listener_, nullptr, nullptr, 0);
        io_uring_sqe_set_data64(entry, tag(Kind::Accept, listener_));
    }

    void armReceive(int fd) {
        io_uring_sqe* entry = sqe();
        io_uring_prep_recv_multishot(entry, fd, nullptr, 0, 0);
        entry->flags |= IOSQE_BUFFER_SELECT;
        entry->buf_group = kBufferGroup;
        io_uring_sqe_set_data64(entry, tag(Kind::Receive, fd));
    }

    void send(int fd, Peer& peer) {
        peer.sending.swap(peer.pending);
        peer.pending.clear();
        io_uring_sqe* entry = sqe();
        io_uring_prep_send(entry, fd, peer.sending.data(), peer.sending.size(), MSG_NOSIGNAL);
        io_uring_sqe_set_data64(entry, tag(Kind::Send, fd));
    }

    void close(int fd) {
        peers_.erase(fd);
        ::close(fd);
    }

    void complete(const io_uring_cqe& cqe) {
        const auto kind = static_cast<Kind>(cqe.user_data >> 32);
        const int fd = static_cast<int>(cqe.user_data & 0xffffffffu);
        switch (kind) {
            case Kind::Accept: {
                if (cqe.res >= 0) {
                    const int one = 1;
                    ::setsockopt(cqe.res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    peers_[cqe.res] = Peer{};
                    armReceive(cqe.res);
                }
                if (!(cqe.flags & IORING_CQE_F_MORE)) armAccept();
                return;
            }
            case Kind::Receive: {
                auto it = peers_.find(fd);
                if (cqe.flags & IORING_CQE_F_BUFFER) {
                    const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
                    if (it != peers_.end() && cqe.res > 0) {
                        Peer& peer = it->second;
                        const char* data =
                            buffers_.data() + static_cast<std::size_t>(id) * kBufferSize;
                        const int requests = ceiling::countRequests(
                            data, static_cast<std::size_t>(cqe.res), peer.matched);
                        for (int r = 0; r < requests; ++r) peer.pending.append(response_);
                        if (!peer.pending.empty() && peer.sending.empty()) send(fd, peer);
                    }
                    giveBack(id);
                }
                if (it != peers_.end() && cqe.res <= 0 && cqe.res != -ENOBUFS) {
                    // The peer left: close once no send refers to its storage.
                    if (it->second.sending.empty()) {
                        close(fd);
                    } else {
                        it->second.closing = true;
                    }
                } else if (it != peers_.end() && !(cqe.flags & IORING_CQE_F_MORE)) {
                    armReceive(fd);
                }
                return;
            }
            case Kind::Send: {
                auto it = peers_.find(fd);
                if (it == peers_.end()) return;
                Peer& peer = it->second;
                if (cqe.res < 0 || peer.closing) {
                    close(fd);
                    return;
                }
                peer.sending.erase(0, static_cast<std::size_t>(cqe.res));
                peer.pending.insert(0, peer.sending);
                peer.sending.clear();
                if (!peer.pending.empty()) send(fd, peer);
                return;
            }
        }
    }

    const std::string& response_;
    int listener_;
    io_uring ring_{};
    io_uring_buf_ring* bufferRing_ = nullptr;
    std::vector<char> buffers_;
    std::unordered_map<int, Peer> peers_;
};

}  // namespace

int main(int argc, char** argv) {
    return ceiling::runOnThreads(
        argc, argv, "ceiling_uring",
        [](int port, const std::string& response) { Loop(port, response).Run(); });
}
