// Per-connection deadlines checked by one periodic sweep per thread, so that
// moving a deadline costs a store instead of re-arming a timer per request.
// Deadlines are in the loop's time (loop_time.h).
#pragma once

#include <boost/intrusive/list.hpp>

#include "platform/runtime/loop_time.h"

namespace platform {

/// One connection's current deadline, moved by a store; the connection is
/// the deadline. When it passes, the sweep calls Expire() once, and the
/// owner then ends on its own time (a connection closes its socket, and its
/// pending wait completes with an error). It leaves its sweeper when
/// destroyed.
struct DeadlineTag;
using DeadlineHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<DeadlineTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Deadline : public DeadlineHook {
public:
    Deadline() = default;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    virtual void Expire() noexcept = 0;

    void ExpiresAt(Clock::time_point at) { at_ = at; }
    void Disarm() { at_ = Clock::time_point::max(); }
    bool Expired(Clock::time_point now) const { return at_ <= now; }
    /// Leaves the sweeper.
    void Unlink() { DeadlineHook::unlink(); }

protected:
    ~Deadline() = default;

private:
    Clock::time_point at_ = Clock::time_point::max();
};

/// The deadlines of the connections on one thread; used from that thread only.
class DeadlineSweeper {
public:
    void Add(Deadline& deadline) { deadlines_.push_back(deadline); }
    /// Expires every owner whose deadline is at or before `now`.
    void Sweep(Clock::time_point now);

private:
    boost::intrusive::list<Deadline, boost::intrusive::base_hook<DeadlineHook>,
                           boost::intrusive::constant_time_size<false>>
        deadlines_;
};

}  // namespace platform
