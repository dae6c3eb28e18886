// The server: its serving threads, each an event loop, and the listener that
// hands them connections.
#include "platform/http/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/serving_thread.h"
#include "platform/net/listener.h"
#include "platform/net/tcp_transport.h"
#include "platform/process/cpus.h"
#include "platform/runtime/log.h"

namespace platform {

namespace {

void noteFailure(const std::exception_ptr& failure) {
    if (failure) LogLine("http: serving failed: " + DescribeException(failure));
}

#ifdef VANTREL_SANITIZED
constexpr std::size_t kSpareDescriptors = 4;
#else
constexpr std::size_t kSpareDescriptors = 0;
#endif

}  // namespace

struct Server::Impl {
    // Asks the listener's loop for the graceful stop when its descriptor
    // (a signal handler's, which it borrows) becomes readable.
    struct DrainRequest final : LoopWatch {
        explicit DrainRequest(EventLoop& loop) : LoopWatch(loop) {}
        Impl* impl = nullptr;
        using LoopWatch::Borrow;
        using LoopWatch::End;
        using LoopWatch::Watch;
        std::coroutine_handle<> OnReady(std::uint32_t) override {
            std::uint64_t count = 0;
            if (::read(Fd(), &count, sizeof count) == sizeof count) impl->drain();
            return {};
        }
    };

    ServerOptions options;
    const ServeMux* mux = nullptr;
    // On the first thread's loop, once there is one.
    std::optional<DrainRequest> drainRequest;
    // Declared before the threads, whose pooled states hold shares of it.
    std::optional<MemoryBudget> requestMemory;
    FreedMemoryReturn memoryReturn;
    std::vector<std::unique_ptr<ServingThread>> workers;
    std::optional<Listener> listener;
    ServeError failure;
    std::atomic<bool> shutdown{false};
    // Connections open on every thread.
    std::atomic<std::size_t> openConnections{0};

    Listener& listenerOnFirstLoop() {
        if (!listener) listener.emplace(workers.front()->loop);
        return *listener;
    }
    // Set on the listener's thread when the graceful stop begins.
    bool draining = false;

    Task<void> acceptLoop();
    RoomMade makeRoom();
    void stopAll() {
        for (auto& worker : workers) worker->loop.Stop();
    }
    // Begins the graceful stop, on the listener's thread.
    void drain();
    Task<void> endDrainAfter(Clock::duration bound);
};

Task<void> Server::Impl::acceptLoop() {
    failure = co_await listener->AcceptLoop(workers.size(), [this](std::size_t i,
                                                                   AcceptedSocket socket) {
        ServingThread& worker = *workers[i];
        openConnections.fetch_add(1, std::memory_order_relaxed);
        // The connection is served, and its clock started, on its own thread.
        auto start = [socket = std::move(socket), &worker]() mutable {
            Connection::Start(std::make_unique<ConnectionOver<TcpTransport>>(
                worker, worker.loop, std::move(socket)));
        };
        // The listener's own thread takes its share without a wake-up.
        if (i == 0) {
            worker.loop.Defer(std::move(start));
        } else {
            worker.loop.Post(std::move(start));
        }
    }, [this] { return makeRoom(); });
    // A graceful stop closed the listener: serving goes on meanwhile.
    if (failure || !draining) stopAll();
}

void Server::Impl::drain() {
    if (draining) return;
    draining = true;
    // Connections that reach a supervisor's socket from now on wait there
    // for the next process.
    if (listener) listener->Close();
    Spawn(workers.front()->loop, endDrainAfter(options.drainTimeout), noteFailure);
    // Each thread closes its own connections. A thread whose last
    // connection closes before it hears of the stop finds none left here.
    for (auto& worker : workers) {
        auto begin = [this, &thread = *worker] {
            thread.draining = true;
            thread.CloseIdlest(std::numeric_limits<std::size_t>::max(), false);
            if (openConnections.load(std::memory_order_relaxed) == 0) stopAll();
        };
        if (worker == workers.front()) {
            begin();
        } else {
            worker->loop.Post(std::move(begin));
        }
    }
}

Task<void> Server::Impl::endDrainAfter(Clock::duration bound) {
    co_await Sleep(bound);
    stopAll();
}

RoomMade Server::Impl::makeRoom() {
    // As many as nginx gives up at a time: an eighth of the idle and silent
    // ones, at least one and at most 32, on each thread.
    auto share = [](std::size_t idle) { return std::clamp<std::size_t>(idle / 8, 1, 32); };
    RoomMade room;
    ServingThread& own = *workers.front();
    room.now = own.CloseIdlest(share(own.idleCount.load(std::memory_order_relaxed)), true);
    for (std::size_t i = 1; i < workers.size(); ++i) {
        ServingThread& other = *workers[i];
        const std::size_t idle = other.idleCount.load(std::memory_order_relaxed);
        if (idle == 0) continue;
        room.soon += share(idle);
        other.loop.Post([&other, count = share(idle)] { other.CloseIdlest(count, true); });
    }
    return room;
}

Server::Server(ServerOptions options, const ServeMux& mux) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->mux = &mux;
    const ServerOptions& o = impl_->options;
    impl_->requestMemory.emplace(o.requestMemoryBytes);
    KeepFreedMemory();
    const unsigned threads = o.threads != 0 ? o.threads : UsableCpus();
    for (unsigned i = 0; i < threads; ++i) {
        impl_->workers.push_back(std::make_unique<ServingThread>(
            o, mux, *impl_->requestMemory, o.clock != nullptr ? *o.clock : SteadyTime()));
        impl_->workers.back()->openConnections = &impl_->openConnections;
        impl_->workers.back()->memoryReturn = &impl_->memoryReturn;
        impl_->workers.back()->drained = [impl = impl_.get()] { impl->stopAll(); };
    }
    impl_->drainRequest.emplace(impl_->workers.front()->loop);
    impl_->drainRequest->impl = impl_.get();
}

