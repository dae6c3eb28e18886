/*
 * Runs a TCP listener and a set of serving threads, each with its own event loop. Listening parses
 * the address and binds one acceptor on the first loop; serving then queues a deadline sweep on
 * each loop and the accept loop on the first, which the calling thread runs itself. The accept
 * loop deals new sockets out in turn and posts each to the loop that will own it, so a connection
 * is started on its own thread. A lasting accept error or a shutdown stops the loops, after which
 * the threads are joined and the outcome is returned.
 */
#include "platform/server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/async_operation.h"
#include "platform/connection.h"
#include "platform/cpus.h"
#include "platform/log.h"
#include "platform/serving_thread.h"
#include "platform/tcp_transport.h"

namespace platform {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Failures that pass by themselves (descriptors run out, a client gave up
// while queued): accepting is retried after a pause.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    // The values below are errno numbers; in another category the same number would mean something
    // else.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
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

std::string formatPause(std::chrono::milliseconds pause) {
    // Whole seconds are written as such: 1000 ms gives "1s", while 640 ms gives "640ms" and 1500
    // ms "1500ms".
    if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
    return std::to_string(pause.count()) + "ms";
}

// The `done` callback of the spawned tasks: null means the task ended without throwing, and
// nothing is logged.
void noteFailure(const std::exception_ptr& failure) {
    if (failure) LogLine("http: serving failed: " + DescribeException(failure));
}

// Closes, every `interval`, the thread's connections whose deadline has
// passed.
Task<void> sweepDeadlines(ServingThread& thread, Clock::duration interval) {
    asio::steady_timer timer(thread.loop);
    for (;;) {
        // Counted from now, after the previous sweep's work, so a slow sweep delays the next one
        // instead of overlapping it.
        timer.expires_after(interval);
        const auto ec = co_await AwaitOperation<boost::system::error_code>(
            [&](auto handler) { timer.async_wait(std::move(handler)); });
        if (ec) co_return;
        thread.sweeper.Sweep(Clock::now());
        thread.states.Trim();
        thread.parkedReads.Trim();
        // Trims the calling thread's own frame cache, which is why each thread needs a sweep task
        // running on its own loop.
        task_detail::TrimFrames();
    }
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view address) {
    // The last colon splits off the port: "[::1]:8085" gives host "::1" and port 8085, while
    // "::1:8085" leaves "::1" without brackets and is refused below.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = address.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so the end check refuses "80x"; 65536 does not fit
    // the 16 bits and comes back as an error.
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

struct Server::Impl {
    ServerOptions options;
    const ServeMux* mux = nullptr;
    // The first one runs in the thread that calls Serve() and also carries the acceptor; the
    // others get threads of their own.
    std::vector<std::unique_ptr<ServingThread>> workers;
    std::optional<tcp::acceptor> acceptor;
    std::string localAddress;
    ServeError failure;
    // Atomic because Shutdown() may set it from another thread while Serve() is running.
    std::atomic<bool> shutdown{false};

    ServeError listen();
    Task<void> acceptLoop();
    void stopAll() {
        for (auto& worker : workers) worker->loop.stop();
    }
};

ServeError Server::Impl::listen() {
    const std::string operation = "listen tcp " + options.address;
    const std::optional<ListenAddress> address = ParseListenAddress(options.address);
    if (!address) return {operation, std::make_error_code(std::errc::invalid_argument)};
    const std::uint16_t port = address->port;
    const bool wildcard = address->wildcard;

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (!wildcard) {
        // Takes a literal IP address; a host name is not looked up and ends here as an error.
        endpoint = tcp::endpoint(asio::ip::make_address(address->host, ec), port);
        if (ec) return {operation, ec};
    }

    acceptor.emplace(workers.front()->loop);
    if (wildcard) {
        // One IPv6 socket that also takes IPv4 clients, where the host has IPv6.
        endpoint = tcp::endpoint(tcp::v6(), port);
        acceptor->open(tcp::v6(), ec);
        if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
        // Reached when IPv6 cannot be opened or the socket cannot be made to take IPv4 too. The
        // open below overwrites `ec`, so the first failure is forgotten if IPv4 works.
        if (ec) {
            acceptor->close(ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
            acceptor->open(tcp::v4(), ec);
        }
    } else {
        acceptor->open(endpoint.protocol(), ec);
    }
    if (ec) return {operation + ": socket", ec};
    // Has to come before bind, which is where address reuse is decided.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return {operation + ": setsockopt", ec};
    acceptor->bind(endpoint, ec);
    if (ec) return {operation + ": bind", ec};
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {operation + ": listen", ec};
    localAddress = FormatEndpoint(acceptor->local_endpoint(ec));
    return {};
}

Task<void> Server::Impl::acceptLoop() {
    asio::steady_timer pauseTimer(workers.front()->loop);
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (;;) {
        // Connections are handed to the threads in turn; each connection
        // then stays on its thread.
        ServingThread& worker = *workers[next];
        // The acceptor waits on the first loop, but the new socket is created for the worker's
        // loop, where its later operations complete.
        auto [ec, socket] =
            co_await AwaitOperation<std::tuple<boost::system::error_code, TcpSocket>>(
                [&](auto handler) { acceptor->async_accept(worker.loop, std::move(handler)); });
        if (ec) {
            if (!temporaryAcceptError(ec)) {
                // Recorded before the loops stop, so that Serve() finds it once the first loop
                // returns.
                failure = {"accept tcp " + localAddress, ec};
                stopAll();
                co_return;
            }
            // Doubles from 5 ms up to a cap: 5, 10, 20 and so on to 640, then 1000 ms. A
            // successful accept sets it back to zero.
            pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
            LogLine("http: Accept error: accept tcp " + localAddress + ": " + ec.message() +
                    "; retrying in " + formatPause(pause));
            pauseTimer.expires_after(pause);
            co_await AwaitOperation<boost::system::error_code>(
                [&](auto handler) { pauseTimer.async_wait(std::move(handler)); });
            // `next` has not moved, so the retry offers the connection to the same worker.
            continue;
        }
        pause = 0ms;
        next = (next + 1) % workers.size();
        // The connection's clock starts now; its first request is read on its
        // own thread.
        const Clock::time_point acceptedAt = Clock::now();
        // This code runs on the first loop's thread; posting moves the start to the worker's. The
        // reference stays good because workers are held by pointer until the server is destroyed.
        // The lambda is mutable so that the socket can be moved out of it.
        asio::post(worker.loop, [socket = std::move(socket), &worker, acceptedAt]() mutable {
            Connection::Start(std::make_unique<ConnectionOver<TcpTransport>>(worker, acceptedAt,
                                                                             std::move(socket)));
        });
    }
}

Server::Server(ServerOptions options, const ServeMux& mux) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->mux = &mux;
    // Reads the stored copy, since the parameter has just been moved from.
    const ServerOptions& o = impl_->options;
    const unsigned threads = o.threads != 0 ? o.threads : UsableCpus();
    for (unsigned i = 0; i < threads; ++i) {
        impl_->workers.push_back(std::make_unique<ServingThread>(o, mux));
    }
}

Server::~Server() {
    // The listener belongs to the first thread's loop and must go before it.
    impl_->acceptor.reset();
    // Then the first loop, whose pending accept holds a socket of another
    // thread's loop, before the loop that socket belongs to.
    for (auto& worker : impl_->workers) worker.reset();
}

ServeError Server::Listen() { return impl_->listen(); }

// Gives 0 before listening, and also when the local endpoint cannot be read.
std::uint16_t Server::Port() const {
    boost::system::error_code ec;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

ServeError Server::Serve() {
    Impl& impl = *impl_;
    // Lets Serve() be called without Listen(); an acceptor that already exists is used as it is.
    if (!impl.acceptor) {
        if (ServeError error = impl.listen()) return error;
    }
    const auto& o = impl.options;
    // The sweep runs often enough to hold the shortest time-out to about 2 %.
    const Clock::duration interval = std::clamp<Clock::duration>(
        std::min({o.readHeaderTimeout, o.readTimeout, o.writeTimeout, o.idleTimeout}) / 50, 1ms,
        100ms);
    // Each task starts on the thread that runs its loop.
    for (auto& worker : impl.workers) {
        // Posting only queues the work; it starts when the loop runs below, on the thread that
        // Spawn requires.
        asio::post(worker->loop, [&thread = *worker, interval] {
            Spawn(thread.loop, sweepDeadlines(thread, interval), noteFailure);
        });
    }
    asio::post(impl.workers.front()->loop,
               [&impl] { Spawn(impl.workers.front()->loop, impl.acceptLoop(), noteFailure); });

    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread runs loop 0 itself.
    for (std::size_t i = 1; i < impl.workers.size(); ++i) {
        threads.emplace_back([&loop = impl.workers[i]->loop] { loop.run(); });
    }
    impl.workers.front()->loop.run();
    // However the first loop came to return, the others must be told to stop, or the joins below
    // would wait on them.
    impl.stopAll();
    for (auto& thread : threads) thread.join();
    // An accept failure takes precedence over a shutdown; a shutdown alone is reported as
    // operation_canceled.
    if (!impl.failure && impl.shutdown) {
        return {"serve", std::make_error_code(std::errc::operation_canceled)};
    }
    return impl.failure;
}

void Server::Shutdown() {
    // Set before the loops stop, so that Serve() sees it when it wakes.
    impl_->shutdown = true;
    impl_->stopAll();
}

ServeError ListenAndServe(const ServerOptions& options, const ServeMux& mux) {
    // Local to this call, so the listener and the loops are destroyed on return, after Serve() has
    // joined its threads.
    Server server(options, mux);
    if (ServeError error = server.Listen()) return error;
    return server.Serve();
}

}  // namespace platform
