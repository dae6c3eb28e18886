// The hot parts of one request, without sockets: the recording wrapper's
// accounting, rendering the /metrics body, routing and framing.
#include <benchmark/benchmark.h>

#include "platform/runtime/event_loop.h"

#include "exporter.h"
#include "metrics.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/router.h"

namespace {
namespace asio = boost::asio;

constexpr std::string_view kBody = R"({"error":"The html have some problem"})";

// The Hello endpoint without its pause: what is left is the wrapper's work.
platform::Task<void> trivialHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write(kBody);
    co_return;
}

// Runs `handler` once per iteration, with a fresh Response over reused
// buffers, as a connection does per request; these handlers never wait, so
// each run ends within Spawn.
void runHandler(benchmark::State& state, const platform::RequestHandler& handler) {
    platform::EventLoop context;
    platform::ResponseBuffers buffers;
    platform::Request request{"GET", "/Hello", 11};
    for (auto _ : state) {
        platform::Response response(buffers, false);
        platform::Spawn(context, handler(response, request), [](std::exception_ptr) {});
        benchmark::DoNotOptimize(response.Status());
    }
}

void BM_TrivialHandler(benchmark::State& state) {
    const platform::RequestHandler handler = trivialHandler;
    runHandler(state, handler);
}
BENCHMARK(BM_TrivialHandler);

void BM_RecordMetricsTrivialHandler(benchmark::State& state) {
    const platform::RequestHandler handler = RecordMetrics(trivialHandler);
    runHandler(state, handler);
}
BENCHMARK(BM_RecordMetricsTrivialHandler);

void BM_MetricsHandler(benchmark::State& state) {
    const platform::RequestHandler handler = MetricsHandler;
    runHandler(state, handler);
}
BENCHMARK(BM_MetricsHandler);

void BM_ServeMuxMatchMetrics(benchmark::State& state) {
    platform::ServeMux mux;
    mux.Handle("/Hello", RecordMetrics(trivialHandler));
    mux.Handle("/metrics", MetricsHandler);
    for (auto _ : state) {
        platform::Route route = mux.Match("/metrics");
        benchmark::DoNotOptimize(route.handler);
    }
}
BENCHMARK(BM_ServeMuxMatchMetrics);

void BM_ResponseFrame(benchmark::State& state) {
    platform::ResponseBuffers buffers;
    for (auto _ : state) {
        platform::Response response(buffers, false);
        response.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        response.Write("vantrel_requests_total 0\n");
        response.Frame(11, true, "Tue, 15 Dec 2026 00:00:00 GMT");
        benchmark::DoNotOptimize(response.Head().data());
    }
}
BENCHMARK(BM_ResponseFrame);

// A target and a header field of 1 MB each, side by side: cleaning and
// routing the worst target (500,000 one-byte segments ending in "/.", a
// redirect) against parsing a request whose header carries the same bytes
// in one field.
std::string longTarget() {
    std::string target;
    for (int i = 0; i < 500000; ++i) target += "/a";
    return target + "/.";
}

void BM_ServeMuxMatchLongTarget(benchmark::State& state) {
    platform::ServeMux mux;
    mux.Handle("/Hello", RecordMetrics(trivialHandler));
    mux.Handle("/metrics", MetricsHandler);
    const std::string target = longTarget();
    for (auto _ : state) {
        platform::Route route = mux.Match(target);
        benchmark::DoNotOptimize(route.location.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(target.size()));
}
BENCHMARK(BM_ServeMuxMatchLongTarget)->Unit(benchmark::kMillisecond);

// The same length clean and without a route (a 404): read once, walked never.
void BM_ServeMuxMatchLongNotFound(benchmark::State& state) {
    platform::ServeMux mux;
    mux.Handle("/Hello", RecordMetrics(trivialHandler));
    mux.Handle("/metrics", MetricsHandler);
    std::string target = longTarget();
    target.back() = 'b';
    for (auto _ : state) {
        platform::Route route = mux.Match(target);
        benchmark::DoNotOptimize(route.kind);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(target.size()));
}
BENCHMARK(BM_ServeMuxMatchLongNotFound)->Unit(benchmark::kMillisecond);

void BM_ParseLongHeaderField(benchmark::State& state) {
    std::string request =
        "GET /Hello HTTP/1.1\r\nHost: a\r\nX-Long: " + longTarget() + "\r\n\r\n";
    std::string method, target;
    platform::MemoryBudget budget(std::size_t{128} << 20);
    platform::BudgetShare copies(budget);
    for (auto _ : state) {
        platform::RequestParser parser((1 << 20) + 8192, method, target, copies);
        benchmark::DoNotOptimize(parser.Feed({request.data(), request.size()}).used);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request.size()));
}
BENCHMARK(BM_ParseLongHeaderField)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
