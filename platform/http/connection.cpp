#include "platform/http/connection.h"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/serving_thread.h"
#include "platform/runtime/log.h"

namespace platform {
namespace {
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Body bytes a handler left unread are read and dropped, up to this many, so
// that the connection can carry the next request; a longer body closes it.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that our close does not turn into a reset that destroys the response.
constexpr Clock::duration kLingerTimeout = 1s;
constexpr std::uint32_t kHeaderSlack = 4096;

// What input buffers hold beyond their first 4 KiB, all connections together.
// Growth past 64 KiB that would pass it is refused, and the header that
// needed it gets the 431 reply; growth up to 64 KiB never is.
MemoryBudget& headerMemory() {
    static MemoryBudget budget(128 << 20);
    return budget;
}

bool wouldBlock(const std::error_code& ec) {
    return ec == std::errc::operation_would_block ||
           ec == std::errc::resource_unavailable_try_again;
}

void writeNotFound(ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
}

// The replies to requests the platform refuses before routing; each ends the
// connection.
void writeRefusal(ResponseWriter& w, int status, std::string_view body) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Connection", "close");
    w.WriteHeader(status);
    w.Write(body);
}

// The requests of one busy spell of a connection: from the first bytes of a
// request until nothing more has arrived (the connection parks again) or the
// connection ends. The spell holds the thread's pooled buffers while it runs.
class BusySpell {
public:
    BusySpell(Transport& transport, Deadline& deadline, ServingThread& thread)
        : transport_(transport),
          deadline_(deadline),
          thread_(thread),
          options_(thread.options),
          maxInput_(std::size_t{thread.options.maxHeaderBytes} + kHeaderSlack),
          state_(thread.states.Acquire()) {}
    ~BusySpell() { thread_.states.Release(std::move(state_)); }
    BusySpell(const BusySpell&) = delete;
    BusySpell& operator=(const BusySpell&) = delete;

    // Serves requests from the one whose clock started at `requestStart` and
    // whose first bytes are `received`. True: the connection is idle with
    // nothing left to read. False: it ends (the peer left, a deadline
    // passed, a request asked to close or could not be parsed, or a handler
    // threw, which is logged).
    Task<bool> Serve(Clock::time_point requestStart, std::string_view received);

private:
    enum class ReadResult { Data, Closed, Full };
    enum class BodyRead { Done, Malformed, TooLong, Ended };
    enum class WriteProgress { Done, Blocked, Failed };

    Task<ReadResult> fill(InputBuffer& input);
    Task<BodyRead> drainBody(RequestParser& parser, InputBuffer& input);
    // Writes what the socket takes now, advancing the views past it.
    WriteProgress writeNow(std::string_view& head, std::string_view& body);
    // Waits for room, then writes the rest.
    Task<bool> writeRest(std::string_view head, std::string_view body);
    Task<bool> writeAll(std::string_view head, std::string_view body);
    Task<void> lingeringClose(InputBuffer& input);
    Task<void> refuse(int status, std::string_view body);

