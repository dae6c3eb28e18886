// A request parser that keeps no copy of the header: it records the few
// facts the connection needs and counts (then forgets) body bytes. Beyond
// what the underlying parser checks, it holds Host, Transfer-Encoding and
// chunk extensions to their grammar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/runtime/memory_budget.h"

namespace platform {

/// Whether `value` is a valid Transfer-Encoding field value: a list of
/// transfer-codings, each a token with optional `;name=value` parameters,
/// separated by commas with optional whitespace (empty elements allowed).
bool IsTransferCodingList(std::string_view value);

/// Whether `extensions`, the text between a chunk's size and its line end,
/// is a valid run of chunk extensions: `;name` or `;name=value`, the value a
/// token or a quoted-string without control bytes.
bool IsChunkExtensionList(std::string_view extensions);

/// Whether `value` is a valid Host field value: a uri-host with an optional
/// port, no user information; the empty value is valid.
bool IsHostValue(std::string_view value);

/// How many bytes of empty lines (CRLF) come before the request line in
/// `unread`. RFC 9112 asks a server to ignore them: some clients send CRLF
/// after a POST body.
std::size_t LeadingEmptyLines(std::string_view unread);

/// Rewrites, in the request line at the start of `unread`, a higher minor
/// version of HTTP/1 ("HTTP/1.2") as "HTTP/1.1", which RFC 9112 asks a server
/// to process it as; the underlying parser refuses any version but 1.0 and
/// 1.1, as soon as its eight characters have arrived, before the line's end.
/// Whether it did.
bool ReadHigherMinorAsHttp11(std::span<char> unread);

/// Drops, from the front of `header` (the request line first, unless
/// `requestLineRead`), the whole field lines that neither the framing nor
/// the platform's checks read (all but Host, Expect, Connection,
/// Proxy-Connection, Content-Length, Transfer-Encoding and Upgrade), so that
/// the underlying parser, which reads every byte of every field, is handed
/// only the others. Only a line of the plainest well-formed shape is dropped;
/// anything else, and everything after it, is left for the underlying parser
/// to judge. What stays moves towards the end; returns how many bytes at the
/// front are no longer part of the header. A header that has not all
/// arrived, with nothing in it yet that the underlying parser must judge,
/// is left as it is.
struct DroppedFields {
    std::size_t bytes = 0;
    /// Nothing was dropped: the header goes on beyond `header`, and every
    /// line of it so far could have been judged.
    bool headerIncomplete = false;
};
DroppedFields DropUnreadFields(std::span<char> header, bool requestLineRead);

/// Whether the header section at the start of `bytes` (up to its first
/// empty line, or all of `bytes` when none has arrived) folds a field line:
/// a line end followed by a space or a tab (RFC 9112's obs-fold).
bool HasObsFold(std::string_view bytes);

/// A request's parser: Feed() takes what has arrived, as often as more
/// arrives, and says whether the header (then the body) is done, needs more,
/// or is refused. It absorbs what the underlying parser does not: the empty
/// lines before a request line, a higher minor version of HTTP/1, a long
/// request line arriving over many reads (parsed once), a folded field line
/// (refused), the shortest end of a chunked body, and a chunk line it would
/// read on past its end. One parser serves one request.
class RequestParser final : private boost::beast::http::basic_parser<true> {
    using Base = boost::beast::http::basic_parser<true>;

public:
    /// The request line is copied into `method` and `target`: the parser
    /// consumes it before the rest of the header has arrived, and the input
    /// buffer may move while more is read. `copies` holds the copies' bytes;
    /// when the budget cannot give them, the request is refused with 431.
    /// `headerLimit` bounds the header section, empty lines before the
    /// request line included.
    RequestParser(std::uint32_t headerLimit, std::string& method, std::string& target,
                  BudgetShare& copies);

    /// A chunk line (size and extensions) or trailer section may hold this many bytes.
    static constexpr std::size_t kChunkLineLimit = 4096;

    struct Fed {
        enum Outcome {
            /// The header is whole (body bytes that came with it parsed
            /// with it); once it was, the body is whole.
            Done,
            /// Every byte it can use now is used: wait for more.
            NeedsMore,
            /// The request is malformed, or too large: refused with `status`.
            Refuse,
        } outcome;
        /// For Refuse: 400, 431 (too large) or 501 (a transfer coding the
        /// platform does not implement).
        int status = 0;
        /// Bytes consumed from the front of what it was fed.
        std::size_t used = 0;
    };
    /// Parses `unread`, every byte that has arrived and was not consumed
    /// yet (the bytes it was last fed, less those it used, then what arrived
    /// since). It may rewrite them in place.
    Fed Feed(std::span<char> unread);

