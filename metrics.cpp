// The recording wrapper: the status a handler sets, its duration, and the counts.
#include "metrics.h"

#include <cstdint>

#include "model.h"

namespace {

// Captures the status a handler sets and forwards exactly the three
// operations of the interface, nothing more.
class metricsResponseWriter final : public platform::ResponseWriter {
public:
    explicit metricsResponseWriter(platform::ResponseWriter& w) : ResponseWriter(w) {}

    platform::HeaderMap& Header() override { return ResponseWriter.Header(); }
    platform::WriteResult Write(std::string_view bytes) override {
        return ResponseWriter.Write(bytes);
    }
    void WriteHeader(int code) override {
        statusCode = code;
        ResponseWriter.WriteHeader(code);
    }

    platform::ResponseWriter& ResponseWriter;
    std::int64_t statusCode = 200;
};

// The accounting at the end of a wrapped request; runs once, when the
// wrapped handler returns or throws.
class recordOnExit {
public:
    recordOnExit(const metricsResponseWriter& mw, MonotonicClock clock,
                 std::chrono::steady_clock::time_point start)
        : mw_(mw), clock_(clock), start_(start) {}
    recordOnExit(const recordOnExit&) = delete;
    recordOnExit& operator=(const recordOnExit&) = delete;

    ~recordOnExit() {
        const std::int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start_).count();
        GlobalMetrics.TotalDurationMs.fetch_add(static_cast<std::uint64_t>(elapsed));
        if (mw_.statusCode >= 400) GlobalMetrics.TotalErrors.fetch_add(1);
    }

private:
    const metricsResponseWriter& mw_;
    MonotonicClock clock_;
    std::chrono::steady_clock::time_point start_;
};

platform::Task<void> recordRequest(const platform::RequestHandler& next, MonotonicClock clock,
                                   platform::ResponseWriter& w, platform::Request& r) {
    const auto start = clock();
    metricsResponseWriter mw(w);
    GlobalMetrics.TotalRequests.fetch_add(1);
    recordOnExit done(mw, clock, start);
    co_await next(mw, r);
}

}  // namespace

platform::RequestHandler RecordMetrics(platform::RequestHandler next, MonotonicClock clock) {
    // The returned handler owns `next`; each call refers to it only for the
    // duration of that request.
    return [next = std::move(next), clock](platform::ResponseWriter& w, platform::Request& r) {
        return recordRequest(next, clock, w, r);
    };
}