    Transport& transport_;
    Deadline& deadline_;
    ServingThread& thread_;
    const ServerOptions& options_;
    std::size_t maxInput_;
    std::unique_ptr<ConnectionState> state_;
};

Task<bool> BusySpell::Serve(Clock::time_point requestStart, std::string_view received) {
    ConnectionState& state = *state_;
    InputBuffer& input = state.input;
    input.Append(received);
    for (;;) {
        // Header: it must arrive within the header-read time-out.
        deadline_.ExpiresAt(requestStart + options_.readHeaderTimeout);
        RequestParser parser(static_cast<std::uint32_t>(maxInput_), state.method, state.target);
        boost::system::error_code parseError;
        // The parser forgets the fields it has read, so its own limit would
        // bound only what is still buffered: the limit counts from the
        // request's first byte however the bytes arrive.
        std::size_t headerBytes = 0;
        for (;;) {
            if (!input.Empty()) {
                parseError = {};
                parser.header_limit(static_cast<std::uint32_t>(maxInput_ - headerBytes));
                const std::size_t used = parser.put(boost::asio::buffer(input.Data()), parseError);
                input.Consume(used);
                headerBytes += used;
                if (parser.is_header_done() || parseError != http::error::need_more) break;
            }
            const ReadResult read = co_await fill(input);
            if (read == ReadResult::Closed) co_return false;
            if (read == ReadResult::Full) {
                parseError = http::error::header_limit;
                break;
            }
        }
        if (!parser.is_header_done() || (parseError && parseError != http::error::need_more)) {
            if (parseError == http::error::header_limit) {
                co_await refuse(431, "431 Request Header Fields Too Large");
            } else if (parser.RefusalStatus() == 501) {
                co_await refuse(501, "501 Not Implemented");
            } else {
                co_await refuse(400, "400 Bad Request");
            }
            co_return false;
        }
        // A header that needed a large buffer no longer holds it.
        input.ReleaseSpare();

        // Handler and response: both within the write time-out of the header's end.
        const Clock::time_point headerEnd = Clock::now();
        deadline_.ExpiresAt(headerEnd + options_.writeTimeout);
        Request request{parser.method, parser.target, parser.version};
        Response response(state.response, parser.headRequest);
        bool keepAlive = parser.keep_alive();

        if (parser.target == "*") {
            if (parser.method != "OPTIONS") {
                if (parser.version >= 11) response.Header().Set("Connection", "close");
                response.WriteHeader(400);
                keepAlive = false;
            }
        } else {
            Route route = thread_.mux.Match(parser.target);
            if (route.kind == Route::Kind::BadRequest) {
                co_await refuse(400, "400 Bad Request");
                co_return false;
            }
            if (route.kind == Route::Kind::Handler) {
                // A handler that throws is logged, and the connection ends
                // without a reply.
                std::exception_ptr failure;
                try {
                    co_await (*route.handler)(response, request);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    LogLine("http: exception escaped the handler serving " +
                            transport_.RemoteAddress() + ": " + DescribeException(failure));
                    co_return false;
                }
            } else if (route.kind == Route::Kind::Redirect) {
                response.Header().Set("Location", route.location);
                response.WriteHeader(301);
            } else {
                writeNotFound(response);
            }
        }

        if (!parser.is_done() && keepAlive) {
            // A client waiting for "100 Continue" will not send the body we
            // did not ask for; a long body is not worth reading to keep the
            // connection.
            const auto length = parser.content_length();
            keepAlive = !parser.expectContinue && !(length && *length > kDrainLimit);
            if (keepAlive) {
                // The body is bound by the read time-out, which began with the
                // request, as well as by the write time-out.
                deadline_.ExpiresAt(std::min(requestStart + options_.readTimeout,
                                             headerEnd + options_.writeTimeout));
                const BodyRead body = co_await drainBody(parser, input);
                if (body == BodyRead::Malformed) {
                    // The handler has run, but what follows a body that
                    // breaks its framing must not pass for the next request.
                    co_await refuse(400, "400 Bad Request");
                    co_return false;
                }
                keepAlive = body == BodyRead::Done;
                deadline_.ExpiresAt(headerEnd + options_.writeTimeout);
            }
        }
        keepAlive = keepAlive && parser.is_done() && !response.AsksToClose();

        response.Frame(parser.version, keepAlive, HttpDate());
        // Most responses leave whole at once; only the rest needs a coroutine.
        std::string_view head = response.Head();
        std::string_view body = response.Body();
        WriteProgress progress = writeNow(head, body);
        if (progress == WriteProgress::Blocked) {
            const bool written = co_await writeRest(head, body);
            progress = written ? WriteProgress::Done : WriteProgress::Failed;
        }
        if (progress == WriteProgress::Failed) co_return false;
        if (!keepAlive) {
            // Only a client that may still be sending needs the lingering close.
            if (!parser.is_done() || !input.Empty()) {
                co_await lingeringClose(input);
            }
            co_return false;
        }
        // Pipelined requests already read are served at once; otherwise the
        // connection is idle and hands its buffers back.
        if (input.Empty()) co_return true;
        requestStart = Clock::now();
    }
}

Task<BusySpell::ReadResult> BusySpell::fill(InputBuffer& input) {
    for (;;) {
        auto space = input.Prepare(maxInput_, &headerMemory());
        if (space.empty()) co_return ReadResult::Full;
        std::error_code ec;
        const std::size_t n = transport_.TryRead(space.data(), space.size(), ec);
        if (n > 0) {
            input.Commit(n);
            co_return ReadResult::Data;
        }
        if (!wouldBlock(ec)) co_return ReadResult::Closed;
        const ReadOutcome read = co_await transport_.Read(space.data(), space.size());
        if (read.count == 0) co_return ReadResult::Closed;
        input.Commit(read.count);
        co_return ReadResult::Data;
    }
}

Task<BusySpell::BodyRead> BusySpell::drainBody(RequestParser& parser, InputBuffer& input) {
    for (;;) {
        if (!input.Empty()) {
            boost::system::error_code ec;
            input.Consume(parser.put(boost::asio::buffer(input.Data()), ec));
            if (ec && ec != http::error::need_more) co_return BodyRead::Malformed;
        }
        if (parser.is_done()) co_return BodyRead::Done;
        if (parser.bodyBytes > kDrainLimit) co_return BodyRead::TooLong;
        // Body bytes are consumed as they come: what stays unread is an
        // unfinished chunk line or trailer section, which has a bound.
        if (input.Data().size() > RequestParser::kChunkLineLimit ||
            parser.StalledOnChunkLine(input.Data())) {
            co_return BodyRead::Malformed;
        }
        const ReadResult read = co_await fill(input);
        if (read != ReadResult::Data) co_return BodyRead::Ended;
    }
}

BusySpell::WriteProgress BusySpell::writeNow(std::string_view& head, std::string_view& body) {
    while (!head.empty() || !body.empty()) {
        std::error_code ec;
        const std::size_t n = transport_.TryWrite(head, body, ec);
        if (n == 0) return wouldBlock(ec) ? WriteProgress::Blocked : WriteProgress::Failed;
        const std::size_t fromHead = std::min(n, head.size());
        head.remove_prefix(fromHead);
        body.remove_prefix(n - fromHead);
    }
    return WriteProgress::Done;
}

Task<bool> BusySpell::writeRest(std::string_view head, std::string_view body) {
    for (;;) {
        const std::error_code waited = co_await transport_.WaitWritable();
        if (waited) co_return false;
        const WriteProgress progress = writeNow(head, body);
        if (progress != WriteProgress::Blocked) co_return progress == WriteProgress::Done;
    }
}

Task<bool> BusySpell::writeAll(std::string_view head, std::string_view body) {
    const WriteProgress progress = writeNow(head, body);
    if (progress != WriteProgress::Blocked) co_return progress == WriteProgress::Done;
    const bool written = co_await writeRest(head, body);
    co_return written;
}

Task<void> BusySpell::lingeringClose(InputBuffer& input) {
    transport_.ShutdownSend();
    deadline_.ExpiresAt(Clock::now() + kLingerTimeout);
    for (;;) {
        input.Consume(input.Data().size());
        const ReadResult read = co_await fill(input);
        if (read != ReadResult::Data) co_return;
    }
}

Task<void> BusySpell::refuse(int status, std::string_view body) {
    ConnectionState& state = *state_;
    deadline_.ExpiresAt(Clock::now() + options_.writeTimeout);
    Response response(state.response, false);
    writeRefusal(response, status, body);
    response.Frame(11, false, HttpDate());
    const bool written = co_await writeAll(response.Head(), response.Body());
    if (written) {
        co_await lingeringClose(state.input);
    }
}

}  // namespace

