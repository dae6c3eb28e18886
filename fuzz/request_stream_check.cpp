// The request_stream check: one client's byte stream, arriving in pieces cut
// where the input says and read and written in sizes it chooses, through the
// connection code the server runs (the idle park and its wake-up, busy
// spells, parser, router, handlers, response framing, the deadline timer)
// over the in-memory transport. Every response that comes back must be well
// framed, nothing may follow a closing one, and the counters move only for
// requests routed to the counted endpoint. Each input is served a second
// time with the connection closed part-way by its deadline, passed at an
// operation the input picks.
#include "stream_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "exporter.h"
#include "metrics.h"
#include "model.h"
#include "platform/http/router.h"
#include "platform/http/serving_thread.h"
#include "support/memory_transport.h"

namespace {
using namespace std::chrono_literals;

constexpr std::string_view kMarkerField = "X-Route: counted\r\n";
constexpr std::string_view kCountedBody = R"({"error":"The html have some problem"})";

// Read and write sizes the first input byte picks, so that requests arrive
// split at every point and responses leave in pieces.
constexpr std::array<std::size_t, 16> kChunkSizes{1,   2,   3,    5,    8,    13,   31,    64,
                                                  100, 511, 1024, 2048, 4096, 8192, 65536, 1 << 20};

// The counted endpoint without its pause, and neighbours that exercise the
// other ways a handler can end.
platform::Task<void> countedHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Route", "counted");
    w.WriteHeader(500);
    w.Write(kCountedBody);
    co_return;
}

platform::Task<void> largeHandler(platform::ResponseWriter& w, platform::Request&) {
    for (int i = 0; i < 40; ++i) w.Write(std::string(100, static_cast<char>('a' + i % 26)));
    co_return;
}

platform::Task<void> closingHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
    co_return;
}

platform::Task<void> throwingHandler(platform::ResponseWriter& w, platform::Request&) {
    w.WriteHeader(503);
    throw std::runtime_error("handler failed");
    co_return;
}

const platform::ServeMux& mux() {
    static const platform::ServeMux instance = [] {
        platform::ServeMux m;
        m.Handle("/Hello", RecordMetrics(countedHandler));
        m.Handle("/metrics", MetricsHandler);
        m.Handle("/large", largeHandler);
        m.Handle("/close", closingHandler);
        m.Handle("/throw", throwingHandler);
        return m;
    }();
    return instance;
}

[[noreturn]] void fail(const char* what, std::string_view output, std::size_t at) {
    throw fuzz_checks::CheckFailure(std::string(what) + " at byte " + std::to_string(at) +
                                    " of the output:\n" + std::string(output) + "\n");
}

bool isToken(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

struct Responses {
    /// How many carried the counted route's marker.
    std::uint64_t counted = 0;
    int lastStatus = 0;
};

// Walks the responses in `out`.
Responses checkResponses(std::string_view out) {
    std::uint64_t counted = 0;
    int lastStatus = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t headEnd = out.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) fail("response head without its end", out, at);
        const std::string_view head = out.substr(at, headEnd + 2 - at);
        at = headEnd + 4;

        // Status line: "HTTP/1.1 DDD reason".
        if (!head.starts_with("HTTP/1.1 ") || head.size() < 14 || head[12] != ' ') {
            fail("bad status line", out, at);
        }
        int status = 0;
        std::from_chars(head.data() + 9, head.data() + 12, status);
        if (status < 100) fail("bad status code", out, at);
        lastStatus = status;

        bool close = false, date = false, marker = false;
        int lengths = 0;
        std::size_t length = 0;
        std::size_t line = head.find("\r\n") + 2;
        while (line < head.size()) {
            const std::size_t end = head.find("\r\n", line);
            const std::string_view field = head.substr(line, end - line);
            const std::size_t colon = field.find(": ");
            if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
                fail("malformed header field", out, at);
            }
            const std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
                fail("control character in a field value", out, at);
            }
            if (name == "Content-Length") {
                ++lengths;
                if (std::from_chars(value.data(), value.data() + value.size(), length).ptr !=
                    value.data() + value.size()) {
                    fail("bad Content-Length", out, at);
                }
            }
            if (name == "Transfer-Encoding") fail("unexpected Transfer-Encoding", out, at);
            close = close || (name == "Connection" && value == "close");
            date = date || name == "Date";
            if (name == "Location" && (value.starts_with("//") || !value.starts_with('/'))) {
                fail("redirect off the site", out, at);
            }
            marker = marker || field == kMarkerField.substr(0, kMarkerField.size() - 2);
            line = end + 2;
        }
        if (!date) fail("response without Date", out, at);
        if (lengths != 1) fail("not exactly one Content-Length", out, at);

        // A reply to HEAD carries the length but no body: then the next
        // response or the end of the stream follows at once. No body of
        // ours begins like a status line.
        const std::string_view rest = out.substr(at);
        const bool bodiless = rest.empty() || rest.starts_with("HTTP/1.1 ");
        if (!bodiless || length == 0) {
            if (rest.size() < length) fail("body shorter than its Content-Length", out, at);
            if (marker && rest.substr(0, length) != kCountedBody)
                fail("counted body differs", out, at);
            at += length;
        }
        if (marker) ++counted;
        if (close && at != out.size()) fail("bytes after a response that closed", out, at);
    }
    return {counted, lastStatus};
}

