// One connection's life: parked while idle, then busy spells that take each
// request through its phases (header, handler, answer, body, lingering
// close) until none is left.
#include "platform/http/connection.h"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/phase_deadline.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/serving_thread.h"
#include "platform/runtime/log.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/system_error.h"

namespace platform {
namespace {
namespace http = boost::beast::http;

// Body bytes a handler left unread are read and dropped, up to this many, so
// that the connection can carry the next request; a longer body closes it.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// A body is read this much a read, where the budget allows: read 4 KiB at a
// time, a body of small chunks costs a system call for every few hundred.
constexpr std::size_t kDrainRead = 16 * 1024;
constexpr std::uint32_t kHeaderSlack = 4096;
// Once it has read a chunked body's last-chunk line, the parser must be
// handed at least that line and the final CRLF, five bytes, and asserts it;
// fewer can never end the body, so they wait for more.
constexpr std::size_t kShortestChunkedEnd = 5;
// A redirect's Location is held twice: the router's clean copy, which the
// response keeps, and the framed head.
constexpr std::size_t kRedirectCopies = 2;
// Pipelined requests a connection serves from its buffer before the other
// ready connections of its thread get their turn.
constexpr std::uint32_t kTurnShare = 16;

void writeNotFound(ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
}

// The replies to requests the platform refuses before routing; each ends the
// connection.
std::string_view refusalBody(int status) {
    switch (status) {
        case 431:
            return "431 Request Header Fields Too Large";
        case 501:
            return "501 Not Implemented";
        default:
            return "400 Bad Request";
    }
}

// The requests of one busy spell of a connection: from the first bytes of a
// request until nothing more has arrived (the connection parks again) or the
// connection ends. The spell holds the thread's pooled buffers while it runs.
//
// Each request goes through the phases of phase_deadline.h in order. The
// steps of a phase that need not wait are plain calls; a coroutine is
// awaited only to wait for the socket, or for the handler.
class BusySpell {
public:
    BusySpell(Transport& transport, Deadline& deadline, ServingThread& thread)
        : transport_(transport),
          deadline_(deadline),
          thread_(thread),
          maxInput_(std::size_t{thread.options.maxHeaderBytes} + kHeaderSlack),
          state_(thread.states.Acquire()),
          input_(state_->input) {}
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
    // What a step found: go on, wait for more bytes, or end the connection
    // (after the refusal `status`, when it is not 0).
    struct Step {
        enum Kind { Done, NeedsMore, Ends } kind = Done;
        int status = 0;
    };
    enum class ReadResult { Data, Closed, Full };
    enum class WriteProgress { Done, Blocked, Failed };

    void enter(Phase phase) { EnterPhase(deadline_, thread_, phase, clocks_); }
    // Header phase: parses what has arrived.
    Step parseHeader(RequestParser& parser);
    // Reads and parses until the header is whole or the request fails.
    Task<Step> readHeader(RequestParser& parser);
    // Logs what a handler threw; false, for the connection ends.
    bool handlerFailed(const std::exception_ptr& failure);
    // Handler phase, for the replies the platform makes itself; Done when
    // the request's handler is still to run.
    Step route(RequestParser& parser, Response& response, const RequestHandler*& handler);
    // Whether the connection may carry another request, judged before the
    // answer leaves.
    bool keepsAlive(RequestParser& parser, const Response& response) const;
    // Body phase: parses and drops what has arrived.
    Step drainArrived(RequestParser& parser);
    // Reads and drops the rest of the body; true when the connection can
    // carry another request.
    Task<bool> drainBody(RequestParser& parser);
    // Whether the body's unread bytes, where the parser asked for more,
    // break its framing. Body bytes are consumed as they come: what stays
    // unread is an unfinished chunk line or trailer section, which has a
    // bound.
    bool bodyStalled(const RequestParser& parser) const {
        return input_.Data().size() > RequestParser::kChunkLineLimit ||
               parser.StalledOnChunkLine(input_.Data());
    }

