// The framing_differential check: one client's byte stream, arriving in
// pieces cut where the input says, is served by the real connection code
// and framed by the strict reference in reference_framing.h. Fails when the
// service answers a request the reference refuses, refuses or misses one the
// reference serves, or answers another number of requests (a body framed to
// another length shifts every request after it); or when the counters and
// the wire disagree (see checkCounters).
#include "stream_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "metrics.h"
#include "model.h"
#include "platform/http/router.h"
#include "platform/http/serving_thread.h"
#include "reference_framing.h"
#include "support/memory_transport.h"

namespace {
constexpr std::uint32_t kMaxHeaderBytes = 1024;
constexpr std::size_t kHeaderLimit = kMaxHeaderBytes + 4096;
constexpr std::array<std::size_t, 8> kReadSizes{1, 2, 7, 64, 512, 1500, 4096, 65536};

platform::RequestHandler marked(std::string_view name, int status, bool close = false) {
    return [name, status, close](platform::ResponseWriter& w,
                                 platform::Request&) -> platform::Task<void> {
        w.Header().Set("X-Route", std::string(name));
        if (close) w.Header().Set("Connection", "close");
        w.WriteHeader(status);
        w.Write(name);
        co_return;
    };
}

platform::Task<void> throwing(platform::ResponseWriter&, platform::Request&) {
    throw std::runtime_error("handler failed");
    co_return;
}

const platform::ServeMux& mux() {
    static const platform::ServeMux instance = [] {
        platform::ServeMux m;
        m.Handle("/Hello", RecordMetrics(marked("hello", 500)));
        m.Handle("/a", marked("a", 200));
        m.Handle("/close", marked("close", 200, true));
        m.Handle("/throw", throwing);
        return m;
    }();
    return instance;
}

struct Response {
    int status = 0;
    bool close = false;
    std::string route;  // X-Route
};

bool isRefusal(const Response& r) {
    return (r.status == 400 || r.status == 431 || r.status == 501) && r.close && r.route.empty();
}

// The next response in `out` from `at`; a reply to HEAD has no body, but
// a refusal, sent before the method counts, has.
std::optional<Response> nextResponse(std::string_view out, std::size_t& at, bool head) {
    const std::size_t end = out.find("\r\n\r\n", at);
    if (end == std::string_view::npos || out.substr(at, 9) != "HTTP/1.1 ") return std::nullopt;
    Response r;
    std::from_chars(out.data() + at + 9, out.data() + at + 12, r.status);
    std::size_t length = 0;
    std::size_t line = out.find("\r\n", at) + 2;
    while (line < end + 2) {
        const std::size_t lineEnd = out.find("\r\n", line);
        const std::string_view field = out.substr(line, lineEnd - line);
        if (field == "Connection: close") r.close = true;
        if (field.starts_with("X-Route: ")) r.route = field.substr(9);
        if (field.starts_with("Content-Length: ")) {
            std::from_chars(field.data() + 16, field.data() + field.size(), length);
        }
        line = lineEnd + 2;
    }
    at = end + 4 + (head && !isRefusal(r) ? 0 : length);
    return r;
}

// What the service must answer to a request the reference serves.
struct Expected {
    int status = 0;
    std::string route;
    bool last = false;     // the connection ends after it
    bool noReply = false;  // the handler throws: the connection ends silently
};

Expected expect(const reference::Request& request) {
    if (request.target == "*") {
        if (request.method == "OPTIONS") return {200, "", request.closes, false};
        return {400, "", true, false};
    }
    const platform::Route route = mux().Match(request.target);
    switch (route.kind) {
        case platform::Route::Kind::BadRequest:
            return {400, "", true, false};
        case platform::Route::Kind::NotFound:
            return {404, "", request.closes, false};
        case platform::Route::Kind::Redirect:
            return {301, "", request.closes, false};
        case platform::Route::Kind::Handler:
            break;
    }
    for (const auto& [path, name, status] :
         {std::tuple{"/Hello", "hello", 500}, {"/a", "a", 200}, {"/close", "close", 200}}) {
        if (route.handler == mux().Match(path).handler) {
            return {status, name, request.closes || std::string_view(name) == "close", false};
        }
    }
    return {0, "", true, true};
}

[[noreturn]] void fail(const char* what, std::size_t index, const reference::Request& request,
                       std::string_view output) {
    throw fuzz_checks::CheckFailure(std::string(what) + ": request " + std::to_string(index) +
                                    " (" + request.method + " " + request.target +
                                    "; reference: " + request.reason + ")\nservice output:\n" +
                                    std::string(output) + "\n");
}

// Serves `pieces` as one accepted connection on a serving thread that lives
// across inputs, as a real one does. Reads of `readSize` at most; every
// write is taken whole and every wait completes at once.
std::string serve(const std::vector<std::string_view>& pieces, std::size_t readSize) {
    static const platform::ServerOptions options = [] {
        platform::ServerOptions o;
        o.maxHeaderBytes = kMaxHeaderBytes;
        return o;
    }();
    static platform::MemoryBudget requestMemory(options.requestMemoryBytes);
    static platform::ServingThread thread(options, mux(), requestMemory);
    testing_support::MemoryTransportOptions transport;
    transport.readChunk = readSize;
    return testing_support::ServeConnection(thread, pieces, transport).output;
}

// The counters against the wire. "/Hello" is counted (RecordMetrics) and its
// handler always answers 500, so every counted request is an error, and its
// answer, the one response with its X-Route, must be on the wire with that
// status. Here no time-out strikes and the client reads every answer, so no
// counted request may go without its answer: not one whose body breaks its
// framing after the handler ran (its answer has left; a fault found after
// it closes the connection without a second status), nor one refused
// before its handler ran (nothing is counted then).
void checkCounters(std::string_view output, std::uint64_t requests, std::uint64_t errors) {
    static constexpr std::string_view kMarker = "\r\nX-Route: hello\r\n";
    const auto failCounters = [&](const std::string& what) {
        throw fuzz_checks::CheckFailure(what + " (counted " + std::to_string(requests) +
                                        " requests, " + std::to_string(errors) +
                                        " errors)\nservice output:\n" + std::string(output) + "\n");
    };
    std::uint64_t answered = 0;
    for (std::size_t at = output.find(kMarker); at != std::string_view::npos;
         at = output.find(kMarker, at + 1)) {
        const std::size_t start = output.rfind("HTTP/1.1 ", at);
        int status = 0;
        if (start != std::string_view::npos && start + 12 <= output.size()) {
            std::from_chars(output.data() + start + 9, output.data() + start + 12, status);
        }
        if (status != 500) {
            failCounters("a counted request's answer on the wire has status " +
                         std::to_string(status) + ", not the 500 it recorded");
        }
        ++answered;
    }
    if (errors != requests) failCounters("a counted request did not record its status 500");
    if (answered != requests) {
        failCounters("counted requests without their own answer on the wire: " +
                     std::to_string(answered) + " answered");
    }
}

}  // namespace

