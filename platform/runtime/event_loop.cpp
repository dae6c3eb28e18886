// The event loop: one epoll set per thread, an eventfd for posted calls, the
// earliest timer as the wait's time-out, and a closing list.
#include "platform/runtime/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/runtime/deadline.h"
#include "platform/runtime/system_error.h"
#include "platform/runtime/task.h"

namespace platform {
namespace {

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

// The loop this thread runs, for CurrentTime().
thread_local const EventLoop* runningHere = nullptr;


}  // namespace

EventLoop::EventLoop(TimeSource& time) : time_(time) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Level-triggered: a wake-up not yet read wakes the next wait too.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = this;
    if (epollFd_ < 0 || wakeFd_ < 0 ||
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        startError_ = LastError();
        stopped_ = true;
    }
}

EventLoop::~EventLoop() {
    AbandonAll();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

void EventLoop::AbandonAll() noexcept {
    // Dropping one thing may drop others (a connection's end ends its
    // waits), so this goes round until nothing is left.
    for (bool dropped = true; dropped;) {
        dropped = false;
        while (!held_.empty()) {
            LoopWaiter& waiter = held_.front();
            waiter.Abandon();
            if (!held_.empty() && &held_.front() == &waiter) held_.pop_front();
            dropped = true;
        }
        timers_.Clear();
        foundPassed_.clear();
        judged_.clear();
        redeliveries_.clear();
        std::vector<std::unique_ptr<LoopCall>> calls = std::move(deferred_);
        deferred_.clear();
        {
            std::lock_guard lock(postedMutex_);
            for (auto& call : posted_) calls.push_back(std::move(call));
            posted_.clear();
        }
        dropped = dropped || !calls.empty() || !closing_.empty();
        calls.clear();
        freeClosed();
    }
}

std::size_t EventLoop::run(Clock::time_point end, bool workOrNone) {
    runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const EventLoop* outer = std::exchange(runningHere, this);
    time_.Update();
    std::size_t handled = 0;
    while (!Stopped()) {
        if (!workOrNone && !hasWork()) break;
        // The turn, in the order of event_loop.h.
        const int ready = epollWait(epollFd_, events_, kBatch, waitTimeout(end));
        time_.Update();
        if (observer_ != nullptr) observer_->TurnBegan();
        ++turns_;
        if (ready > 0) handled += handleBatch(ready);
        // Deferred work runs one round a turn, so that a chain of it cannot
        // hold the sockets back.
        handled += runDeferred();
        handled += timers_.FireDue(time_.Now());
        if (!judged_.empty() || !foundPassed_.empty()) handled += judgeDeadlines();
        freeClosed();
        if (observer_ != nullptr) observer_->TurnEnded();
        if (end != Clock::time_point::max() && time_.Now() >= end) break;
    }
    runningHere = outer;
    runner_.store(std::thread::id{}, std::memory_order_relaxed);
    return handled;
}

std::size_t EventLoop::judgeDeadlines() {
    // Indexed, not iterated: an expiry may unjudge others of this round.
    for (std::size_t i = 0; i < judged_.size(); ++i) {
        if (Deadline* deadline = std::exchange(judged_[i], nullptr)) deadline->judge();
    }
    const std::size_t judged = judged_.size();
    judged_.clear();
    judged_.swap(foundPassed_);
    return judged;
}

void EventLoop::unjudge(Deadline& deadline) noexcept {
    for (auto* list : {&foundPassed_, &judged_}) {
        std::replace(list->begin(), list->end(), &deadline, static_cast<Deadline*>(nullptr));
    }
}

Clock::time_point EventLoop::CurrentTime() noexcept {
    return runningHere != nullptr ? runningHere->Now() : Clock::now();
}

Clock::duration EventLoop::waitTimeout(Clock::time_point end) const {
    if (!deferred_.empty() || !redeliveries_.empty() || !closing_.empty() ||
        !judged_.empty()) {
        return Clock::duration::zero();
    }
    const Clock::time_point wakeAt = std::min(end, timers_.Earliest());
    if (wakeAt == Clock::time_point::max()) return Clock::duration{-1};
    return std::max(wakeAt - time_.Now(), Clock::duration::zero());
}

std::size_t EventLoop::handleBatch(int count) {
    std::size_t handled = 0;
    batchNext_ = 0;
    batchEnd_ = count;
    while (batchNext_ < batchEnd_) {
        const epoll_event& event = events_[batchNext_++];
        void* target = event.data.ptr;
        if (target == nullptr) continue;
        if (target == this) {
            handled += runPosted();
        } else {
            if (auto woken = static_cast<Readiness*>(target)->OnReady(event.events)) woken.resume();
            ++handled;
        }
    }
    batchNext_ = batchEnd_ = 0;
    return handled;
}

void EventLoop::Stop() {
    stopped_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::hasWork() {
    if (!held_.empty() || !deferred_.empty() || !redeliveries_.empty() ||
        !closing_.empty()) {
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
    // One round: what it adds runs in the next turn.
    std::vector<Readiness*> ready = std::move(redeliveries_);
    redeliveries_.clear();
    std::vector<std::unique_ptr<LoopCall>> calls = std::move(deferred_);
    deferred_.clear();
    std::size_t handled = 0;
    // forget() clears an entry of this round through `pendingReady_`.
    pendingReady_ = &ready;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        if (Readiness* target = ready[i]) {
            ready[i] = nullptr;
            if (auto woken = target->OnReady(0)) woken.resume();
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

void EventLoop::freeClosed() noexcept {
    // Freeing one may close another (an owner and what it owns).
    while (!closing_.empty()) {
        LoopDisposable& closed = closing_.front();
        closing_.pop_front();
        delete &closed;
    }
}

std::error_code EventLoop::watch(int fd, Readiness& readiness) {
    AssertOnLoopThread();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &readiness;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return LastError();
    return {};
}

void EventLoop::unwatch(int fd) noexcept {
    AssertOnLoopThread();
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::forget(Readiness& readiness) noexcept {
    AssertOnLoopThread();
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
    AssertOnLoopThread();
    if (!waiter.ListHook<HeldTag>::is_linked()) held_.push_back(waiter);
}

void EventLoop::Release(LoopWaiter& waiter) noexcept {
    AssertOnLoopThread();
    waiter.ListHook<HeldTag>::unlink();
}

void task_detail::AssertOnLoopThread(const EventLoop& loop) noexcept { loop.AssertOnLoopThread(); }

std::error_code LoopWatch::Watch() noexcept {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    if (watched_) return {};
    const std::error_code error = loop_->watch(fd_, *this);
    watched_ = !error;
    return error;
}

void LoopWatch::End() noexcept {
    if (fd_ < 0) return;
    // Redeliveries may be pending whether or not the kernel watched it.
    loop_->forget(*this);
    if (owned_) {
        ::close(fd_);
    } else if (watched_) {
        loop_->unwatch(fd_);
    }
    fd_ = -1;
    watched_ = false;
}

}  // namespace platform
