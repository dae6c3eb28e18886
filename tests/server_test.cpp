// The platform over real loopback sockets: an in-process server on a free
// port with short time-outs.
#include "platform/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exporter.h"
#include "metrics.h"
#include "model.h"
#include "support/descriptors.h"
#include "support/hostile_requests.h"
#include "support/jumping_clock.h"
#include "support/manual_clock.h"
#include "support/receive_queues.h"
#include "support/test_client.h"
#include "support/test_server.h"

namespace {
using namespace std::chrono_literals;
using testing_support::Fetch;
using testing_support::Get;
using testing_support::ServerHasRead;
using testing_support::ServerHasReceived;
using testing_support::TestClient;
using testing_support::TestServer;

platform::Task<void> textHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello");
    co_return;
}

platform::Task<void> sleepyHandler(platform::ResponseWriter& w, platform::Request&) {
    co_await platform::Sleep(50ms);
    w.WriteHeader(500);
    w.Write("slept");
}

platform::Task<void> slowerThanWriteTimeout(platform::ResponseWriter& w, platform::Request&) {
    co_await platform::Sleep(1500ms);
    w.Write("too late");
}

platform::Task<void> throwingHandler(platform::ResponseWriter& w, platform::Request&) {
    w.WriteHeader(500);
    throw std::runtime_error("handler blew up");
    co_return;
}

constexpr std::size_t kHugeBody = 32 << 20;

platform::Task<void> hugeHandler(platform::ResponseWriter& w, platform::Request&) {
    w.Write(std::string(kHugeBody, 'h'));
    co_return;
}

platform::Task<void> largeHandler(platform::ResponseWriter& w, platform::Request&) {
    for (int i = 0; i < 100; ++i) w.Write(std::string(100, static_cast<char>('a' + i % 26)));
    co_return;
}

// After a reply: the connection either closes, or serves the "/text"
// request sent behind the first one.
void expectClosedOrNextServed(TestClient& client, bool closes, const std::string& row) {
    if (closes) {
        EXPECT_TRUE(client.ClosedWithin(3s)) << row;
        return;
    }
    auto next = client.Read();
    ASSERT_TRUE(next) << row;
    EXPECT_EQ(next->body, "hello") << row;
}

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        mux.Handle("/text", textHandler);
        mux.Handle("/sleep", sleepyHandler);
        mux.Handle("/slow", slowerThanWriteTimeout);
        mux.Handle("/throw", RecordMetrics(throwingHandler));
        mux.Handle("/counted", RecordMetrics(textHandler));
        mux.Handle("/large", largeHandler);
        mux.Handle("/huge", hugeHandler);
        mux.Handle("/metrics", MetricsHandler);
    }
    platform::ServeMux mux;
};

TEST_F(ServerTest, KeepsTheConnectionForFurtherRequests) {
    TestServer server(mux);
    TestClient client(server.Port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(Get("/text")));
        auto reply = client.Read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->RawWithoutDate(),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
                  "Content-Length: 5\r\n\r\nhello");
    }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
    TestServer server(mux);
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/sleep") + Get("/text", "HEAD") + Get("/nope") + Get("/text")));
    auto first = client.Read();
    auto second = client.Read(true);
    auto third = client.Read();
    auto fourth = client.Read();
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->body, "slept");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->Header("Content-Length"), "5")
        << "HEAD announces the length it does not send";
    EXPECT_EQ(third->status, 404);
    EXPECT_EQ(fourth->body, "hello");
}

TEST_F(ServerTest, ADeepPipelineGivesWayBetweenSharesYetIsAnsweredInOrderAndCountedOnce) {
    // Far more pipelined requests than a turn's share, with a pausing
    // handler among them: the connection gives way to the others of its
    // thread between shares, and every answer still comes back in order.
    // The pauses are short, so that thirty of them in a row take 150 ms.
    mux.Handle("/pause", [](platform::ResponseWriter& w,
                            platform::Request&) -> platform::Task<void> {
        co_await platform::Sleep(5ms);
        w.WriteHeader(500);
        w.Write("paused");
    });
    TestServer server(mux);
    const auto requestsBefore = GlobalMetrics.TotalRequests.load();
    const char* const paths[] = {"/counted", "/text", "/nowhere", "/pause"};
    constexpr int kRequests = 120;
    std::string pipeline;
    for (int i = 0; i < kRequests; ++i) pipeline += Get(paths[i % 4]);
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send(pipeline));
    // Another client of the same threads is served meanwhile.
    TestClient other(server.Port());
    ASSERT_TRUE(other.Send(Get("/text")));
    ASSERT_TRUE(other.Read());
    for (int i = 0; i < kRequests; ++i) {
        auto reply = client.Read();
        ASSERT_TRUE(reply) << "answer " << i;
        const int expected[] = {200, 200, 404, 500};
        EXPECT_EQ(reply->status, expected[i % 4]) << "answer " << i << " to " << paths[i % 4];
    }
    EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, kRequests / 4u);
}

TEST_F(ServerTest, RequestArrivingWhileAHandlerPausesIsServedAtOnce) {
    // The second request lands while the first one's handler is paused: its
    // readiness must not be lost while nothing waits on the socket.
    TestServer server(mux);  // idle time-out 1 s
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/sleep")));
    ASSERT_TRUE(ServerHasRead(client)) << "the first request was not read";
    ASSERT_TRUE(client.Send(Get("/text")));
    auto first = client.Read(false, 800ms);
    auto second = client.Read(false, 800ms);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << "the pipelined request waited for the idle time-out";
    EXPECT_EQ(second->body, "hello");
}

