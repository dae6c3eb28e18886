// The /metrics handler: the three counters as Prometheus text format 0.0.4.
#include "exporter.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "model.h"

namespace {

// One "<name> <value>\n" sample line; 20 digits hold 2^64 - 1.
void writeSample(platform::ResponseWriter& w, std::string_view name, std::uint64_t value) {
    char line[64];
    char* end = std::copy(name.begin(), name.end(), line);
    *end++ = ' ';
    end = std::to_chars(end, line + sizeof line, value).ptr;
    *end++ = '\n';
    w.Write({line, static_cast<std::size_t>(end - line)});
}

}  // namespace

platform::Task<void> MetricsHandler(platform::ResponseWriter& w, platform::Request&) {
    // All three are read before anything is written: the body shows these
    // values even if the counters move meanwhile.
    const std::uint64_t reqs = GlobalMetrics.TotalRequests.load();
    const std::uint64_t errs = GlobalMetrics.TotalErrors.load();
    const std::uint64_t durationms = GlobalMetrics.TotalDurationMs.load();

    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write("# HELP vantrel_requests_total Total number of HTTP requests processed.\n");
    w.Write("# TYPE vantrel_requests_total counter\n");
    writeSample(w, "vantrel_requests_total", reqs);
    w.Write(
        "# HELP vantrel_errors_total Total number of HTTP requests answered with a status of 400 "
        "or more.\n");
    w.Write("# TYPE vantrel_errors_total counter\n");
    writeSample(w, "vantrel_errors_total", errs);
    w.Write("# HELP vantrel_duration_total Total duration of HTTP requests in millseconds.\n");
    w.Write("# TYPE vantrel_duration_total counter\n");
    writeSample(w, "vantrel_duration_total", durationms);
    co_return;
}