    Task<ReadResult> fill();
    // Writes what the socket takes now, advancing the views past it.
    WriteProgress writeNow(std::string_view& head, std::string_view& body);
    // Answer phase: frames the response and writes what the socket takes
    // now; most answers leave whole at once.
    WriteProgress answer(Response& response, int version, bool keepAlive);
    // Waits for room for the rest of the answer, and writes it.
    Task<WriteProgress> writeRest();
    Task<void> lingeringClose();
    // Ends the connection after a step that ended it: with the refusal,
    // when there is one.
    Task<bool> end(Step step);
    Task<void> refuse(int status);

    Transport& transport_;
    Deadline& deadline_;
    ServingThread& thread_;
    std::size_t maxInput_;
    std::unique_ptr<ConnectionState> state_;
    InputBuffer& input_;
    RequestClocks clocks_;
    // Bytes the parser counted against the header limit, blank lines before
    // the request line included: the parser forgets the fields it has read,
    // so its own limit would bound only what is still buffered.
    std::size_t headerBytes_ = 0;
    // What the socket has not yet taken of the answer.
    std::string_view unsentHead_;
    std::string_view unsentBody_;
    // The parser asked for more than the unread bytes: it must not be
    // handed them again until more have arrived.
    bool parserNeedsMore_ = false;
    // Of a request line still arriving, the bytes searched for its end.
    std::size_t lineSearched_ = 0;
    // Pipelined requests served since the spell last gave way.
    std::uint32_t servedThisTurn_ = 0;
};

Task<bool> BusySpell::Serve(Clock::time_point requestStart, std::string_view received) {
    ConnectionState& state = *state_;
    input_.Append(received);
    clocks_.requestStart = requestStart;
    for (;;) {
        // Header: it must arrive within the header-read time-out.
        enter(Phase::Header);
        RequestParser parser(static_cast<std::uint32_t>(maxInput_), state.method, state.target,
                             state.requestLine);
        headerBytes_ = 0;
        parserNeedsMore_ = false;
        lineSearched_ = 0;
        Step step = parseHeader(parser);
        if (step.kind == Step::NeedsMore) step = co_await readHeader(parser);
        clocks_.headerEnd = thread_.loop.Now();
        if (step.kind == Step::Ends) co_return co_await end(step);
        // A header that needed a large buffer no longer holds it.
        input_.ReleaseSpare();

        // Handler: it and the answer must end within the write time-out.
        enter(Phase::Handler);
        Response response(state.response, parser.headRequest);
        const RequestHandler* handler = nullptr;
        step = route(parser, response, handler);
        if (step.kind == Step::Ends) co_return co_await end(step);
        if (handler != nullptr) {
            // Awaited here, not in a task of its own: a frame less a request.
            std::exception_ptr failure;
            try {
                Request request{parser.method, parser.target, parser.version};
                co_await (*handler)(response, request);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) co_return handlerFailed(failure);
        }

        // Answer: it leaves as soon as the handler has returned.
        bool keepAlive = keepsAlive(parser, response);
        WriteProgress sent = answer(response, parser.version, keepAlive);
        if (sent == WriteProgress::Blocked) sent = co_await writeRest();
        if (sent != WriteProgress::Done) co_return false;

        // Body: what the handler left unread decides whether the connection
        // goes on; a fault in it ends the connection without a second status.
        if (keepAlive && !parser.is_done()) keepAlive = co_await drainBody(parser);
        if (!keepAlive) {
            // Only a client that may still be sending needs the lingering close.
            if (!parser.is_done() || !input_.Empty()) co_await lingeringClose();
            co_return false;
        }

        // Next: pipelined requests already read are served at once, a
        // turn's share at a time, so that a deep pipeline holds no other
        // connection back; otherwise the connection is idle and hands its
        // buffers back.
        state.ShrinkToBase();
        if (input_.Empty()) co_return true;
        if (++servedThisTurn_ == kTurnShare) {
            servedThisTurn_ = 0;
            co_await YieldTurn();
        }
        clocks_.requestStart = thread_.loop.Now();
    }
}

Task<BusySpell::Step> BusySpell::readHeader(RequestParser& parser) {
    Step step{Step::NeedsMore};
    while (step.kind == Step::NeedsMore) {
        const ReadResult read = co_await fill();
        if (read == ReadResult::Closed) co_return Step{Step::Ends};
        step = read == ReadResult::Full ? Step{Step::Ends, 431} : parseHeader(parser);
    }
    co_return step;
}

bool BusySpell::handlerFailed(const std::exception_ptr& failure) {
    // Logged, and the connection ends without a reply.
    LogLine("http: exception escaped the handler serving " + transport_.RemoteAddress() + ": " +
            DescribeException(failure));
    return false;
}

Task<bool> BusySpell::drainBody(RequestParser& parser) {
    enter(Phase::Body);
    Step step = drainArrived(parser);
    if (step.kind == Step::NeedsMore) input_.Reserve(kDrainRead);
    while (step.kind == Step::NeedsMore) {
        const ReadResult read = co_await fill();
        step = read == ReadResult::Data ? drainArrived(parser) : Step{Step::Ends};
    }
    co_return step.kind == Step::Done;
}

Task<bool> BusySpell::end(Step step) {
    if (step.status != 0) co_await refuse(step.status);
    co_return false;
}

BusySpell::Step BusySpell::parseHeader(RequestParser& parser) {
    if (!parser.requestLineDone && !input_.Empty() && input_.Data().front() == '\r') {
        const std::size_t blank = LeadingEmptyLines(input_.Data());
        input_.Consume(blank);
        headerBytes_ += blank;
        if (headerBytes_ >= maxInput_) return {Step::Ends, 431};
        // A lone CR may begin one more empty line.
        if (input_.Data() == "\r") return {Step::NeedsMore};
    }
    if (parserNeedsMore_ || input_.Empty()) return {Step::NeedsMore};
    const std::size_t limit = maxInput_ - headerBytes_;
    if (!parser.requestLineDone && lineSearched_ > 0) {
        // A long request line arrives in many reads: it goes back to the
        // parser once its end has arrived, to be parsed once.
        const std::string_view unread = input_.Data();
        if (unread.find('\n', lineSearched_) == std::string_view::npos) {
            lineSearched_ = unread.size();
            if (unread.size() >= limit) return {Step::Ends, 431};
            return {Step::NeedsMore};
        }
        parser.Restart();
    }
    boost::system::error_code ec;
    parser.header_limit(static_cast<std::uint32_t>(limit));
    std::size_t used = parser.Put(input_.Data(), ec);
    if (ec == http::error::bad_version && ReadHigherMinorAsHttp11(input_.Unread())) {
        // The request line is still unread: the parser reads it again.
        ec = {};
        used = parser.Put(input_.Data(), ec);
    }
    input_.Consume(used);
    headerBytes_ += used;
    parserNeedsMore_ = ec == http::error::need_more;
    if (parserNeedsMore_ && !parser.requestLineDone) lineSearched_ = input_.Data().size();
    // A folded value too long for the parser to join is refused as any
    // folded value is.
    if (ec == http::error::header_limit) return {Step::Ends, HasObsFold(input_.Data()) ? 400 : 431};
    if (ec && !parserNeedsMore_) return {Step::Ends, parser.RefusalStatus()};
    if (!parser.is_header_done()) return {Step::NeedsMore};
    // Body bytes that arrived with the header were parsed with it: a fault
    // in them is refused before the handler runs.
    if (parserNeedsMore_ && bodyStalled(parser)) return {Step::Ends, 400};
    return {Step::Done};
}

BusySpell::Step BusySpell::route(RequestParser& parser, Response& response,
                                 const RequestHandler*& handler) {
    if (parser.target == "*") {
        // Only OPTIONS may ask about the server as a whole; it gets an empty 200.
        if (parser.method != "OPTIONS") {
            if (parser.version >= 11) response.Header().Set("Connection", "close");
            response.WriteHeader(400);
        }
        return {};
    }
    Route route = thread_.mux.Match(parser.target);
    switch (route.kind) {
        case Route::Kind::BadRequest:
            return {Step::Ends, 400};
        case Route::Kind::Handler:
            handler = route.handler;
            return {};
        case Route::Kind::Redirect: {
            BudgetShare& share = state_->responseShare;
            if (!share.TryCover(share.Held() + kRedirectCopies * route.location.size(),
                                ConnectionState::kKeptBytes)) {
                return {Step::Ends, 431};
            }
            response.Redirect(301, std::move(route.location));
            return {};
        }
        case Route::Kind::NotFound:
            writeNotFound(response);
            return {};
    }
    return {};
}

bool BusySpell::keepsAlive(RequestParser& parser, const Response& response) const {
    if (!parser.keep_alive() || response.AsksToClose() || thread_.draining) return false;
    if (parser.is_done()) return true;
    // A client waiting for "100 Continue" will not send the body we did not
    // ask for; a long body is not worth reading to keep the connection.
    const auto length = parser.content_length();
    return !parser.expectContinue && !(length && *length > kDrainLimit);
}

BusySpell::Step BusySpell::drainArrived(RequestParser& parser) {
    const bool tooShortToEnd = parser.chunked() && input_.Data().size() < kShortestChunkedEnd;
    if (!input_.Empty() && !parserNeedsMore_ && !tooShortToEnd) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(input_.Data()), ec);
        input_.Consume(used);
        if (ec && ec != http::error::need_more) return {Step::Ends};
        parserNeedsMore_ = ec == http::error::need_more || used == 0;
    }
    if (parser.is_done()) return {Step::Done};
    // Bytes held back are judged once the parser has seen them.
    if (tooShortToEnd) return {Step::NeedsMore};
    if (parser.bodyBytes > kDrainLimit || bodyStalled(parser)) return {Step::Ends};
    return {Step::NeedsMore};
}

