// The recording wrapper that feeds the request counters.
#pragma once

#include <chrono>

#include "platform/http/http.h"

/// Where request durations are read from; tests substitute their own.
using MonotonicClock = std::chrono::steady_clock::time_point (*)();

/// Wraps `next` so that every request through it is counted in
/// GlobalMetrics: TotalRequests before `next` runs; its whole milliseconds
/// in TotalDurationMs and, when the last status `next` set is 400 or more, one
/// in TotalErrors after it ends, also when it ends by an exception, which
/// then passes on unchanged.
platform::RequestHandler RecordMetrics(
    platform::RequestHandler next,
    MonotonicClock clock = platform::MonotonicNow);