TEST_F(ServerTest, PlatformRepliesAreExact) {
    TestServer server(mux);
    const std::string hello =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
        "Content-Length: 5\r\n\r\nhello";
    for (const auto& row : testing_support::HostileRequests("/text", "/counted", hello)) {
        const auto requestsBefore = GlobalMetrics.TotalRequests.load();
        TestClient client(server.Port());
        // A request the server refuses is followed by one it must not read.
        client.Send(row.request + Get("/text"));
        auto reply = client.Read();
        ASSERT_TRUE(reply) << row.request;
        EXPECT_EQ(reply->RawWithoutDate(), row.reply) << row.request;
        EXPECT_EQ(GlobalMetrics.TotalRequests.load(), requestsBefore) << row.request;
        expectClosedOrNextServed(client, row.closes, row.request);
    }
}

TEST_F(ServerTest, BodyFramingFaultIsRefusedBeforeTheHandlerOrEndsTheConnectionAfterItsAnswer) {
    // A fault in body bytes that arrived with the header is refused before
    // the handler runs, and nothing is counted. One that arrives after the
    // handler ran comes after its answer has left: the answer is the one
    // counted, and the connection ends without a second status. Either way
    // nothing after the bad body is served.
    TestServer server(mux);
    const std::string header =
        "POST /counted HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        std::string body;
        const char* why;
    };
    const Row rows[] = {
        {"5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", "a quoted extension across a bare LF"},
        {"zz\r\nhello\r\n0\r\n\r\n", "a chunk size that is no hex number"},
        {"3\r\nhello\r\n0\r\n\r\n", "a chunk longer than its size"},
        {"5;a=" + std::string(5000, 'b') + "\r\nhello\r\n0\r\n\r\n",
         "a chunk line longer than 4 KiB"},
    };
    for (const Row& row : rows) {
        for (const bool bodyLater : {false, true}) {
            const std::string name =
                std::string(row.why) + (bodyLater ? ", later" : ", with header");
            const auto requestsBefore = GlobalMetrics.TotalRequests.load();
            const auto errorsBefore = GlobalMetrics.TotalErrors.load();
            TestClient client(server.Port());
            if (bodyLater) {
                ASSERT_TRUE(client.Send(header));
                auto answer = client.Read();
                ASSERT_TRUE(answer) << name << ": the answer leaves once the handler returns";
                EXPECT_EQ(answer->status, 200) << name;
                EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u) << name;
                EXPECT_EQ(GlobalMetrics.TotalErrors.load(), errorsBefore)
                    << name << ": counted with the status that was sent";
                client.Send(row.body + Get("/text"));
                EXPECT_TRUE(client.ClosedWithin(3s)) << name << ": no second status";
            } else if (row.body.size() < 4096) {
                ASSERT_TRUE(client.Send(header + row.body + Get("/text")));
                auto reply = client.Read();
                ASSERT_TRUE(reply) << name;
                EXPECT_EQ(reply->status, 400) << name;
                EXPECT_EQ(reply->Header("Connection"), "close") << name;
                EXPECT_TRUE(client.ClosedWithin(3s)) << name;
                EXPECT_EQ(GlobalMetrics.TotalRequests.load(), requestsBefore) << name;
            }
        }
    }
}

TEST_F(ServerTest, ChunkedBodySplitAnywhereAfterItsHeaderIsServed) {
    // However the body is split from its header, the parser is handed bytes
    // again only with more behind them: a parser asked twice about the same
    // unfinished chunk line stops on an assertion in builds that keep them.
    TestServer server(mux);
    const std::string header =
        "POST /counted HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string bodies[] = {
        "0\r\n\r\n",
        "5\r\nhello\r\n0\r\n\r\n",
        "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n",
    };
    for (const std::string& body : bodies) {
        for (std::size_t at = 0; at <= body.size(); ++at) {
            const std::string name = body + " split at " + std::to_string(at);
            TestClient client(server.Port());
            ASSERT_TRUE(client.Send(header + body.substr(0, at))) << name;
            auto answer = client.Read();
            ASSERT_TRUE(answer) << name;
            EXPECT_EQ(answer->status, 200) << name;
            ASSERT_TRUE(client.Send(body.substr(at) + Get("/text"))) << name;
            auto next = client.Read();
            ASSERT_TRUE(next) << name;
            EXPECT_EQ(next->body, "hello") << name;
        }
    }
}

TEST_F(ServerTest, ToleratesWhatRfc9112AsksServersToTolerate) {
    TestServer server(mux);
    struct Row {
        std::vector<std::string> pieces;
        int status;
        const char* why;
    };
    const Row rows[] = {
        {{"\r\n" + Get("/text")}, 200, "an empty line before the request line is ignored"},
        {{"\r\n\r\n" + Get("/text")}, 200, "and so are several"},
        {{"\r", "\n" + Get("/text")}, 200, "also when its CR and LF come apart"},
        {{"POST /text HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc\r\n", Get("/text")},
         200,
         "a client that sends CRLF after a POST body keeps its connection"},
        {{"GET /text HTTP/1.2\r\nHost: a\r\n\r\n"}, 200, "HTTP/1.2 is processed as HTTP/1.1"},
        {{"GET /text HTTP/1.", "9\r\nHost: a\r\n\r\n"}, 200, "also when the line comes in pieces"},
        {{"GET /text HTTP/1.9", "\r\nHost: a\r\n\r\n"}, 200, "or ends right after the version"},
        {{"GET /text HTTP/1.9\r", "\nHost: a\r\n\r\n"}, 200, "or between the line's CR and LF"},
        {{"GET /text HTTP/1.2\r\n\r\n"}, 400, "as HTTP/1.1, it needs a Host field"},
        {{"GET /text HTTP/2.0\r\nHost: a\r\n\r\n"}, 400, "another major version is refused"},
        {{"\n" + Get("/text")}, 400, "a bare LF is no empty line"},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        std::optional<testing_support::HttpReply> reply;
        for (const std::string& piece : row.pieces) {
            ASSERT_TRUE(client.Send(piece)) << row.why;
            // A POST answered before the next piece: that piece is the
            // request whose reply is checked.
            if (&piece != &row.pieces.back() && piece.starts_with("POST")) {
                ASSERT_TRUE(client.Read()) << row.why;
            } else if (&piece != &row.pieces.back()) {
                ASSERT_TRUE(ServerHasRead(client)) << row.why << ": left unread";
            }
        }
        reply = client.Read();
        ASSERT_TRUE(reply) << row.why;
        EXPECT_EQ(reply->status, row.status) << row.why;
        if (row.status == 200) {
            EXPECT_EQ(reply->raw.substr(0, 9), "HTTP/1.1 ") << row.why;
            EXPECT_EQ(reply->Header("Connection"), "") << row.why << ": kept alive as HTTP/1.1";
        }
    }
}