Task<BusySpell::ReadResult> BusySpell::fill() {
    auto space = input_.Prepare(maxInput_);
    if (space.empty()) co_return ReadResult::Full;
    std::error_code ec;
    std::size_t n = transport_.TryRead(space.data(), space.size(), ec);
    if (n == 0 && IsWouldBlock(ec)) {
        const ReadOutcome read = co_await transport_.Read(space.data(), space.size());
        n = read.count;
    }
    if (n == 0) co_return ReadResult::Closed;
    input_.Commit(n);
    parserNeedsMore_ = false;
    co_return ReadResult::Data;
}

BusySpell::WriteProgress BusySpell::writeNow(std::string_view& head, std::string_view& body) {
    while (!head.empty() || !body.empty()) {
        std::error_code ec;
        const std::size_t n = transport_.TryWrite(head, body, ec);
        if (n == 0) return IsWouldBlock(ec) ? WriteProgress::Blocked : WriteProgress::Failed;
        const std::size_t fromHead = std::min(n, head.size());
        head.remove_prefix(fromHead);
        body.remove_prefix(n - fromHead);
    }
    return WriteProgress::Done;
}

BusySpell::WriteProgress BusySpell::answer(Response& response, int version, bool keepAlive) {
    // The deadline is the handler's, which Phase::Answer shares: set when
    // the handler began, or by refuse().
    response.Frame(version, keepAlive, HttpDate());
    state_->responseShare.Cover(state_->response.Footprint());
    unsentHead_ = response.Head();
    unsentBody_ = response.Body();
    return writeNow(unsentHead_, unsentBody_);
}

