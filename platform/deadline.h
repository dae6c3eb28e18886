// Per-connection deadlines checked by one periodic sweep per thread, so that
// moving a deadline costs a store instead of re-arming a timer per request.
#pragma once

#include <chrono>

#include "platform/transport.h"

namespace platform {

using Clock = std::chrono::steady_clock;

/// One connection's current deadline; the sweep closes its transport once
/// the deadline has passed.
class Deadline {
public:
    explicit Deadline(Transport& transport) : transport_(transport) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void ExpiresAt(Clock::time_point at) { at_ = at; }
    void Disarm() { at_ = Clock::time_point::max(); }
    bool Expired(Clock::time_point now) const { return at_ <= now; }

private:
    friend class DeadlineSweeper;
    Transport& transport_;
    Clock::time_point at_ = Clock::time_point::max();
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
};

/// The deadlines of the connections on one thread; used from that thread only.
class DeadlineSweeper {
public:
    void Add(Deadline& deadline);
    void Remove(Deadline& deadline);
    /// Closes every connection whose deadline is at or before `now`.
    void Sweep(Clock::time_point now);

private:
    Deadline* head_ = nullptr;
};

}  // namespace platform