TEST_F(ServerTest, AFoldedFieldValueIsRefusedWhateverItsLength) {
    // obs-fold is refused with 400 (RFC 9112 section 5.2), a long folded
    // value too: the limit of a value is the header's whether folded or not.
    TestServer server(mux);
    const std::string start = "GET /text HTTP/1.1\r\nHost: a\r\n";
    const std::string kib8(8 * 1024, 'v');
    const std::string kib100(100 * 1024, 'v');
    struct Row {
        std::vector<std::string> pieces;
        int status;
        const char* why;
    };
    const Row rows[] = {
        {{start + "X-A: a\r\n b\r\n\r\n"}, 400, "a value folded with a space"},
        {{start + "X-A: a\r\n\tb\r\n\r\n"}, 400, "and with a tab"},
        {{start + "X-A:\r\n b\r\n\r\n"}, 400, "a value whose first line is empty"},
        {{start + "X-A: a\r\n \r\n\r\n"}, 400, "a fold of nothing but space"},
        {{"GET /text HTTP/1.1\r\nHost:\r\n a\r\n\r\n"}, 400, "a folded Host"},
        {{start + "X-A: " + kib8 + "\r\n b\r\n\r\n"}, 400, "8 KiB folded: 400, not 431"},
        {{start + "X-A: a\r\n", " b\r\n\r\n"}, 400, "the fold arriving apart"},
        {{start + "X-A: " + kib8, "\r\n b\r\n\r\n"}, 400, "a long one arriving apart"},
        {{start + "X-A: " + kib100 + "\r\n\r\n"}, 200, "100 KiB unfolded is served"},
        {{start + "X-A: a \t b\r\nX-B: c\r\n\r\n"}, 200, "spaces and tabs inside a value"},
        {{start + "X-A:\r\n\r\n"}, 200, "an empty value"},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        for (const std::string& piece : row.pieces) {
            ASSERT_TRUE(client.Send(piece)) << row.why;
            if (&piece != &row.pieces.back()) {
                ASSERT_TRUE(ServerHasRead(client)) << row.why << ": left unread";
            }
        }
        const auto reply = client.Read();
        ASSERT_TRUE(reply) << row.why;
        EXPECT_EQ(reply->status, row.status) << row.why;
    }
}

TEST_F(ServerTest, RequestsThatWouldPassTheMemoryBudgetGet431AndOthersAreServed) {
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.requestMemoryBytes = 256 * 1024;
    options.readHeaderTimeout = 5000ms;
    options.readTimeout = 5000ms;
    TestServer server(mux, options);
    struct Row {
        std::string request;
        int status;
        const char* why;
    };
    const std::string longTarget = "/" + std::string(60 * 1024, 'a');
    const Row rows[] = {
        {Get("/" + std::string(100 * 1024, 'a').insert(0, "/")), 431,
         "an unclean 100 KiB target whose redirect would hold it twice more"},
        {Get("/" + longTarget), 301,
         "an unclean 60 KiB target fits: its redirect holds only the clean path and the head"},
        {Get("//" + std::string(100, 'a')), 301, "a short unclean target is redirected"},
        {Get(std::string(300 * 1024, 'a').insert(0, "/")), 431,
         "a target longer than the whole budget"},
        {Get(longTarget), 404, "a 60 KiB target fits when nothing else is held"},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send(row.request)) << row.why;
        auto reply = client.Read();
        ASSERT_TRUE(reply) << row.why;
        EXPECT_EQ(reply->status, row.status) << row.why;
        if (row.status == 431) {
            EXPECT_TRUE(client.ClosedWithin(3s)) << row.why;
        }
    }

    // While one client holds most of the budget with an unfinished header,
    // a large request is refused and a small one is served and counted;
    // once the holder leaves, the large one fits again.
    const std::string largeHeader =
        "GET /counted HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(100 * 1024, 'p') + "\r\n\r\n";
    TestClient holder(server.Port());
    ASSERT_TRUE(
        holder.Send("GET /counted HTTP/1.1\r\nHost: a\r\nX-Hold: " + std::string(120 * 1024, 'h')));
    // The holder's bytes reach the server in their own time: the large
    // request is tried until it meets the expected status, for 2 s at most.
    const auto largeRequestStatus = [&](int expected) {
        int status = 0;
        for (int attempt = 0; attempt < 100 && status != expected; ++attempt) {
            std::this_thread::sleep_for(20ms);
            auto reply = Fetch(server.Port(), largeHeader);
            status = reply ? reply->status : 0;
        }
        return status;
    };
    EXPECT_EQ(largeRequestStatus(431), 431) << "the large request meets the spent budget";
    const auto requestsBefore = GlobalMetrics.TotalRequests.load();
    auto small = Fetch(server.Port(), Get("/counted"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u);
    holder.Close();
    EXPECT_EQ(largeRequestStatus(200), 200) << "the holder's share came back when it left";
}