Task<BusySpell::WriteProgress> BusySpell::writeRest() {
    WriteProgress progress = WriteProgress::Blocked;
    while (progress == WriteProgress::Blocked) {
        if (co_await transport_.WaitWritable()) co_return WriteProgress::Failed;
        progress = writeNow(unsentHead_, unsentBody_);
    }
    co_return progress;
}

Task<void> BusySpell::lingeringClose() {
    transport_.ShutdownSend();
    enter(Phase::LingeringClose);
    for (;;) {
        input_.Consume(input_.Data().size());
        const ReadResult read = co_await fill();
        if (read != ReadResult::Data) co_return;
    }
}

Task<void> BusySpell::refuse(int status) {
    enter(Phase::Answer);
    Response response(state_->response, false);
    response.Header().Set("Content-Type", "text/plain; charset=utf-8");
    response.Header().Set("Connection", "close");
    response.WriteHeader(status);
    response.Write(refusalBody(status));
    WriteProgress sent = answer(response, 11, false);
    if (sent == WriteProgress::Blocked) sent = co_await writeRest();
    if (sent == WriteProgress::Done) co_await lingeringClose();
}

}  // namespace

void EnterPhase(Deadline& deadline, ServingThread& thread, Phase phase,
                const RequestClocks& clocks) {
    deadline.ExpiresAt(PhaseDeadline(phase, thread.options, clocks, thread.loop.Now()));
}

Connection::Connection(ServingThread& thread) : Deadline(thread.loop), thread_(thread) {}