Server::~Server() {
    // Connections closed from here on end no drain.
    for (auto& worker : impl_->workers) worker->drained = nullptr;
    // The listener and the drain request are watched by the first thread's
    // loop and must go before it.
    impl_->listener.reset();
    impl_->drainRequest.reset();
    for (auto& worker : impl_->workers) worker.reset();
}

ServeError Server::Listen() {
    for (const auto& worker : impl_->workers) {
        if (const std::error_code& error = worker->loop.StartError()) {
            return {"listen tcp " + impl_->options.address + ": epoll", error};
        }
    }
    Listener& listener = impl_->listenerOnFirstLoop();
    if (impl_->options.listeningSocket >= 0) {
        listener.Adopt(std::exchange(impl_->options.listeningSocket, -1));
        return {};
    }
    return listener.Listen(impl_->options.address);
}

std::uint16_t Server::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

ServeError Server::Serve() {
    Impl& impl = *impl_;
    if (!impl.listener || !impl.listener->Listening()) {
        if (ServeError error = Listen()) return error;
    }
    // UndefinedBehaviorSanitizer's type check opens a pipe when it misses
    // its cache: a build with it keeps descriptors free for that.
    impl.listener->KeepDescriptorsFree(kSpareDescriptors, impl.openConnections);
    // The accept loop starts on the thread that runs its loop.
    impl.workers.front()->loop.Post(
        [&impl] { Spawn(impl.workers.front()->loop, impl.acceptLoop(), noteFailure); });
    if (impl.drainRequest->Open()) {
        impl.workers.front()->loop.Post([&impl] {
            if (const std::error_code error = impl.drainRequest->Watch()) {
                LogLine("http: cannot watch for a graceful stop: " + error.message());
            }
        });
    }

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl.workers.size(); ++i) {
        threads.emplace_back([&loop = impl.workers[i]->loop] { loop.RunUntilStopped(); });
    }
    impl.workers.front()->loop.RunUntilStopped();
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

void Server::Drain() {
    impl_->workers.front()->loop.Post([impl = impl_.get()] { impl->drain(); });
}

void Server::DrainWhenReadable(int fd) { impl_->drainRequest->Borrow(fd); }

}  // namespace platform