// Minor page faults of the whole process so far.
long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Sends `request` `count` times on one connection, each answer read into
// one reused buffer before the next request leaves; the minor page faults
// the process took meanwhile, or -1 when an answer had not `status`.
long faultsServing(std::uint16_t port, const std::string& request, int status, int count) {
    TestClient client(port);
    std::vector<char> buffer(request.size() + 4096);
    const long before = minorFaults();
    for (int i = 0; i < count; ++i) {
        if (!client.Send(request)) return -1;
        // Both answers end with their head: the redirect's Content-Length is
        // 0, and the 404's body is read with it.
        std::size_t have = 0;
        std::string_view seen;
        while (seen.find("\r\n\r\n") == std::string_view::npos ||
               (status == 404 && !seen.ends_with("not found\n"))) {
            const ssize_t n = ::recv(client.Fd(), buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) return -1;
            have += static_cast<std::size_t>(n);
            seen = {buffer.data(), have};
        }
        if (!seen.starts_with("HTTP/1.1 " + std::to_string(status))) return -1;
    }
    return minorFaults() - before;
}

TEST_F(ServerTest, LargeRedirectsFaultNoMorePagesInThanNotFoundsOfTheSameSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators map and unmap large blocks themselves";
#endif
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.threads = 1;
    options.readHeaderTimeout = 5000ms;
    options.readTimeout = 5000ms;
    options.writeTimeout = 5000ms;
    options.idleTimeout = 5000ms;
    TestServer server(mux, options);
    // Targets of 1,000,000 bytes: an unclean one, whose redirect echoes its
    // clean form, and a clean one without a route.
    std::string path;
    while (path.size() < 1'000'000 - 2) path += "/a";
    const std::string unclean = Get(path + "/.");
    const std::string notFound = Get(path + "/b");
    constexpr int kRequests = 16;
    // The first requests grow what every later one reuses.
    ASSERT_GE(faultsServing(server.Port(), unclean, 301, 4), 0);
    ASSERT_GE(faultsServing(server.Port(), notFound, 404, 4), 0);
    const long redirects = faultsServing(server.Port(), unclean, 301, kRequests);
    const long notFounds = faultsServing(server.Port(), notFound, 404, kRequests);
    ASSERT_GE(redirects, 0);
    ASSERT_GE(notFounds, 0);
    // Fresh pages for even one of a redirect's megabyte copies per request
    // would take 244 faults each.
    EXPECT_LE(redirects, notFounds + 244)
        << kRequests << " redirects took " << redirects << " minor faults, as many 404s "
        << notFounds;
}

TEST_F(ServerTest, OversizedHeaderGets431AndTheConnectionCloses) {
    TestServer server(mux);  // the default limit: 1 MiB plus 4,096 bytes of slack
    const std::string filler = "X-Filler: " + std::string(1 << 20, 'a') + "\r\n";
    {
        TestClient client(server.Port());
        client.Send("GET /text HTTP/1.1\r\nHost: a\r\n" + filler + filler);
        auto reply = client.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->RawWithoutDate(),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 35\r\n\r\n431 Request Header Fields Too Large");
        EXPECT_TRUE(client.ClosedWithin(3s));
    }
    // Just under the limit with its slack is still served.
    const std::string near = "X-Filler: " + std::string((1 << 20) + 4000, 'a') + "\r\n";
    auto reply = Fetch(server.Port(), "GET /text HTTP/1.1\r\nHost: a\r\n" + near + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, HeaderLimitCountsFromTheFirstByteHoweverTheBytesAreSplit) {
    // The parser forgets each field it has read: the limit must still count
    // it, whether the header comes in one burst or in pieces, line-aligned
    // or not.
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.maxHeaderBytes = 8192;  // with the slack, 12,288 bytes
    const std::size_t limit = 8192 + 4096;
    TestServer server(mux, options);
    // A request line and header of exactly `size` bytes, padded with 55-byte fields.
    const auto header = [](std::size_t size) {
        std::string text = "GET /counted HTTP/1.1\r\nHost: a\r\n";
        const std::string line = "X-Pad: " + std::string(46, 'a') + "\r\n";
        while (text.size() + line.size() + 64 < size) text += line;
        text += "X-Last: " + std::string(size - text.size() - 12, 'b') + "\r\n\r\n";
        return text;
    };
    const std::size_t pieces[] = {1 << 20, 1, 7, 55, 4096, 5500};  // 1 MiB: one burst
    for (const std::size_t piece : pieces) {
        for (const std::size_t size : {limit, limit + 1}) {
            const std::string request = header(size);
            ASSERT_EQ(request.size(), size);
            const auto requestsBefore = GlobalMetrics.TotalRequests.load();
            TestClient client(server.Port());
            for (std::size_t at = 0; at < request.size(); at += piece) {
                if (!client.Send(std::string_view(request).substr(at, piece))) break;
            }
            auto reply = client.Read();
            ASSERT_TRUE(reply) << "pieces of " << piece << ", " << size << " bytes";
            if (size <= limit) {
                EXPECT_EQ(reply->status, 200) << "pieces of " << piece << ", " << size << " bytes";
                EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u) << piece;
            } else {
                EXPECT_EQ(reply->status, 431) << "pieces of " << piece << ", " << size << " bytes";
                EXPECT_TRUE(client.ClosedWithin(3s)) << piece;
                EXPECT_EQ(GlobalMetrics.TotalRequests.load(), requestsBefore) << piece;
            }
        }
    }
}

TEST_F(ServerTest, ConnectionPersistsAsTheVersionAndConnectionFieldAsk) {
    TestServer server(mux);
    struct Row {
        std::string request;
        std::string connectionField;  // in the reply; empty when absent
        bool closes;
    };
    const Row rows[] = {
        {"GET /text HTTP/1.0\r\n\r\n", "", true},
        {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"GET /text HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
        {"GET /text HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", true},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send(row.request + Get("/text")));
        auto reply = client.Read();
        ASSERT_TRUE(reply) << row.request;
        EXPECT_EQ(reply->body, "hello") << row.request;
        EXPECT_EQ(reply->Header("Connection"), row.connectionField) << row.request;
        EXPECT_EQ(reply->HasHeader("Connection"), !row.connectionField.empty()) << row.request;
        expectClosedOrNextServed(client, row.closes, row.request);
    }
}

