// Per-connection deadlines checked by one periodic sweep per thread, so that
// moving a deadline costs a store instead of re-arming a timer per request.
#pragma once

#include <chrono>

namespace platform {

using Clock = std::chrono::steady_clock;

/// What a deadline ends when it passes: the sweep calls Expire() once, and
/// the owner then ends on its own time (a connection closes its socket, and
/// its pending wait completes with an error).
class Expiring {
public:
    virtual void Expire() noexcept = 0;

protected:
    ~Expiring() = default;
};

/// One connection's current deadline, moved by a store.
class Deadline {
public:
    explicit Deadline(Expiring& owner) : owner_(owner) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void ExpiresAt(Clock::time_point at) { at_ = at; }
    void Disarm() { at_ = Clock::time_point::max(); }
    bool Expired(Clock::time_point now) const { return at_ <= now; }

private:
    friend class DeadlineSweeper;
    Expiring& owner_;
    Clock::time_point at_ = Clock::time_point::max();
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
};

/// The deadlines of the connections on one thread; used from that thread only.
class DeadlineSweeper {
public:
    void Add(Deadline& deadline);
    void Remove(Deadline& deadline);
    /// Expires every owner whose deadline is at or before `now`.
    void Sweep(Clock::time_point now);

private:
    Deadline* head_ = nullptr;
};

}  // namespace platform
