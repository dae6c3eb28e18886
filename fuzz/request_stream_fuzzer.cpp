// One client's byte stream, cut into reads and writes of sizes the input
// chooses, through the connection code the server runs (the idle park and
// its wake-up, busy spells, parser, router, handlers, response framing, the
// deadline sweep) over an in-memory transport. Every response that comes
// back must be well framed, nothing may follow a closing one, and the
// counters move only for requests routed to the counted endpoint. Each input
// is served a second time with the connection closed part-way by the
// thread's deadline sweep.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "exporter.h"
#include "metrics.h"
#include "model.h"
#include "platform/runtime/async_operation.h"
#include "platform/http/connection.h"
#include "platform/runtime/recycling.h"
#include "platform/http/router.h"
#include "platform/http/serving_thread.h"

namespace {
using namespace std::chrono_literals;

constexpr std::string_view kMarkerField = "X-Route: counted\r\n";
constexpr std::string_view kCountedBody = R"({"error":"The html have some problem"})";

// Read and write sizes the first input byte picks, so that requests arrive
// split at every point and responses leave in pieces.
constexpr std::array<std::size_t, 16> kChunkSizes{1,   2,   3,    5,    8,    13,   31,    64,
                                                  100, 511, 1024, 2048, 4096, 8192, 65536, 1 << 20};

// What the client saw; it outlives the connection, which owns its transport.
struct Outcome {
    std::string output;
    bool writeAfterEnd = false;
    bool finished = false;
};

class MemoryTransport final : public platform::Transport {
public:
    /// With `closeAfter`, the thread's deadline sweep runs at that operation
    /// with every deadline passed, closing the connection in whatever state
    /// it is.
    MemoryTransport(platform::ServingThread& thread, Outcome& outcome, std::string_view input,
                    std::size_t readChunk, std::size_t writeChunk, std::size_t closeAfter)
        : thread_(thread),
          outcome_(outcome),
          input_(input),
          readChunk_(readChunk),
          writeChunk_(writeChunk),
          closeAfter_(closeAfter) {}
    ~MemoryTransport() override { outcome_.finished = true; }

    std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) override {
        tick();
        if (closed_) {
            ec = std::make_error_code(std::errc::bad_file_descriptor);
            return 0;
        }
        if (input_.empty()) return 0;  // the client has finished sending
        // Every other read finds nothing yet, so the waits are exercised.
        readBlocks_ = !readBlocks_;
        if (readBlocks_) {
            ec = std::make_error_code(std::errc::operation_would_block);
            return 0;
        }
        const std::size_t n = std::min({size, readChunk_, input_.size()});
        std::copy_n(input_.data(), n, data);
        input_.remove_prefix(n);
        return n;
    }

    std::size_t TryWrite(std::string_view first, std::string_view second,
                         std::error_code& ec) override {
        tick();
        if (closed_ || sendShut_) {
            outcome_.writeAfterEnd = outcome_.writeAfterEnd || !closed_;
            ec = std::make_error_code(std::errc::broken_pipe);
            return 0;
        }
        writeBlocks_ = !writeBlocks_;
        if (writeBlocks_) {
            ec = std::make_error_code(std::errc::operation_would_block);
            return 0;
        }
        std::size_t left = writeChunk_;
        for (std::string_view part : {first, second}) {
            const std::size_t n = std::min(left, part.size());
            outcome_.output.append(part.substr(0, n));
            left -= n;
        }
        return writeChunk_ - left;
    }

    platform::Task<platform::ReadOutcome> Read(char* data, std::size_t size) override {
        co_await throughTheLoop();
        if (closed_) co_return platform::ReadOutcome{0, status()};
        const std::size_t n = std::min({size, readChunk_, input_.size()});
        std::copy_n(input_.data(), n, data);
        input_.remove_prefix(n);
        co_return platform::ReadOutcome{n, {}};
    }
    platform::Task<std::error_code> WaitWritable() override {
        co_await throughTheLoop();
        co_return status();
    }
    // The parked read completes later, from the event loop, in a block
    // from the thread's cache, as a socket's does.
    void ReadWhenIdle(char* data, std::size_t size, platform::BlockCache& blocks,
                      platform::IdleWakeup wakeup) override {
        boost::asio::post(thread_.loop,
                          boost::asio::bind_allocator(
                              platform::BlockCacheAllocator<void>(blocks),
                              [this, data, size, wakeup = std::move(wakeup)]() mutable {
                                  tick();
                                  if (closed_) return wakeup(status(), 0);
                                  const std::size_t n = std::min({size, readChunk_, input_.size()});
                                  std::copy_n(input_.data(), n, data);
                                  input_.remove_prefix(n);
                                  wakeup({}, n);
                              }));
    }
    void ShutdownSend() override { sendShut_ = true; }
    void Close() override { closed_ = true; }
    std::string RemoteAddress() const override { return "memory"; }

private:
    // A wait completes later, from the event loop, as a socket's does.
    static platform::Task<void> throughTheLoop() {
        boost::asio::io_context& loop = co_await platform::CurrentLoop{};
        co_await platform::AwaitOperation<std::tuple<>>(
            [&](auto resume) { boost::asio::post(loop, std::move(resume)); });
    }

    void tick() {
        if (++operations_ == closeAfter_) thread_.sweeper.Sweep(platform::Clock::time_point::max());
    }
    std::error_code status() const {
        return closed_ ? std::make_error_code(std::errc::bad_file_descriptor) : std::error_code{};
    }

    platform::ServingThread& thread_;
    Outcome& outcome_;
    std::string_view input_;
    std::size_t readChunk_;
    std::size_t writeChunk_;
    std::size_t closeAfter_;
    std::size_t operations_ = 0;
    bool readBlocks_ = false;
    bool writeBlocks_ = false;
    bool sendShut_ = false;
    bool closed_ = false;
};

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
    std::fprintf(stderr, "%s at byte %zu of the output:\n%.*s\n", what, at,
                 static_cast<int>(output.size()), output.data());
    std::abort();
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

// Serves `stream` as one accepted connection, on a serving thread that lives
// across inputs as a real one does (its pooled buffers and cached blocks are
// reused); `closeAfter` as for MemoryTransport, 0 for never.
Outcome serve(std::string_view stream, std::size_t readChunk, std::size_t writeChunk,
              std::size_t closeAfter) {
    static const platform::ServerOptions options = [] {
        platform::ServerOptions o;
        o.maxHeaderBytes = 1024;
        return o;
    }();
    static platform::ServingThread thread(options, mux());
    Outcome outcome;
    platform::Connection::Start(std::make_unique<platform::ConnectionOver<MemoryTransport>>(
        thread, platform::Clock::now(), thread, outcome, stream, readChunk, writeChunk,
        closeAfter));
    thread.loop.restart();
    thread.loop.run();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t readChunk = kChunkSizes[data[0] & 0x0f],
                      writeChunk = kChunkSizes[data[0] >> 4];

    // The whole stream, served to its end.
    std::uint64_t requestsBefore = GlobalMetrics.TotalRequests.load();
    std::uint64_t errorsBefore = GlobalMetrics.TotalErrors.load();
    const Outcome whole = serve(stream, readChunk, writeChunk, 0);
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
    const Outcome cut = serve(stream, readChunk, writeChunk, 1 + size % 97);
    if (!cut.finished) fail("cut connection did not finish", cut.output, 0);
    if (GlobalMetrics.TotalRequests.load() - requestsBefore !=
        GlobalMetrics.TotalErrors.load() - errorsBefore) {
        fail("a counted request did not finish its accounting", cut.output, 0);
    }
    return 0;
}