std::string oneByteChunks(std::size_t bytes) {
    std::string body;
    for (std::size_t i = 0; i < bytes; ++i) body += "1\r\nb\r\n";
    return body + "0\r\n\r\n";
}

// An answer that does not say "Connection: close" keeps its word: the body
// the handler left unread is read to its end, however long, and the next
// request on the connection is served.
TEST_F(ServerTest, UnreadBodiesAreReadToTheirEndAndTheConnectionKeepsItsWord) {
    TestServer server(mux);
    const std::string post = "POST /text HTTP/1.1\r\nHost: a\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Row {
        std::string name;
        std::string request;
        bool head;
        bool closes;
    };
    const Row rows[] = {
        {"a short body by its length", post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
         false, false},
        {"a body by its length of 1 MiB",
         post + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'), false, false},
        {"a chunked body, extensions and all",
         chunked + "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", false, false},
        {"a chunked body of 300 KiB in one-byte chunks", chunked + oneByteChunks(300 * 1024), false,
         false},
        {"a HEAD request's body", "HEAD /text HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         true, false},
        // No "100 Continue" is sent: the client would wait for it before
        // sending a body that nobody reads.
        {"a body held back for 100-continue is not asked for, and the answer says close",
         post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, true},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send(row.request + (row.closes ? "" : Get("/text"))));
        auto first = client.Read(row.head);
        ASSERT_TRUE(first) << row.name;
        EXPECT_EQ(first->status, 200) << row.name;
        EXPECT_EQ(first->Header("Connection"), row.closes ? "close" : "") << row.name;
        expectClosedOrNextServed(client, row.closes, row.name);
    }
}

