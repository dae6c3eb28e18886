// The event loop: one epoll set per thread, an eventfd for posted calls, and
// the earliest timer as the wait's time-out.
#include "platform/runtime/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// epoll_pwait2 takes its time-out in nanoseconds, so that a timer is not
// rounded up to the next millisecond. Kernels and emulators without it
// answer ENOSYS, and a seccomp filter that predates it may answer EPERM:
// after any failure but an interruption, epoll_wait is used from then on.
std::atomic<bool> pwait2Missing{false};

int epollWait(int epollFd, epoll_event* events, int size, Clock::duration timeout) {
    if (timeout < Clock::duration::zero()) return ::epoll_wait(epollFd, events, size, -1);
    if (!pwait2Missing.load(std::memory_order_relaxed)) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        const timespec span{static_cast<time_t>(ns / 1'000'000'000),
                            static_cast<long>(ns % 1'000'000'000)};
        const int n = ::epoll_pwait2(epollFd, events, size, &span, nullptr);
        if (n >= 0 || errno == EINTR) return n;
        pwait2Missing.store(true, std::memory_order_relaxed);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return ::epoll_wait(epollFd, events, size, static_cast<int>(std::min<long long>(ms, 1 << 30)));
}

}  // namespace

EventLoop::EventLoop() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Level-triggered: a wake-up not yet read wakes the next wait too.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = this;
    if (epollFd_ < 0 || wakeFd_ < 0 ||
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        startError_ = lastError();
        stopped_ = true;
    }
}

EventLoop::~EventLoop() {
    abandonAll();
    pauses_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

void EventLoop::abandonAll() noexcept {
    // Dropping one thing may drop others (a connection's end ends its
    // waits), so this goes round until nothing is left.
    for (bool dropped = true; dropped;) {
        dropped = false;
        while (held_ != nullptr) {
            LoopWaiter* waiter = held_;
            waiter->Abandon();
            if (held_ == waiter) Release(*waiter);
            dropped = true;
        }
        timers_.clear();
        redeliveries_.clear();
        std::vector<std::unique_ptr<LoopCall>> calls = std::move(deferred_);
        deferred_.clear();
        {
            std::lock_guard lock(postedMutex_);
            for (auto& call : posted_) calls.push_back(std::move(call));
            posted_.clear();
        }
        dropped = dropped || !calls.empty();
        calls.clear();
    }
}

std::size_t EventLoop::RunUntil(Clock::time_point end) {
    std::size_t handled = 0;
    while (!Stopped()) {
        handled += runDeferred();
        if (Stopped() || (end == Clock::time_point::max() && !hasWork())) break;
        Clock::time_point wakeAt = end;
        for (const LoopTimer* timer : timers_) wakeAt = std::min(wakeAt, timer->at_);
        Clock::duration timeout = Clock::duration{-1};
        if (!deferred_.empty() || !redeliveries_.empty()) {
            timeout = Clock::duration::zero();
        } else if (wakeAt != Clock::time_point::max()) {
            timeout = std::max(wakeAt - Clock::now(), Clock::duration::zero());
        }
        const int n = epollWait(epollFd_, events_, kBatch, timeout);
        if (n > 0) {
            batchNext_ = 0;
            batchEnd_ = n;
            while (batchNext_ < batchEnd_) {
                const epoll_event& event = events_[batchNext_++];
                void* target = event.data.ptr;
                if (target == nullptr) continue;
                if (target == this) {
                    handled += runPosted();
                } else {
                    static_cast<Readiness*>(target)->OnReady(event.events);
                    ++handled;
                }
            }
            batchNext_ = batchEnd_ = 0;
        }
        if (!timers_.empty()) handled += fireTimers();
        if (end != Clock::time_point::max() && Clock::now() >= end) break;
    }
    return handled;
}

void EventLoop::Stop() {
    stopped_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::hasWork() {
    if (heldCount_ != 0 || !timers_.empty() || !deferred_.empty() || !redeliveries_.empty()) {
        return true;
    }
    std::lock_guard lock(postedMutex_);
    return !posted_.empty();
}

void EventLoop::post(std::unique_ptr<LoopCall> call) {
    bool signal = false;
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(call));
        signal = !std::exchange(wakeSignalled_, true);
    }
    if (signal) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

std::size_t EventLoop::runPosted() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
    std::vector<std::unique_ptr<LoopCall>> calls;
    {
        std::lock_guard lock(postedMutex_);
        calls.swap(posted_);
        wakeSignalled_ = false;
    }
    for (auto& call : calls) {
        call->Run();
        call.reset();
    }
    return calls.size();
}

std::size_t EventLoop::runDeferred() {
    if (redeliveries_.empty() && deferred_.empty()) return 0;
    // One round: what it adds runs after the next look at the descriptors,
    // so that a chain of deferred work cannot hold the loop's sockets back.
    std::vector<Readiness*> ready = std::move(redeliveries_);
    redeliveries_.clear();
    std::vector<std::unique_ptr<LoopCall>> calls = std::move(deferred_);
    deferred_.clear();
    std::size_t handled = 0;
    // Forget() clears an entry of this round through `pendingReady_`.
    pendingReady_ = &ready;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        if (Readiness* target = ready[i]) {
            ready[i] = nullptr;
            target->OnReady(0);
            ++handled;
        }
    }
    pendingReady_ = nullptr;
    for (auto& call : calls) {
        call->Run();
        call.reset();
    }
    return handled + calls.size();
}

