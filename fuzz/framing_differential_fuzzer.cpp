// Differential framing: one client's byte stream is served by the real
// connection code and framed by the strict reference in reference_framing.h.
// Fails when the service answers a request the reference refuses, refuses or
// misses one the reference serves, or answers another number of requests
// (a body framed to another length shifts every request after it).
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
#include <vector>

#include <boost/asio/post.hpp>

#include "metrics.h"
#include "platform/http/connection.h"
#include "platform/http/router.h"
#include "platform/http/serving_thread.h"
#include "reference_framing.h"

namespace {
constexpr std::uint32_t kMaxHeaderBytes = 1024;
constexpr std::size_t kHeaderLimit = kMaxHeaderBytes + 4096;
constexpr std::array<std::size_t, 8> kReadSizes{1, 2, 7, 64, 512, 1500, 4096, 65536};

// Hands the stream over in reads of one size, then reports its end; takes
// every write whole into `output`, which outlives the connection.
class StreamTransport final : public platform::Transport {
public:
    StreamTransport(platform::ServingThread& thread, std::string& output, std::string_view input,
                    std::size_t readSize)
        : output_(output), thread_(thread), input_(input), readSize_(readSize) {}

    std::size_t TryRead(char* data, std::size_t size, std::error_code& ec) override {
        if (closed_) {
            ec = std::make_error_code(std::errc::bad_file_descriptor);
            return 0;
        }
        const std::size_t n = std::min({size, readSize_, input_.size()});
        std::copy_n(input_.data(), n, data);
        input_.remove_prefix(n);
        return n;
    }
    std::size_t TryWrite(std::string_view first, std::string_view second,
                         std::error_code& ec) override {
        if (closed_ || sendShut_) {
            ec = std::make_error_code(std::errc::broken_pipe);
            return 0;
        }
        output_.append(first).append(second);
        return first.size() + second.size();
    }
    platform::Task<platform::ReadOutcome> Read(char* data, std::size_t size) override {
        std::error_code ec;
        const std::size_t n = TryRead(data, size, ec);
        co_return platform::ReadOutcome{n, ec};
    }
    platform::Task<std::error_code> WaitWritable() override { co_return std::error_code{}; }
    // The parked read completes from the event loop, as a socket's does.
    void ReadWhenIdle(char* data, std::size_t size, platform::BlockCache&,
                      platform::IdleWakeup wakeup) override {
        boost::asio::post(thread_.loop, [this, data, size, wakeup = std::move(wakeup)]() mutable {
            std::error_code ec;
            const std::size_t n = TryRead(data, size, ec);
            wakeup(ec, n);
        });
    }
    void ShutdownSend() override { sendShut_ = true; }
    void Close() override { closed_ = true; }
    std::string RemoteAddress() const override { return "memory"; }

private:
    std::string& output_;
    platform::ServingThread& thread_;
    std::string_view input_;
    std::size_t readSize_;
    bool sendShut_ = false;
    bool closed_ = false;
};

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
    std::fprintf(stderr, "%s: request %zu (%s %s; reference: %s)\nservice output:\n%.*s\n", what,
                 index, request.method.c_str(), request.target.c_str(), request.reason.c_str(),
                 static_cast<int>(output.size()), output.data());
    std::abort();
}

// Serves `stream` as one accepted connection on a serving thread that lives
// across inputs, as a real one does.
std::string serve(std::string_view stream, std::size_t readSize) {
    static const platform::ServerOptions options = [] {
        platform::ServerOptions o;
        o.maxHeaderBytes = kMaxHeaderBytes;
        return o;
    }();
    static platform::ServingThread thread(options, mux());
    std::string output;
    platform::Connection::Start(std::make_unique<platform::ConnectionOver<StreamTransport>>(
        thread, platform::Clock::now(), thread, output, stream, readSize));
    thread.loop.restart();
    thread.loop.run();
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string output = serve(stream, kReadSizes[data[0] % kReadSizes.size()]);
    const std::vector<reference::Request> framed = reference::Frame(stream, kHeaderLimit);

    using Verdict = reference::Request::Verdict;
    std::size_t at = 0;
    for (std::size_t i = 0; i < framed.size(); ++i) {
        const reference::Request& request = framed[i];
        if (request.verdict == Verdict::Ambiguous) return 0;
        const bool noMore = at >= output.size();
        const std::optional<Response> got =
            noMore ? std::nullopt : nextResponse(output, at, request.method == "HEAD");
        if (!noMore && !got) fail("unreadable response", i, request, output);
        switch (request.verdict) {
            case Verdict::Served: {
                const Expected expected = expect(request);
                if (expected.noReply) {
                    if (got) fail("a reply after a handler threw", i, request, output);
                    return 0;
                }
                if (!got) fail("no answer to a request the reference serves", i, request, output);
                if (got->status != expected.status || got->route != expected.route) {
                    fail("another answer than the request the reference framed", i, request,
                         output);
                }
                if (expected.last) {
                    if (at != output.size())
                        fail("answers after a closing request", i, request, output);
                    return 0;
                }
                break;
            }
            case Verdict::Refused:
                // Silence is no acceptance: a parser may still be waiting for
                // bytes (a version needs eight) when the stream ends.
                if (got && !isRefusal(*got)) {
                    // The handler runs before the body is read; a parser
                    // that needs more bytes to see a body's fault may still
                    // be waiting when the stream ends, and then answers and
                    // closes.
                    const Expected expected = expect(request);
                    if (!request.inBody || !got->close || got->status != expected.status ||
                        got->route != expected.route) {
                        fail("not refused, though the reference refuses", i, request, output);
                    }
                }
                if (at != output.size()) fail("answers after a refusal", i, request, output);
                return 0;
            case Verdict::Unfinished:
                if (got && !isRefusal(*got))
                    fail("an unfinished header was answered", i, request, output);
                if (at != output.size())
                    fail("answers after an unfinished header", i, request, output);
                return 0;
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
                return 0;
            }
            case Verdict::Ambiguous:
                return 0;
        }
    }
    if (at != output.size()) {
        fail("more answers than the reference framed requests", framed.size(), reference::Request{},
             output);
    }
    return 0;
}
