#include "platform/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/connection.h"
#include "platform/log.h"
#include "platform/tcp_transport.h"

namespace platform {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {


// Failures that pass by themselves (descriptors run out, a client gave up
// while queued): accepting is retried after a pause.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
        case ECONNRESET: case EINTR: case EPROTO: case EPERM: case ETIMEDOUT: case EAGAIN:
            return true;
        default:
            return false;
    }
}

std::string formatPause(std::chrono::milliseconds pause) {
    if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
    return std::to_string(pause.count()) + "ms";
}

void noteFailure(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        LogLine(std::string("http: connection failed: ") + e.what());
    } catch (...) {
        LogLine("http: connection failed");
    }
}

// Blocks of one size recycled on one thread: the storage of parked
// connections' pending reads, which would otherwise cost a malloc and a free
// per request. Asio's own per-thread recycling is not used for them because
// it hands out any cached block big enough, often a larger one left by
// another operation, which an idle connection would then hold.
class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (void* block : free_) ::operator delete(block);
    }

    void* Allocate(std::size_t size) {
        if (size != size_ || free_.empty()) return ::operator new(size);
        void* block = free_.back();
        free_.pop_back();
        return block;
    }
    void Deallocate(void* block, std::size_t size) {
        if ((size_ == 0 || size == size_) && free_.size() < kKept) {
            size_ = size;
            free_.push_back(block);
            return;
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t kKept = 64;
    std::size_t size_ = 0;
    std::vector<void*> free_;
};

template <class T>
struct BlockCacheAllocator {
    using value_type = T;
    explicit BlockCacheAllocator(BlockCache& cache) noexcept : cache(&cache) {}
    template <class U>
    BlockCacheAllocator(const BlockCacheAllocator<U>& other) noexcept : cache(other.cache) {}
    T* allocate(std::size_t n) { return static_cast<T*>(cache->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { cache->Deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockCacheAllocator<U>& other) const noexcept {
        return cache == other.cache;
    }

    BlockCache* cache;
};

// One serving thread: its event loop and what its connections share. The
// loop is declared last so that it, and the connections it holds, go first.
struct Worker {
    explicit Worker(const ConnectionSettings& connectionSettings) : settings(connectionSettings) {}

    const ConnectionSettings& settings;
    DeadlineSweeper sweeper;
    StatePool pool;
    BlockCache parkedReads;
    asio::io_context context{1};
};

// A connection between two busy spells: its socket, its deadline and room
// for the first bytes of its next request, and no coroutine, so that an idle
// connection costs a few hundred bytes.
struct TcpConnection {
    TcpConnection(TcpSocket socket, Worker& owner, Clock::time_point acceptedAt)
        : transport(std::move(socket)),
          deadline(transport),
          worker(owner),
          nextRequestStart(acceptedAt) {
        worker.sweeper.Add(deadline);
    }
    ~TcpConnection() { worker.sweeper.Remove(deadline); }
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    TcpTransport transport;
    Deadline deadline;
    Worker& worker;
    // When the next request's clock started: accept, for a new connection;
    // otherwise unset (the epoch) until its first bytes arrive.
    Clock::time_point nextRequestStart;
    std::array<char, kIdleReadSize> firstBytes;
};

void serveRequests(std::unique_ptr<TcpConnection> connection, std::size_t received);

// Parks the connection until its next request begins to arrive, or its
// deadline closes it.
void waitForRequest(std::unique_ptr<TcpConnection> connection, Clock::time_point deadline) {
    connection->deadline.ExpiresAt(deadline);
    TcpSocket& socket = connection->transport.Socket();
    const auto firstBytes = asio::buffer(connection->firstBytes);
    const BlockCacheAllocator<void> allocator(connection->worker.parkedReads);
    // A read rather than a bare wait: Asio re-arms epoll for every wait, but
    // tries a read at once only when readiness was seen, without a syscall.
    socket.async_read_some(
        firstBytes, asio::bind_allocator(allocator,
                                         [connection = std::move(connection)](
                                             const boost::system::error_code& ec,
                                             std::size_t received) mutable {
                                             if (ec || received == 0) return;
                                             serveRequests(std::move(connection), received);
                                         }));
}

void serveRequests(std::unique_ptr<TcpConnection> connection, std::size_t received) {
    TcpConnection& c = *connection;
    const Clock::time_point requestStart =
        c.nextRequestStart == Clock::time_point{} ? Clock::now() : c.nextRequestStart;
    c.nextRequestStart = {};
    // A request that never has to wait is served within this call.
    Spawn(c.worker.context,
          ServeRequests(c.transport, c.deadline, c.worker.settings, &c.worker.pool, requestStart,
                        {c.firstBytes.data(), received}),
          [connection = std::move(connection)](std::exception_ptr failure, bool idle) mutable {
              noteFailure(failure);
              if (failure || !idle) return;
              const auto idleTimeout = connection->worker.settings.idleTimeout;
              waitForRequest(std::move(connection), Clock::now() + idleTimeout);
          });
}

asio::awaitable<void> sweepDeadlines(Worker& worker, Clock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        worker.sweeper.Sweep(Clock::now());
    }
}

}  // namespace

std::string ServeError::Text() const { return operation + ": " + code.message(); }

struct Server::Impl {
    ServerOptions options;
    ConnectionSettings settings;
    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<tcp::acceptor> acceptor;
    std::string localAddress;
    ServeError failure;
    std::atomic<bool> shutdown{false};

    ServeError listen();
    asio::awaitable<void> acceptLoop();
    void stopAll() {
        for (auto& worker : workers) worker->context.stop();
    }
};

ServeError Server::Impl::listen() {
    const std::string operation = "listen tcp " + options.address;
    const auto colon = options.address.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos ||
        std::from_chars(options.address.data() + colon + 1,
                        options.address.data() + options.address.size(), port)
                .ptr != options.address.data() + options.address.size()) {
        return {operation, std::make_error_code(std::errc::invalid_argument)};
    }
    std::string host = options.address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
    if (!wildcard) {
        endpoint = tcp::endpoint(asio::ip::make_address(host, ec), port);
        if (ec) return {operation, ec};
    }

    acceptor.emplace(workers.front()->context);
    if (wildcard) {
        // One IPv6 socket that also takes IPv4 clients, where the host has IPv6.
        endpoint = tcp::endpoint(tcp::v6(), port);
        acceptor->open(tcp::v6(), ec);
        if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            acceptor->close(ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor->open(tcp::v4(), ec);
        }
    } else {
        acceptor->open(endpoint.protocol(), ec);
    }
    if (ec) return {operation + ": socket", ec};
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return {operation + ": setsockopt", ec};
    acceptor->bind(endpoint, ec);
    if (ec) return {operation + ": bind", ec};
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {operation + ": listen", ec};
    localAddress = FormatEndpoint(acceptor->local_endpoint(ec));
    return {};
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (;;) {
        // Connections are handed to the threads in turn; each connection
        // then stays on its thread.
        Worker& worker = *workers[next];
        auto [ec, socket] =
            co_await acceptor->async_accept(worker.context, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!temporaryAcceptError(ec)) {
                failure = {"accept tcp " + localAddress, ec};
                stopAll();
                co_return;
            }
            pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
            LogLine("http: Accept error: accept tcp " + localAddress + ": " + ec.message() +
                    "; retrying in " + formatPause(pause));
            pauseTimer.expires_after(pause);
            co_await pauseTimer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = 0ms;
        next = (next + 1) % workers.size();
        // The connection's clock starts now; its first request is read on its
        // own thread.
        const Clock::time_point acceptedAt = Clock::now();
        asio::post(worker.context, [socket = std::move(socket), &worker, acceptedAt]() mutable {
            waitForRequest(std::make_unique<TcpConnection>(std::move(socket), worker, acceptedAt),
                           acceptedAt + worker.settings.readHeaderTimeout);
        });
    }
}