TEST_F(ServerTest, BodiesLongerThanTheBufferAreFramedByLength) {
    TestServer server(mux);
    auto reply = Fetch(server.Port(), Get("/large"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Content-Length"), "10000");
    ASSERT_EQ(reply->body.size(), 10000u);
    EXPECT_EQ(reply->body.substr(9900), std::string(100, static_cast<char>('a' + 99 % 26)));
}

TEST_F(ServerTest, HeaderMustArriveWithinTheHeaderTimeout) {
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.readHeaderTimeout = 100ms;
    TestServer server(mux, options);
    TestClient client(server.Port());
    client.Send("GET /text HTTP/1.1\r\nHo");
    // When each phase ends, on the loop's clock, is the table of
    // EachPhaseEndsAtItsOwnTimeOutFromItsOwnStart; this shows the real
    // clock wired to it.
    EXPECT_TRUE(client.ClosedWithin(3s)) << "closed without a reply";
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterTheIdleTimeout) {
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.idleTimeout = 100ms;
    TestServer server(mux, options);
    TestClient client(server.Port());
    client.Send(Get("/text"));
    ASSERT_TRUE(client.Read());
    EXPECT_TRUE(client.ClosedWithin(4s));
}

TEST_F(ServerTest, AClientsEndIsSeenHoweverItArrivesAndNotLeftToTheIdleTimeout) {
    // The idle time-out is far beyond the wait below: a connection closes in
    // time only because its end was read.
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.idleTimeout = 60s;
    TestServer server(mux, options);
    struct Row {
        const char* name;
        std::vector<std::string> pieces;  // sent apart; the end follows the last
        bool endAfterTheAnswers;          // otherwise at once with the last piece
        int replies;
    };
    const Row rows[] = {
        {"a request and the end together", {Get("/text")}, false, 1},
        {"the end once answered", {Get("/text")}, true, 1},
        {"two pipelined requests and the end", {Get("/text") + Get("/counted")}, false, 2},
        {"a request in two pieces, the end with the second",
         {"GET /text HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, false, 1},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            if (i != 0) {
                ASSERT_TRUE(ServerHasRead(client)) << row.name << ": left unread";
            }
            ASSERT_TRUE(client.Send(row.pieces[i])) << row.name;
        }
        if (!row.endAfterTheAnswers) client.ShutdownSend();
        for (int i = 0; i < row.replies; ++i) {
            auto reply = client.Read();
            ASSERT_TRUE(reply) << row.name << ": reply " << i;
            EXPECT_EQ(reply->body, "hello") << row.name;
        }
        if (row.endAfterTheAnswers) client.ShutdownSend();
        EXPECT_TRUE(client.ClosedWithin(5s)) << row.name;
    }
}

// Two exchanges on new connections to a one-thread server: the first's
// turn finds what the clock's last move made due, the second's comes after
// the turn that judges a deadline found passed. What the server decided
// is then on the wire.
void settleServer(std::uint16_t port) {
    for (int i = 0; i < 2; ++i) {
        auto reply = Fetch(port, Get("/text"));
        EXPECT_TRUE(reply && reply->status == 200) << "the server settles";
    }
}

// Moves a one-thread server's clock, and lets its loop see it.
void advanceServerClock(testing_support::ManualClock& clock, std::uint16_t port,
                        platform::Clock::duration by) {
    clock.Advance(by);
    settleServer(port);
}

// Each phase of a request ends at its own time-out, counted from its own
// start, on the serving loop's clock: the test moves that clock itself and
// looks just before and just after each deadline. (The tests above show
// the real clock wired to the same deadlines.)
TEST_F(ServerTest, EachPhaseEndsAtItsOwnTimeOutFromItsOwnStart) {
    testing_support::ManualClock clock;
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.clock = &clock;
    options.threads = 1;
    options.readHeaderTimeout = 400ms;
    options.readTimeout = 700ms;
    options.writeTimeout = 900ms;
    options.idleTimeout = 1100ms;
    TestServer server(mux, options);
    auto settle = [&] { settleServer(server.Port()); };
    auto advance = [&](platform::Clock::duration by) { advanceServerClock(clock, server.Port(), by); };
    struct Row {
        const char* name;
        std::string first;
        bool answered;            // the first has its answer before the clock moves
        std::chrono::milliseconds idle;  // then the connection waits this long
        std::string second;       // and this is sent
        std::chrono::milliseconds timeout;  // the one that ends it, from there
    };
    const Row rows[] = {
        {"a header, from the connection's start", "GET /text HTTP/1.1\r\nHo", false, 0ms, "",
         400ms},
        {"the body the answer left unread, from the request's start",
         "POST /text HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789", true, 0ms, "",
         700ms},
        {"a handler and its answer, from the header's end", Get("/slow"), false, 0ms, "", 900ms},
        {"an idle connection, from its answer", Get("/text"), true, 0ms, "", 1100ms},
        {"a kept-alive request's header, from its first byte, not the idle wait's start",
         Get("/text"), true, 600ms, "GET /text HTTP/1.1\r\nHo", 400ms},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send(row.first)) << row.name;
        settle();
        if (row.answered) {
            ASSERT_TRUE(client.Read()) << row.name;
        }
        if (!row.second.empty()) {
            advance(row.idle);
            ASSERT_TRUE(client.Send(row.second)) << row.name;
            settle();
        }
        advance(row.timeout - 1ms);
        EXPECT_FALSE(client.ClosedWithin(20ms)) << row.name << ": closed before its time-out";
        advance(2ms);
        EXPECT_TRUE(client.ClosedWithin(2s))
            << row.name << ": open, or sent something, past its time-out";
    }
}

TEST_F(ServerTest, WhatArrivedWhileTheProcessWasStoppedIsServedBeforeAnyTimeOut) {
    // The serving thread stands still while its clock jumps by three times
    // the longest time-out, as a process stopped and continued sees it
    // (SIGSTOP, a frozen VM, a CPU quota). What arrived meanwhile, or was in
    // hand, is served: ready work comes before timers, and a pause that
    // ended before a deadline passed comes before the deadline.
    testing_support::JumpingClock clock;
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.clock = &clock;
    options.threads = 1;
    const platform::Clock::duration away = 3 * options.idleTimeout;
    // A handler in its pause when the process stops.
    mux.Handle("/away", [&clock, away](platform::ResponseWriter& w,
                                      platform::Request&) -> platform::Task<void> {
        clock.Jump(away);
        co_await platform::Sleep(50ms);
        w.WriteHeader(500);
        w.Write("slept");
    });
    // The stop itself: the one serving thread stands still until the test
    // has sent what arrives during it.
    struct Stop {
        std::promise<void> begun;
        std::promise<void> over;
    };
    Stop* stop = nullptr;
    mux.Handle("/stop", [&clock, away, &stop](platform::ResponseWriter& w,
                                             platform::Request&) -> platform::Task<void> {
        clock.Jump(away);
        stop->begun.set_value();
        stop->over.get_future().wait();
        w.Write("resumed");
        co_return;
    });
    TestServer server(mux, options);
    struct Row {
        const char* name;
        std::string before;  // sent before the stop
        bool answerBefore;   // its answer is read before the stop
        std::string during;  // sent during it; none: /away stops by itself
        const char* body;
    };
    const Row rows[] = {
        {"a handler paused across the stop, past the write time-out", Get("/away"), false, "",
         "slept"},
        {"a header completed during it, past the header time-out", "GET /text HTTP/1.1\r\nHo",
         false, "st: x\r\n\r\n", "hello"},
        {"an idle connection's next request, past the idle time-out", Get("/text"), true,
         Get("/text"), "hello"},
    };
    for (const Row& row : rows) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send(row.before)) << row.name;
        if (row.answerBefore) {
            ASSERT_TRUE(client.Read()) << row.name;
        }
        if (!row.during.empty()) {
            // The server has read what came before the stop.
            ASSERT_TRUE(ServerHasRead(client)) << row.name << ": left unread";
            Stop thisStop;
            stop = &thisStop;
            TestClient stopper(server.Port());
            ASSERT_TRUE(stopper.Send(Get("/stop"))) << row.name;
            thisStop.begun.get_future().wait();
            ASSERT_TRUE(client.Send(row.during)) << row.name;
            // Arrived, while nothing runs.
            ASSERT_TRUE(ServerHasReceived(client)) << row.name << ": did not arrive";
            thisStop.over.set_value();
            ASSERT_TRUE(stopper.Read()) << row.name;
        }
        auto reply = client.Read();
        ASSERT_TRUE(reply) << row.name << ": timed out for time the process was stopped";
        EXPECT_EQ(reply->body, row.body) << row.name;
    }
    // A connection that does wait is still closed: the idle time-out holds.
    TestClient idle(server.Port());
    idle.Send(Get("/text"));
    ASSERT_TRUE(idle.Read());
    EXPECT_TRUE(idle.ClosedWithin(4s));
}