// Serves `stream` as one accepted connection, arriving in `pieces`, on a
// serving thread that lives across inputs as a real one does (its pooled
// buffers and cached blocks are reused); `cutAt` as the transport's
// expireAtOperation, 0 for never.
testing_support::MemoryOutcome serve(const std::vector<std::string_view>& pieces,
                                     std::size_t readChunk, std::size_t writeChunk,
                                     std::size_t cutAt) {
    static const platform::ServerOptions options = [] {
        platform::ServerOptions o;
        o.maxHeaderBytes = 1024;
        return o;
    }();
    static platform::MemoryBudget requestMemory(options.requestMemoryBytes);
    static testing_support::ManualClock clock;
    static platform::ServingThread thread(options, mux(), requestMemory, clock);
    // Every other read and write finds nothing ready and waits through the
    // loop.
    testing_support::MemoryTransportOptions transport;
    transport.readChunk = readChunk;
    transport.writeChunk = writeChunk;
    transport.alternateWouldBlock = true;
    transport.waitsThroughLoop = true;
    transport.expireAtOperation = cutAt;
    transport.clock = &clock;
    return testing_support::ServeConnection(thread, pieces, transport);
}

}  // namespace

void fuzz_checks::CheckRequestStream(std::string_view stream, std::uint8_t parameters,
                                     const std::vector<std::size_t>& splits, std::size_t cutAt) {
    const std::size_t readChunk = kChunkSizes[parameters & 0x0f],
                      writeChunk = kChunkSizes[parameters >> 4];
    const std::vector<std::string_view> pieces = testing_support::SplitAt(stream, splits);

    // The whole stream, served to its end.
    std::uint64_t requestsBefore = GlobalMetrics.TotalRequests.load();
    std::uint64_t errorsBefore = GlobalMetrics.TotalErrors.load();
    const testing_support::MemoryOutcome whole = serve(pieces, readChunk, writeChunk, 0);
    if (!whole.finished) fail("connection did not finish", whole.output, 0);
    if (whole.writeAfterEnd) fail("write after our side was shut", whole.output, 0);
    const Responses responses = checkResponses(whole.output);
    // A counted request whose body turns out malformed after its handler
    // ran is answered with the closing 400 instead of its own reply.
    const std::uint64_t refusedAfterCounting = responses.lastStatus == 400 ? 1 : 0;
    const std::uint64_t requests = GlobalMetrics.TotalRequests.load() - requestsBefore;
    if (requests < responses.counted || requests > responses.counted + refusedAfterCounting ||
        GlobalMetrics.TotalErrors.load() - errorsBefore != requests) {
        fail("counters moved for other requests", whole.output, 0);
    }

    // The same stream cut short by a deadline at an operation the input
    // picks: the connection ends cleanly, and every counted request that
    // began also finished its accounting.
    requestsBefore = GlobalMetrics.TotalRequests.load();
    errorsBefore = GlobalMetrics.TotalErrors.load();
    const testing_support::MemoryOutcome cut = serve(pieces, readChunk, writeChunk, cutAt);
    if (!cut.finished) fail("cut connection did not finish", cut.output, 0);
    if (GlobalMetrics.TotalRequests.load() - requestsBefore !=
        GlobalMetrics.TotalErrors.load() - errorsBefore) {
        fail("a counted request did not finish its accounting", cut.output, 0);
    }
}
