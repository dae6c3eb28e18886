// The listening socket and its accept loop: where connections come from.
// What is served on them is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <atomic>

#include "platform/net/tcp_transport.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/parked_chain.h"
#include "platform/runtime/task.h"

namespace platform {

/// A listen address taken apart.
struct ListenAddress {
    /// Without brackets: "127.0.0.1", "::1"; empty for ":8085".
    std::string host;
    std::uint16_t port = 0;
    /// "", "0.0.0.0" and "::" listen on every address.
    bool wildcard = false;
};

/// Splits "host:port" or "[ipv6]:port". Nothing when the port is not a
/// decimal number up to 65535, or an IPv6 host lacks its brackets.
std::optional<ListenAddress> ParseListenAddress(std::string_view address);

/// Why serving ended: the failed operation ("listen tcp 0.0.0.0:8085: bind")
/// and the system's reason.
struct ServeError {
    std::string operation;
    std::error_code code;

    explicit operator bool() const { return static_cast<bool>(code); }
    /// "listen tcp 0.0.0.0:8085: bind: Address already in use".
    std::string Text() const;
};

/// What closing idle connections freed when descriptors ran out: `now` on
/// the listener's thread, `soon` on the others, within a turn of theirs.
struct RoomMade {
    std::size_t now = 0;
    std::size_t soon = 0;
};

class Listener final : private LoopWatch {
public:
    /// The listening socket is watched by `loop`, where AcceptLoop runs.
    explicit Listener(EventLoop& loop) : LoopWatch(loop) {}
    /// Closes the socket; an accept loop still waiting goes with it.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// Binds and listens on "host:port". A wildcard host listens on one
    /// dual-stack IPv6 socket where the host has IPv6, else on IPv4.
    ServeError Listen(const std::string& address);
    /// Listens on `fd`, a socket already bound and listening (one a
    /// supervisor passed), which it then owns.
    void Adopt(int fd);
    /// Stops accepting: closes the socket, and the accept loop ends without
    /// an error. Connections still queued go with the socket, unless
    /// another process holds it too (a supervisor that passed it).
    void Close();
    bool Listening() const { return Open(); }
    /// The bound port, once listening.
    std::uint16_t Port() const;
    /// Keeps `spare` descriptors free for the process's own use: no
    /// connection is accepted while the descriptors open when this is called
    /// and `open` (the connections open now) leave fewer free under the
    /// open-file limit; the accept loop then acts as if they had run out.
    void KeepDescriptorsFree(std::size_t spare, const std::atomic<std::size_t>& open);
    /// Accepts until accepting fails for good, and returns that failure, or
    /// until Close(), and returns no error.
    /// Sockets are handed in turn to `accepted`, with an index that counts
    /// up to `ways` and starts again, on the listener's loop. Each failure
    /// that passes is noted on standard error with the pause taken before
    /// the next accept ("http: Accept error: accept tcp [::]:8085: Too many
    /// open files; retrying in 5ms"). When descriptors run out, `makeRoom`
    /// closes idle connections; when it closed some, the pause is the first
    /// one, 5 ms, which also lets them close. Otherwise the pause doubles
    /// from 5 ms up to 1 s, and starts from 5 ms again after an accept.
    /// A client that gave up while queued is no failure: the next one is
    /// taken at once.
    Task<ServeError> AcceptLoop(std::size_t ways,
                                std::function<void(std::size_t, AcceptedSocket)> accepted,
                                std::function<RoomMade()> makeRoom = {});

private:
    class Acceptable;
    std::coroutine_handle<> OnReady(std::uint32_t events) override;
    // Whether one more connection would eat into the spare descriptors.
    bool spareReached() const;
    // The next queued connection, or -1 with errno set; EMFILE while the
    // spare descriptors are reached.
    int acceptNext() const;
    ServeError acceptError(int error) const;

    std::string localAddress_;
    ParkedChain parked_;
    std::size_t spare_ = 0;
    std::size_t usable_ = 0;
    const std::atomic<std::size_t>* open_ = nullptr;
};

}  // namespace platform