Connection::Connection(Transport& transport, ServingThread& thread, Clock::time_point acceptedAt)
    : transport_(transport), thread_(thread), deadline_(*this), nextRequestStart_(acceptedAt) {
    thread_.sweeper.Add(deadline_);
}

Connection::~Connection() { thread_.sweeper.Remove(deadline_); }

void Connection::Start(std::unique_ptr<Connection> connection) {
    const Clock::time_point deadline =
        connection->nextRequestStart_ + connection->thread_.options.readHeaderTimeout;
    park(std::move(connection), deadline);
}

void Connection::park(std::unique_ptr<Connection> connection, Clock::time_point deadline) {
    Connection& c = *connection;
    c.deadline_.ExpiresAt(deadline);
    c.transport_.ReadWhenIdle(c.firstBytes_.data(), c.firstBytes_.size(), c.thread_.parkedReads,
                              IdleWakeup(std::move(connection)));
}

void Connection::wake(std::unique_ptr<Connection> connection, std::size_t received) {
    Connection& c = *connection;
    const Clock::time_point requestStart =
        c.nextRequestStart_ == Clock::time_point{} ? Clock::now() : c.nextRequestStart_;
    c.nextRequestStart_ = {};
    // A spell that never has to wait is served within this call. The task
    // owns the spell, which refers to the connection that `done` owns.
    auto spell = [](Connection& c, Clock::time_point start, std::size_t n) -> Task<bool> {
        BusySpell busy(c.transport_, c.deadline_, c.thread_);
        const bool idle = co_await busy.Serve(start, {c.firstBytes_.data(), n});
        co_return idle;
    };
    Spawn(c.thread_.loop, spell(c, requestStart, received),
          [connection = std::move(connection)](std::exception_ptr failure, bool idle) mutable {
              if (failure) LogLine("http: connection failed: " + DescribeException(failure));
              if (failure || !idle) return;
              const auto idleTimeout = connection->thread_.options.idleTimeout;
              park(std::move(connection), Clock::now() + idleTimeout);
          });
}

void Connection::Resume(std::unique_ptr<ParkedReader> self, std::error_code error,
                        std::size_t received) {
    // `self` is this connection: only a Connection parks itself.
    std::unique_ptr<Connection> connection(static_cast<Connection*>(self.release()));
    if (error || received == 0) return;
    wake(std::move(connection), received);
}

}  // namespace platform