void fuzz_checks::CheckFramingDifferential(std::string_view stream, std::uint8_t parameters,
                                           const std::vector<std::size_t>& splits) {
    const std::uint64_t requestsBefore = GlobalMetrics.TotalRequests.load();
    const std::uint64_t errorsBefore = GlobalMetrics.TotalErrors.load();
    const std::string output =
        serve(testing_support::SplitAt(stream, splits), kReadSizes[parameters % kReadSizes.size()]);
    checkCounters(output, GlobalMetrics.TotalRequests.load() - requestsBefore,
                  GlobalMetrics.TotalErrors.load() - errorsBefore);
    const std::vector<reference::Request> framed = reference::Frame(stream, kHeaderLimit);
    using Verdict = reference::Request::Verdict;
    std::size_t at = 0;
    for (std::size_t i = 0; i < framed.size(); ++i) {
        const reference::Request& request = framed[i];
        if (request.verdict == Verdict::Ambiguous) return;
        const bool noMore = at >= output.size();
        const std::optional<Response> got =
            noMore ? std::nullopt : nextResponse(output, at, request.method == "HEAD");
        if (!noMore && !got) fail("unreadable response", i, request, output);
        switch (request.verdict) {
            case Verdict::Served: {
                const Expected expected = expect(request);
                if (expected.noReply) {
                    if (got) fail("a reply after a handler threw", i, request, output);
                    return;
                }
                if (!got) fail("no answer to a request the reference serves", i, request, output);
                if (got->status != expected.status || got->route != expected.route) {
                    fail("another answer than the request the reference framed", i, request,
                         output);
                }
                if (expected.last) {
                    if (at != output.size())
                        fail("answers after a closing request", i, request, output);
                    return;
                }
                break;
            }
            case Verdict::Refused:
                // Silence is no acceptance: a parser may still be waiting for
                // bytes (a version needs eight) when the stream ends.
                if (got && !isRefusal(*got)) {
                    // A fault in body bytes that came after the header is
                    // found once the handler's answer has left: that answer
                    // stands, and the connection ends without another.
                    const Expected expected = expect(request);
                    if (!request.inBody || got->status != expected.status ||
                        got->route != expected.route) {
                        fail("not refused, though the reference refuses", i, request, output);
                    }
                }
                if (at != output.size()) fail("answers after a refusal", i, request, output);
                return;
            case Verdict::Unfinished:
                if (got && !isRefusal(*got))
                    fail("an unfinished header was answered", i, request, output);
                if (at != output.size())
                    fail("answers after an unfinished header", i, request, output);
                return;
            case Verdict::UnfinishedBody: {
                // The handler runs before the body is read; the stream's end
                // then closes the connection after its answer.
                const Expected expected = expect(request);
                if (got && !isRefusal(*got) &&
                    (got->status != expected.status || got->route != expected.route)) {
                    fail("another answer than the unfinished request", i, request, output);
                }
                if (at != output.size())
                    fail("answers after an unfinished body", i, request, output);
                return;
            }
            case Verdict::Ambiguous:
                return;
        }
    }
    if (at != output.size()) {
        fail("more answers than the reference framed requests", framed.size(), reference::Request{},
             output);
    }
}
