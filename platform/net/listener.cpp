// The listening socket and its accept loop, which backs off when accepts fail.
#include "platform/net/listener.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime/log.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/system_error.h"

namespace platform {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connections accepted in a row before the loop turns to its other work.
constexpr std::size_t kAcceptBurst = 64;

tcp::endpoint localEndpoint(int fd) {
    tcp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if (::getsockname(fd, endpoint.data(), &length) == 0) endpoint.resize(length);
    return endpoint;
}

bool temporaryAcceptError(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case EINTR:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

// The descriptors the process has open now.
std::size_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // Less the one that reads the folder.
    return count > 0 ? count - 1 : 0;
}

constexpr std::chrono::milliseconds kFirstPause = 5ms;
constexpr std::chrono::milliseconds kLongestPause = 1s;

// The pause after an accept failed with `error`, one that may pass;
// `previous` is the pause after the failure before (0 after an accept).
// Where descriptors ran out, idle and silent connections give way to the
// newcomer first, as nginx has it: they close within this turn on this
// thread and within one of theirs on the others, and the first pause
// leaves them that time. Where nothing gave way, the pause doubles.
std::chrono::milliseconds backOff(std::chrono::milliseconds previous, int error,
                                  const std::function<RoomMade()>& makeRoom) {
    if ((error == EMFILE || error == ENFILE) && makeRoom) {
        const RoomMade room = makeRoom();
        if (room.now + room.soon > 0) return kFirstPause;
    }
    return previous == 0ms ? kFirstPause : std::min(previous * 2, kLongestPause);
}

std::string formatPause(std::chrono::milliseconds pause) {
    if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
    return std::to_string(pause.count()) + "ms";
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = address.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size()) {
        return std::nullopt;
    }
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        // An IPv6 host is written in brackets, so that its colons are not
        // taken for the port's.
        return std::nullopt;
    }
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
    return ListenAddress{std::string(host), port, wildcard};
}

std::string ServeError::Text() const { return operation + ": " + code.message(); }

// Waits, in the accept loop, for the next connection to arrive.
class Listener::Acceptable {
public:
    explicit Acceptable(Listener& listener) : listener_(listener) {}
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> waiting) noexcept {
        listener_.parked_.Park(waiting);
    }
    void await_resume() const noexcept {}

private:
    Listener& listener_;
};

Listener::~Listener() {
    End();
    if (parked_.Parked()) parked_.Drop();
}

ServeError Listener::Listen(const std::string& addressText) {
    const std::string operation = "listen tcp " + addressText;
    const std::optional<ListenAddress> address = ParseListenAddress(addressText);
    if (!address) return {operation, std::make_error_code(std::errc::invalid_argument)};
    const std::uint16_t port = address->port;

    tcp::endpoint endpoint;
    if (!address->wildcard) {
        boost::system::error_code ec;
        endpoint = tcp::endpoint(asio::ip::make_address(address->host, ec), port);
        if (ec) return {operation, ec};
    }
    auto open = [](int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); };
    int fd = -1;
    if (address->wildcard) {
        // One IPv6 socket that also takes IPv4 clients, where the host has IPv6.
        endpoint = tcp::endpoint(tcp::v6(), port);
        fd = open(AF_INET6);
        const int off = 0;
        if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            endpoint = tcp::endpoint(tcp::v4(), port);
            fd = open(AF_INET);
        }
    } else {
        fd = open(endpoint.protocol().family());
    }
    if (fd < 0) return {operation + ": socket", LastError()};
    auto fail = [&](const char* step) {
        const std::error_code error = LastError();
        ::close(fd);
        return ServeError{operation + ": " + step, error};
    };
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail("bind");
    if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
    Adopt(fd);
    return {};
}

void Listener::Adopt(int fd) {
    Own(fd);
    localAddress_ = FormatEndpoint(localEndpoint(fd));
}

void Listener::Close() {
    if (!Open()) return;
    End();
    // The accept loop sees the socket gone when it next runs: in this turn
    // when it waits for a connection, after its pause when it backs off.
    if (parked_.Parked()) Loop().Redeliver(*this);
}

std::uint16_t Listener::Port() const { return Open() ? localEndpoint(Fd()).port() : 0; }

void Listener::KeepDescriptorsFree(std::size_t spare, const std::atomic<std::size_t>& open) {
    rlimit limit{};
    if (spare == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const std::size_t held = openDescriptors();
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < held + spare) return;
    spare_ = spare;
    usable_ = static_cast<std::size_t>(limit.rlim_cur) - held;
    open_ = &open;
}

bool Listener::spareReached() const {
    return open_ != nullptr && open_->load(std::memory_order_relaxed) + spare_ >= usable_;
}

Task<ServeError> Listener::AcceptLoop(std::size_t ways,
                                      std::function<void(std::size_t, AcceptedSocket)> accepted,
                                      std::function<RoomMade()> makeRoom) {
    if (!Open()) co_return ServeError{};
    if (const std::error_code error = Watch()) {
        co_return ServeError{"accept tcp " + localAddress_, error};
    }
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    std::size_t inARow = 0;
    for (;;) {
        if (inARow == kAcceptBurst) {
            // A flood of connections is taken in bursts, between which the
            // loop serves its own connections.
            inARow = 0;
            Loop().Redeliver(*this);
            co_await Acceptable(*this);
        }
        if (!Open()) co_return ServeError{};
        const int fd = acceptNext();
        if (fd >= 0) {
            pause = 0ms;
            ++inARow;
            accepted(next, AcceptedSocket(fd));
            next = (next + 1) % ways;
            continue;
        }
        const int error = errno;
        if (IsWouldBlock(error)) {
            // Edge-triggered: the queue is empty until the next edge.
            inARow = 0;
            co_await Acceptable(*this);
            continue;
        }
        // A client that gave up while queued: the next one is taken at once.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (!temporaryAcceptError(error)) co_return acceptError(error);
        pause = backOff(pause, error, makeRoom);
        LogLine("http: Accept error: " + acceptError(error).Text() + "; retrying in " +
                formatPause(pause));
        co_await Sleep(pause);
    }
}

int Listener::acceptNext() const {
    if (spareReached()) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

ServeError Listener::acceptError(int error) const {
    return {"accept tcp " + localAddress_, ErrnoError(error)};
}

std::coroutine_handle<> Listener::OnReady(std::uint32_t) {
    return parked_.Parked() ? parked_.Wake() : std::coroutine_handle<>{};
}

}  // namespace platform
