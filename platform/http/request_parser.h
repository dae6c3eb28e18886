// A request parser that keeps no copy of the header: it records the few
// facts the connection needs and counts (then forgets) body bytes. Beyond
// what the underlying parser checks, it holds Host, Transfer-Encoding and
// chunk extensions to their grammar.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// Whether the header section at the start of `bytes` (up to its first
/// empty line, or all of `bytes` when none has arrived) folds a field line:
/// a line end followed by a space or a tab (RFC 9112's obs-fold).
bool HasObsFold(std::string_view bytes);

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    /// The request line is copied into `method` and `target`: the parser
    /// consumes it before the rest of the header has arrived, and the input
    /// buffer may move while more is read. `copies` holds the copies' bytes;
    /// when the budget cannot give them, the request fails with
    /// http::error::header_limit.
    RequestParser(std::uint32_t headerLimit, std::string& method, std::string& target,
                  BudgetShare& copies);

    /// A chunk line (size and extensions) or trailer section may hold this many bytes.
    static constexpr std::size_t kChunkLineLimit = 4096;

    std::string& method;
    std::string& target;
    int version = 11;
    /// Set once the request line has been parsed.
    bool requestLineDone = false;
    bool headRequest = false;
    bool expectContinue = false;
    /// Body bytes seen (and discarded) so far.
    std::uint64_t bodyBytes = 0;

    /// Whether `unread`, what the parser left when it asked for more body
    /// bytes, holds a whole chunk line it should have finished. The
    /// underlying parser reads a quoted chunk extension on past the line's
    /// end and would wait for a closing quote that never comes.
    bool StalledOnChunkLine(std::string_view unread) const;

    /// Hands `bytes` to the underlying parser, as put() does, noting where
    /// they are: a field value outside them was joined from folded lines.
    std::size_t Put(std::string_view bytes, boost::beast::error_code& ec);

    /// Forgets how far an unfinished request line, of which nothing was
    /// consumed, has been read, so that the next put() parses it from its
    /// start at once. Without it, the underlying parser would first search
    /// all of the header again for its end, and then parse the line.
    void Restart();

    /// After a parse error: the status that refuses the request, 501 for a
    /// transfer coding the platform does not implement, else 400.
    int RefusalStatus() const { return notImplemented_ ? 501 : 400; }

private:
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

    // Whether a header field's value was folded over more than one line.
    bool folded(std::string_view value) const;

    BudgetShare& copies_;
    // The bytes of the current Put().
    const char* inputBegin_ = nullptr;
    const char* inputEnd_ = nullptr;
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
