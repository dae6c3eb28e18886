// The service's only shared state: three request counters.
#pragma once

#include <atomic>
#include <cstdint>

/// Request counters. Every access is one sequentially consistent atomic
/// operation on one field; additions wrap modulo 2^64.
struct Metrics {
    /// Requests that entered a wrapped handler.
    std::atomic<std::uint64_t> TotalRequests{0};
    /// Wrapped requests whose recorded status was 400 or more when their handler finished.
    std::atomic<std::uint64_t> TotalErrors{0};
    /// Sum of the finished wrapped requests' durations, in whole milliseconds.
    std::atomic<std::uint64_t> TotalDurationMs{0};
};

/// The one process-wide record, zero at start, never reset.
extern Metrics GlobalMetrics;