Server::Server(ServerOptions options, const ServeMux& mux) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    const ServerOptions& o = impl_->options;
    impl_->settings = ConnectionSettings{&mux,          o.readHeaderTimeout, o.readTimeout,
                                         o.writeTimeout, o.idleTimeout,       o.maxHeaderBytes};
    const unsigned threads =
        o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        impl_->workers.push_back(std::make_unique<Worker>(impl_->settings));
    }
}

Server::~Server() {
    // The listener belongs to the first thread's loop and must go before it.
    impl_->acceptor.reset();
}

ServeError Server::Listen() { return impl_->listen(); }

std::uint16_t Server::Port() const {
    boost::system::error_code ec;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

ServeError Server::Serve() {
    Impl& impl = *impl_;
    if (!impl.acceptor) {
        if (ServeError error = impl.listen()) return error;
    }
    const auto& o = impl.options;
    // The sweep runs often enough to hold the shortest time-out to about 2 %.
    const Clock::duration interval = std::clamp<Clock::duration>(
        std::min({o.readHeaderTimeout, o.readTimeout, o.writeTimeout, o.idleTimeout}) / 50, 1ms,
        100ms);
    for (auto& worker : impl.workers) {
        asio::co_spawn(worker->context, sweepDeadlines(*worker, interval), noteFailure);
    }
    asio::co_spawn(impl.workers.front()->context, impl.acceptLoop(), noteFailure);

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl.workers.size(); ++i) {
        threads.emplace_back([&context = impl.workers[i]->context] { context.run(); });
    }
    impl.workers.front()->context.run();
    impl.stopAll();
    for (auto& thread : threads) thread.join();
    if (!impl.failure && impl.shutdown) {
        return {"serve", std::make_error_code(std::errc::operation_canceled)};
    }
    return impl.failure;
}

void Server::Shutdown() {
    impl_->shutdown = true;
    impl_->stopAll();
}

ServeError ListenAndServe(const ServerOptions& options, const ServeMux& mux) {
    Server server(options, mux);
    if (ServeError error = server.Listen()) return error;
    return server.Serve();
}

}  // namespace platform