Connection::~Connection() = default;

void Connection::Start(std::unique_ptr<Connection> connection) {
    Connection& c = *connection.release();
    // The connection's clock starts when its thread takes it.
    c.nextRequestStart_ = c.thread_.loop.Now();
    c.park(Phase::Header);
}

void Connection::enterWaiting(ServingThread::Connections& list, Waiting as) {
    LoopDisposable::unlink();
    list.push_back(*this);
    waiting_ = as;
    thread_.idleCount.store(thread_.idleCount.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
}

void Connection::park(Phase phase) {
    EnterPhase(*this, thread_, phase, {nextRequestStart_, {}});
    // Kept alive between requests, or new and silent so far: it may give
    // way to a newcomer.
    if (phase == Phase::Idle) {
        enterWaiting(thread_.idle, Waiting::Idle);
    } else {
        enterWaiting(thread_.silent, Waiting::Silent);
    }
    transport().ReadWhenIdle(firstBytes_.data(), firstBytes_.size(), *this);
}

void Connection::wake(std::size_t received) {
    thread_.NoteWork();
    const Clock::time_point requestStart =
        nextRequestStart_ == Clock::time_point{} ? thread_.loop.Now() : nextRequestStart_;
    nextRequestStart_ = {};
    // A spell that never has to wait is served within this call.
    auto spell = [](Connection& c, Clock::time_point start, std::size_t n) -> Task<bool> {
        BusySpell busy(c.transport(), c, c.thread_);
        const bool idle = co_await busy.Serve(start, {c.firstBytes_.data(), n});
        co_return idle;
    };
    Spawn(thread_.loop, spell(*this, requestStart, received),
          [this](std::exception_ptr failure, bool idle) {
              if (failure) LogLine("http: connection failed: " + DescribeException(failure));
              // A stop that began while the answer left keeps nothing idle.
              if (failure || !idle || thread_.draining) return close();
              park(Phase::Idle);
          });
}

void Connection::Resume(std::error_code error, std::size_t received) {
    leaveWaiting();
    if (error || received == 0) return close();
    wake(received);
}

bool Connection::CloseIfIdle() {
    if (transport().HasUnread()) return false;
    // The idle read then ends with an error, and the connection with it.
    leaveWaiting();
    transport().Close();
    return true;
}

void Connection::leaveWaiting() {
    if (waiting_ == Waiting::No) return;
    waiting_ = Waiting::No;
    LoopDisposable::unlink();
    thread_.active.push_back(*this);
    thread_.idleCount.store(thread_.idleCount.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
}

void Connection::close() {
    transport().Close();
    if (thread_.openConnections != nullptr &&
        thread_.openConnections->fetch_sub(1, std::memory_order_relaxed) == 1 &&
        thread_.draining && thread_.drained) {
        thread_.drained();
    }
    leaveWaiting();
    LoopDisposable::unlink();
    Deadline::Disarm();
    thread_.NoteWork();
    thread_.loop.Dispose(*this);
}

bool Connection::Closed() const noexcept {
    return transport().Closed() && waiting_ == Waiting::No && !DeadlineArmed();
}

ServingThread::~ServingThread() {
    loop.AbandonAll();
    for (Connections* list : {&active, &idle, &silent}) {
        while (!list->empty()) list->front().close();
    }
    idleCount.store(0, std::memory_order_relaxed);
    loop.AbandonAll();
}

std::coroutine_handle<> ServingThread::OnTime() {
    const Clock::time_point now = loop.Now();
    states.Trim();
    task_detail::TrimFrames();
    const bool returning = memoryReturn != nullptr && !memoryReturn->Check(budget, now) &&
                           memoryReturn->Pending(budget);
    if (returning || now - lastWork_ < kUpkeepFor) loop.Arm(*this, now + kUpkeepEvery);
    return {};
}

std::size_t ServingThread::CloseIdlest(std::size_t count, bool silentToo) {
    std::size_t closed = 0;
    for (Connections* list : {&idle, &silent}) {
        if (list == &silent && !silentToo) break;
        for (auto it = list->begin(); it != list->end() && closed < count;) {
            Connection& connection = *it++;
            if (connection.CloseIfIdle()) ++closed;
        }
    }
    return closed;
}

}  // namespace platform