TEST_F(ServerTest, ResponseLaterThanTheWriteTimeoutIsNeverSent) {
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.writeTimeout = 100ms;  // the handler takes 1.5 s
    TestServer server(mux, options);
    TestClient client(server.Port());
    client.Send(Get("/slow"));
    EXPECT_FALSE(client.Read(false, 4s));
    // The server goes on serving.
    auto reply = Fetch(server.Port(), Get("/text"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, BodyMustArriveWithinTheReadTimeout) {
    // The answer leaves once the handler returns, whatever the body still
    // owes; the body the client never finishes then ends the connection at
    // the read time-out (when, on the loop's clock, is a row of
    // EachPhaseEndsAtItsOwnTimeOutFromItsOwnStart).
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.readTimeout = 300ms;
    options.writeTimeout = 3000ms;
    TestServer server(mux, options);
    const auto requestsBefore = GlobalMetrics.TotalRequests.load();
    TestClient client(server.Port());
    client.Send("POST /counted HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
    auto answer = client.Read();
    ASSERT_TRUE(answer) << "answered, not left waiting for the body";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u);
    EXPECT_TRUE(client.ClosedWithin(2s)) << "closed after the reply, sending nothing more";
}

TEST_F(ServerTest, HandlerExceptionIsLoggedAndClosesOnlyItsConnection) {
    TestServer server(mux);
    const auto requestsBefore = GlobalMetrics.TotalRequests.load();
    const auto errorsBefore = GlobalMetrics.TotalErrors.load();
    ::testing::internal::CaptureStderr();
    {
        TestClient client(server.Port());
        client.Send(Get("/throw"));
        EXPECT_TRUE(client.ClosedWithin(3s)) << "closed without a reply";
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("http: exception escaped the handler serving 127.0.0.1:"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("handler blew up"), std::string::npos) << logged;
    EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u);
    EXPECT_EQ(GlobalMetrics.TotalErrors.load() - errorsBefore, 1u);
    auto reply = Fetch(server.Port(), Get("/text"));
    ASSERT_TRUE(reply) << "serving goes on";
    EXPECT_EQ(reply->status, 200);
}

// A client that sent its request and reset the connection before the
// server read it is gone: the request is neither handled nor counted, and
// costs the server no more than the reset.
TEST_F(ServerTest, ARequestWhoseClientResetBeforeItWasReadIsNotHandled) {
    std::promise<void> entered;
    std::future<void> handlerEntered = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mux.Handle("/hold", [&](platform::ResponseWriter& w, platform::Request&) -> platform::Task<void> {
        // Holds its loop's thread, so that nothing else is read meanwhile.
        entered.set_value();
        released.wait();
        w.Write("held");
        co_return;
    });
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.threads = 1;
    TestServer server(mux, options);
    struct Releaser {
        std::promise<void>& release;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) release.set_value();
        }
        ~Releaser() { (*this)(); }
    } releaseHandler{release};
    const auto requestsBefore = GlobalMetrics.TotalRequests.load();

    TestClient holder(server.Port());
    ASSERT_TRUE(holder.Send(Get("/hold")));
    ASSERT_EQ(handlerEntered.wait_for(5s), std::future_status::ready);
    TestClient gone(server.Port());
    ASSERT_TRUE(gone.Send(Get("/counted")));
    gone.Reset();
    releaseHandler();

    auto held = holder.Read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "held");
    auto reply = Fetch(server.Port(), Get("/counted"));
    ASSERT_TRUE(reply) << "serving goes on";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(GlobalMetrics.TotalRequests.load() - requestsBefore, 1u)
        << "only the request of the client still there is handled";
}