std::size_t EventLoop::fireTimers() {
    const Clock::time_point now = Clock::now();
    std::size_t fired = 0;
    // A timer's call may arm or disarm timers, itself included.
    for (bool again = true; again;) {
        again = false;
        for (LoopTimer* timer : timers_) {
            if (timer->at_ <= now) {
                Disarm(*timer);
                timer->OnTime();
                ++fired;
                again = true;
                break;
            }
        }
    }
    return fired;
}

std::error_code EventLoop::Watch(int fd, Readiness& readiness) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &readiness;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return lastError();
    return {};
}

void EventLoop::Forget(Readiness& readiness) noexcept {
    for (int i = batchNext_; i < batchEnd_; ++i) {
        if (events_[i].data.ptr == &readiness) events_[i].data.ptr = nullptr;
    }
    std::replace(redeliveries_.begin(), redeliveries_.end(), &readiness,
                 static_cast<Readiness*>(nullptr));
    if (pendingReady_ != nullptr) {
        std::replace(pendingReady_->begin(), pendingReady_->end(), &readiness,
                     static_cast<Readiness*>(nullptr));
    }
}

void EventLoop::Hold(LoopWaiter& waiter) noexcept {
    if (waiter.held_) return;
    waiter.held_ = true;
    waiter.prev_ = nullptr;
    waiter.next_ = held_;
    if (held_ != nullptr) held_->prev_ = &waiter;
    held_ = &waiter;
    ++heldCount_;
}

void EventLoop::Release(LoopWaiter& waiter) noexcept {
    if (!waiter.held_) return;
    (waiter.prev_ != nullptr ? waiter.prev_->next_ : held_) = waiter.next_;
    if (waiter.next_ != nullptr) waiter.next_->prev_ = waiter.prev_;
    waiter.prev_ = waiter.next_ = nullptr;
    waiter.held_ = false;
    --heldCount_;
}

void EventLoop::Arm(LoopTimer& timer, Clock::time_point at) {
    timer.at_ = at;
    if (!timer.armed_) {
        timer.armed_ = true;
        timers_.push_back(&timer);
    }
}

void EventLoop::Disarm(LoopTimer& timer) noexcept {
    if (!timer.armed_) return;
    timer.armed_ = false;
    std::erase(timers_, &timer);
}

}  // namespace platform