    std::string& method;
    std::string& target;
    int version = 11;
    bool headRequest = false;
    bool expectContinue = false;
    /// Body bytes seen (and discarded) so far.
    std::uint64_t bodyBytes = 0;

    using Base::chunked;
    using Base::content_length;
    using Base::is_done;
    using Base::is_header_done;
    using Base::keep_alive;

private:
    friend Base;

    Fed feedHeader(std::span<char> unread);
    // Before any field has been handed to the underlying parser: the header,
    // once whole, goes to it less the fields nothing reads (dropped, bytes
    // at the front); until then only its request line does (fed, what to
    // answer now).
    struct Held {
        std::optional<Fed> fed;
        std::size_t dropped = 0;
    };
    Held holdFields(std::span<char> unread, std::size_t limit);
    // Holds the `fields` that have arrived (after `used` bytes of a request
    // line) until more arrive, or refuses them once over `limit`.
    Held holdOn(std::string_view fields, std::size_t limit, std::size_t used);
    // Consumes the empty lines (CRLF) before a request line; how many bytes.
    std::size_t skipEmptyLines(std::span<char> unread);
    Fed feedBody(std::string_view unread);
    // Hands `bytes` to the underlying parser, noting where they are: a field
    // value outside them was joined from folded lines.
    std::size_t put(std::span<char> bytes, boost::beast::error_code& ec);
    // put(), and again when it refused a higher minor version of HTTP/1,
    // which it then reads as 1.1.
    std::size_t putReadingMinor(std::span<char> bytes, boost::beast::error_code& ec);
    // Whether a header field's value was folded over more than one line.
    bool folded(std::string_view value) const;
    // Forgets how far an unfinished request line, of which nothing was
    // consumed, has been read, so that the next put() parses it from its
    // start at once. Without it, the underlying parser would first search
    // all of the header again for its end, and then parse the line.
    void restart();
    // Whether the bytes left after a put() that asked for more break the
    // body's framing: body bytes are consumed as they come, so what stays
    // unread is an unfinished chunk line or trailer section, which has a
    // bound; or a whole chunk line the underlying parser reads on past (a
    // quoted chunk extension makes it wait for a closing quote that never
    // comes).
    bool bodyStalled(std::string_view left) const;
    bool stalledOnChunkLine(std::string_view left) const;
    // Notes that the underlying parser asked for more than the `left` bytes.
    void waitForMore(std::size_t left) {
        waiting_ = true;
        waitingWith_ = left;
    }
    // Whether more has arrived since it asked.
    bool moreArrived(std::size_t unread) const { return !waiting_ || unread > waitingWith_; }
    Fed refuse(int status, std::size_t used) const { return {Fed::Refuse, status, used}; }
    int refusalStatus() const { return notImplemented_ ? 501 : 400; }

    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    // Adds the codings of one Transfer-Encoding field to those before it.
    void addCodings(std::string_view value, boost::beast::error_code& ec);

    BudgetShare& copies_;
    const std::size_t headerLimit_;
    // Header bytes consumed, empty lines before the request line included:
    // the underlying parser forgets the fields it has read, so its own limit
    // would bound only what is still buffered.
    std::size_t headerBytes_ = 0;
    // Of a request line still arriving, the bytes searched for its end.
    std::size_t lineSearched_ = 0;
    // Bytes of this request have been handed to the underlying parser, which
    // keeps offsets into them: none may move any more.
    bool handed_ = false;
    // A header held back until its end arrives, and the bytes of it
    // searched for that end.
    bool holding_ = false;
    std::size_t endSearched_ = 0;
    // The underlying parser asked for more than the `waitingWith_` bytes it
    // left: they are not handed to it again until more have arrived.
    bool waiting_ = false;
    std::size_t waitingWith_ = 0;
    // The bytes of the current put().
    const char* inputBegin_ = nullptr;
    const char* inputEnd_ = nullptr;
    bool requestLineDone_ = false;
    int hostFields_ = 0;
    int lengthFields_ = 0;
    bool transferEncoding_ = false;
    // Of all Transfer-Encoding fields together, in order.
    int chunkedCodings_ = 0;
    bool lastCodingChunked_ = false;
    bool unsupportedCoding_ = false;
    bool notImplemented_ = false;
};

}  // namespace platform