TEST_F(ServerTest, PausedHandlersHoldOnlyTheirOwnRequest) {
    // Many connections each waiting 50 ms: served together, not one by one
    // (which would take 50 s for 1,000). The bound is generous on the slow
    // side only. Each client costs this process two descriptors, its own and
    // the server's end.
    const std::size_t clientCount =
        std::min<std::size_t>(1000, (testing_support::RaiseOpenFileLimit() - 64) / 2);
    ASSERT_GE(clientCount, 400u) << "too few descriptors for the test";
    TestServer server(mux);
    std::vector<TestClient> clients;
    clients.reserve(clientCount);
    for (std::size_t i = 0; i < clientCount; ++i) {
        clients.emplace_back(server.Port());
        ASSERT_TRUE(clients.back().Connected()) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& client : clients) ASSERT_TRUE(client.Send(Get("/sleep")));
    std::size_t answered = 0;
    for (auto& client : clients) answered += client.Read(false, 10s).has_value();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answered, clientCount);
    EXPECT_LT(elapsed, 10s);
    std::printf("%zu concurrent 50 ms requests took %lld ms\n", clientCount,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST_F(ServerTest, ClientThatStopsReadingIsCutOffByTheWriteTimeout) {
    // The reply is larger than both sockets' buffers, so the server waits
    // for room; the write time-out (1 s), through the connection's deadline,
    // ends that wait and the connection. The serving loop's clock passes it
    // while the client reads nothing.
    testing_support::ManualClock clock;
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.clock = &clock;
    options.threads = 1;
    TestServer server(mux, options);
    TestClient client(server.Port());
    // Hosts that let a receive buffer grow to 32 MiB would otherwise take
    // the whole reply unread.
    client.LimitReceiveBuffer(256 * 1024);
    ASSERT_TRUE(client.Send(Get("/huge")));
    settleServer(server.Port());
    advanceServerClock(clock, server.Port(), options.writeTimeout + 100ms);
    const std::optional<std::size_t> received = client.ReadToEnd(10s);
    ASSERT_TRUE(received) << "the connection was not closed";
    EXPECT_LT(*received, kHugeBody) << "the whole reply went out to a client that did not read";
    auto reply = Fetch(server.Port(), Get("/text"));
    ASSERT_TRUE(reply) << "serving goes on";
    EXPECT_EQ(reply->status, 200);
}

// The graceful stop: the request in its pause is answered with "Connection:
// close", the idle connection is closed, the port refuses newcomers, and
// Serve() returns no error once the last connection has closed; with a
// client that never reads its answer, at the drain time-out, well before the
// write time-out would end that connection.
TEST_F(ServerTest, DrainAnswersWhatArrivedAndEndsServeOnceAllHaveClosedOrAtItsTimeOut) {
    for (const bool stalledClient : {false, true}) {
        const std::string row = stalledClient ? "a client that never reads" : "all clients read";
        platform::ServerOptions options = testing_support::ShortTimeouts();
        options.writeTimeout = 20s;
        // Where all clients read, only the last close can end Serve() within
        // the wait below.
        options.drainTimeout = stalledClient ? 300ms : 60s;
        platform::Server server(options, mux);
        ASSERT_FALSE(server.Listen()) << row;
        const std::uint16_t port = server.Port();
        std::promise<platform::ServeError> served;
        std::future<platform::ServeError> result = served.get_future();
        std::thread serving([&] { served.set_value(server.Serve()); });
        // Stops and joins the server also when a check fails.
        struct Join {
            platform::Server& server;
            std::thread& thread;
            ~Join() {
                server.Shutdown();
                thread.join();
            }
        } join{server, serving};

        TestClient idle(port);
        ASSERT_TRUE(idle.Send(Get("/text"))) << row;
        ASSERT_TRUE(idle.Read()) << row;
        std::optional<TestClient> stalled;
        if (stalledClient) {
            stalled.emplace(port);
            stalled->LimitReceiveBuffer(256 * 1024);
            ASSERT_TRUE(stalled->Send(Get("/huge"))) << row;
        }
        TestClient inPause(port);
        ASSERT_TRUE(inPause.Send(Get("/sleep"))) << row;
        ASSERT_TRUE(ServerHasRead(inPause)) << row << ": the paused request was not read";
        server.Drain();

        auto reply = inPause.Read(false, 3s);
        ASSERT_TRUE(reply) << row;
        EXPECT_EQ(reply->body, "slept") << row;
        EXPECT_EQ(reply->Header("Connection"), "close") << row;
        EXPECT_TRUE(inPause.ClosedWithin(3s)) << row;
        EXPECT_TRUE(idle.ClosedWithin(3s)) << row;
        if (result.wait_for(0s) != std::future_status::ready) {
            EXPECT_FALSE(TestClient(port).Connected()) << row << ": a newcomer was taken";
        }
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << row;
        const platform::ServeError error = result.get();
        EXPECT_FALSE(error) << row << ": " << error.Text();
    }
}

// Starts a server with no descriptor free; exits 0 when Listen() reported
// a failure. A sanitized build's type check opens a pipe the first time it
// meets a polymorphic type, so the same path runs once while descriptors
// are free. It leaves with _exit: the test framework's teardown is not for a
// process with no descriptors left.
void listenWithNoDescriptorsLeft() {
    platform::ServeMux mux;
    platform::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.threads = 2;
    {
        platform::Server warm(options, mux);
        (void)warm.Listen().Text();
        (void)platform::ServeError{"warm", std::make_error_code(std::errc::too_many_files_open)}
            .Text();
    }
    testing_support::LeaveNoDescriptorFree();
    platform::Server server(options, mux);
    const platform::ServeError error = server.Listen();
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    ::_exit(error ? 0 : 1);
}

TEST(ServerListenDeathTest, ALoopThatCannotStartForWantOfDescriptorsIsReportedNotThrown) {
    EXPECT_EXIT(listenWithNoDescriptorsLeft(), ::testing::ExitedWithCode(0),
                "listen tcp 127.0.0.1:0: epoll: Too many open files");
}

TEST(ServerListen, ReportsTheFailedOperationAndReason) {
    platform::ServeMux mux;
    TestServer first(mux);
    ASSERT_FALSE(first.ListenError());
    platform::ServerOptions options = testing_support::ShortTimeouts();
    options.address = "127.0.0.1:" + std::to_string(first.Port());
    platform::Server second(options, mux);
    const platform::ServeError error = second.Listen();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code, std::errc::address_in_use);
    EXPECT_EQ(error.Text(), "listen tcp " + options.address + ": bind: Address already in use");
}

TEST(ServerListen, AcceptFailureThatCannotPassEndsServingWithItsError) {
    platform::ServeMux mux;
    platform::Server server(testing_support::ShortTimeouts(), mux);
    ASSERT_FALSE(server.Listen());
    std::future<platform::ServeError> served =
        std::async(std::launch::async, [&] { return server.Serve(); });
    // However the test ends, serving ends and its thread is joined.
    struct StopGuard {
        platform::Server& server;
        ~StopGuard() { server.Shutdown(); }
    } stop{server};
    // A listening socket shut down makes every accept fail with EINVAL.
    const int listener = testing_support::FindListeningSocket(server.Port());
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready)
        << "serving went on: the failure was taken for one that passes";
    const platform::ServeError error = served.get();
    EXPECT_EQ(error.code, std::errc::invalid_argument);
    EXPECT_EQ(error.Text(),
              "accept tcp 127.0.0.1:" + std::to_string(server.Port()) + ": Invalid argument");
}

TEST(ServerListen, AddressesAreTakenApart) {
    struct Row {
        std::string_view address;
        bool valid;
        std::string_view host;
        std::uint16_t port;
        bool wildcard;
    };
    const Row rows[] = {
        {"0.0.0.0:8085", true, "0.0.0.0", 8085, true},
        {":8085", true, "", 8085, true},
        {"[::]:80", true, "::", 80, true},
        {"127.0.0.1:0", true, "127.0.0.1", 0, false},
        {"[::1]:65535", true, "::1", 65535, false},
        {"localhost:80", true, "localhost", 80, false},  // resolved by nobody: bind fails later
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},  // out of range, not wrapped to a free port
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"::1:80", false, "", 0, false},  // an IPv6 host needs its brackets
        {"[::1:80", false, "", 0, false},
    };
    for (const Row& row : rows) {
        const auto parsed = platform::ParseListenAddress(row.address);
        ASSERT_EQ(parsed.has_value(), row.valid) << row.address;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, row.host) << row.address;
        EXPECT_EQ(parsed->port, row.port) << row.address;
        EXPECT_EQ(parsed->wildcard, row.wildcard) << row.address;
    }
}

}  // namespace
