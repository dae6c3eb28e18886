// A busy spell: each request through its phases (header, handler, answer,
// body, lingering close) until none is left.
#include "platform/http/busy_spell.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/http/connection_state.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/http/serving_thread.h"
#include "platform/runtime/log.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/system_error.h"

namespace platform {
namespace {

// A body is read this much a read, where the budget allows: read 4 KiB at a
// time, a body of small chunks costs a system call for every few hundred.
constexpr std::size_t kDrainRead = 16 * 1024;
constexpr std::uint32_t kHeaderSlack = 4096;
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

// The steps of a phase that need not wait are plain calls; a coroutine is
// awaited only to wait for the socket, or for the handler.
class BusySpell {
public:
    BusySpell(Transport& transport, ConnectionDeadline& deadline, ServingThread& thread,
              std::unique_ptr<ConnectionState> state);
    ~BusySpell();
    BusySpell(const BusySpell&) = delete;
    BusySpell& operator=(const BusySpell&) = delete;

    // Serves requests from the one whose first bytes have arrived: as
    // ServeBusySpell.
    Task<bool> Serve();

private:
    // What a step found: go on, wait for more bytes, or end the connection
    // (after the refusal `status`, when it is not 0).
    struct Step {
        enum Kind { Done, NeedsMore, Ends } kind = Done;
        int status = 0;
    };
    enum class ReadResult { Data, Closed, Full };
    enum class WriteProgress { Done, Blocked, Failed };

    // Feeds the parser what has arrived (the header, then the body).
    Step feed(RequestParser& parser);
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
    // Body phase: reads and drops the rest of the body; true when the
    // connection can carry another request.
    Task<bool> drainBody(RequestParser& parser);
    // After an answer that closes the connection.
    Task<bool> closeAfter(const RequestParser& parser);
    // Whether the spell has served its share of pipelined requests this
    // turn, and must give way before the next.
    bool turnShareUsed();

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
    ConnectionDeadline& deadline_;
    ServingThread& thread_;
    std::size_t maxInput_;
    std::unique_ptr<ConnectionState> state_;
    InputBuffer& input_;
    // What the socket has not yet taken of the answer.
    std::string_view unsentHead_;
    std::string_view unsentBody_;
    // Pipelined requests served since the spell last gave way.
    std::uint32_t servedThisTurn_ = 0;
};

BusySpell::BusySpell(Transport& transport, ConnectionDeadline& deadline, ServingThread& thread,
                     std::unique_ptr<ConnectionState> state)
    : transport_(transport),
      deadline_(deadline),
      thread_(thread),
      maxInput_(std::size_t{thread.options.maxHeaderBytes} + kHeaderSlack),
      state_(std::move(state)),
      input_(state_->input) {}

BusySpell::~BusySpell() { thread_.states.Release(std::move(state_)); }

Task<bool> BusySpell::Serve() {
    ConnectionState& state = *state_;
    for (;;) {
        // Header: it must arrive within the header-read time-out.
        deadline_.EnterPhase(Phase::Header);
        RequestParser parser(static_cast<std::uint32_t>(maxInput_), state.method, state.target,
                             state.requestLine);
        Step step = feed(parser);
        if (step.kind == Step::NeedsMore) step = co_await readHeader(parser);
        deadline_.HeaderEnded();
        if (step.kind == Step::Ends) co_return co_await end(step);
        // A header that needed a large buffer no longer holds it.
        input_.ReleaseSpare();
        // Handler: it and the answer must end within the write time-out.
        deadline_.EnterPhase(Phase::Handler);
        Response response(state.response, parser.headRequest);
        const RequestHandler* handler = nullptr;
        step = route(parser, response, handler);
        if (step.kind == Step::Ends) co_return co_await end(step);
        // Awaited here, not in a task of its own: a frame less a request.
        std::exception_ptr failure;
        try {
            Request request{parser.method, parser.target, parser.version};
            if (handler != nullptr) co_await (*handler)(response, request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return handlerFailed(failure);
        // Answer: it leaves as soon as the handler has returned.
        bool keepAlive = keepsAlive(parser, response);
        WriteProgress sent = answer(response, parser.version, keepAlive);
        if (sent == WriteProgress::Blocked) sent = co_await writeRest();
        if (sent != WriteProgress::Done) co_return false;
        // Body: what the handler left unread decides whether the connection
        // goes on.
        if (keepAlive && !parser.is_done()) keepAlive = co_await drainBody(parser);
        if (!keepAlive) co_return co_await closeAfter(parser);
        // Next: the connection idles, or serves a pipelined request at once.
        state.ShrinkToBase();
        if (input_.Empty()) co_return true;
        if (turnShareUsed()) co_await YieldTurn();
        deadline_.PreviousRequestEnded();
    }
}

bool BusySpell::turnShareUsed() {
    // A turn's share at a time, so that a deep pipeline holds no other
    // connection back.
    if (++servedThisTurn_ < kTurnShare) return false;
    servedThisTurn_ = 0;
    return true;
}

BusySpell::Step BusySpell::feed(RequestParser& parser) {
    const RequestParser::Fed fed = parser.Feed(input_.Unread());
    input_.Consume(fed.used);
    switch (fed.outcome) {
        case RequestParser::Fed::Done:
            return {Step::Done};
        case RequestParser::Fed::NeedsMore:
            return {Step::NeedsMore};
        case RequestParser::Fed::Refuse:
            break;
    }
    return {Step::Ends, fed.status};
}

Task<BusySpell::Step> BusySpell::readHeader(RequestParser& parser) {
    Step step{Step::NeedsMore};
    while (step.kind == Step::NeedsMore) {
        const ReadResult read = co_await fill();
        if (read == ReadResult::Closed) co_return Step{Step::Ends};
        step = read == ReadResult::Full ? Step{Step::Ends, 431} : feed(parser);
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
    // The whole body, however long, within the read time-out: the answer
    // promised the client its connection, and reading costs CPU in
    // proportion to the bytes the client chose to send. A fault in the body
    // ends the connection without a second status.
    deadline_.EnterPhase(Phase::Body);
    Step step = feed(parser);
    if (step.kind == Step::NeedsMore) input_.Reserve(kDrainRead);
    while (step.kind == Step::NeedsMore) {
        const ReadResult read = co_await fill();
        step = read == ReadResult::Data ? feed(parser) : Step{Step::Ends};
    }
    co_return step.kind == Step::Done;
}

Task<bool> BusySpell::closeAfter(const RequestParser& parser) {
    // Only a client that may still be sending needs the lingering close.
    if (!parser.is_done() || !input_.Empty()) co_await lingeringClose();
    co_return false;
}

Task<bool> BusySpell::end(Step step) {
    if (step.status != 0) co_await refuse(step.status);
    co_return false;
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
    // A client waiting for "100 Continue" will not send the body we did not
    // ask for; any other body left unread is read to its end (drainBody).
    return parser.is_done() || !parser.expectContinue;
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
    deadline_.EnterPhase(Phase::LingeringClose);
    for (;;) {
        input_.Consume(input_.Data().size());
        const ReadResult read = co_await fill();
        if (read != ReadResult::Data) co_return;
    }
}

Task<void> BusySpell::refuse(int status) {
    deadline_.EnterPhase(Phase::Answer);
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

Task<bool> ServeBusySpell(Transport& transport, ConnectionDeadline& deadline,
                          ServingThread& thread, std::unique_ptr<ConnectionState> state) {
    BusySpell busy(transport, deadline, thread, std::move(state));
    co_return co_await busy.Serve();
}

}  // namespace platform
