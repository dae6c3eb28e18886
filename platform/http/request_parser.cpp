// Beast's parser callbacks for a request: the few facts the connection keeps,
// and the grammar of Host, Transfer-Encoding and chunk extensions.
#include "platform/http/request_parser.h"

#include <array>
#include <cctype>
#include <cstring>
#include <functional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/header_map.h"

namespace platform {
namespace http = boost::beast::http;

namespace {

// The field-value grammar pieces that the underlying parser's list readers
// accept leniently: they stop at the first invalid byte and keep what came
// before, so "chunked x" reads as "chunked".
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool Done() const { return at_ == text_.size(); }
    bool Eat(char c) {
        if (Done() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // OWS and BWS: spaces and tabs.
    void SkipSpace() {
        while (!Done() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    bool Token(std::string_view* read = nullptr) {
        const std::size_t start = at_;
        while (!Done() && IsTokenChar(text_[at_])) ++at_;
        if (read != nullptr) *read = text_.substr(start, at_ - start);
        return at_ > start;
    }
    bool QuotedString() {
        if (!Eat('"')) return false;
        while (!Done()) {
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c == '\\') {
                if (Done()) return false;
                const auto quoted = static_cast<unsigned char>(text_[at_++]);
                if (quoted != '\t' && (quoted < 0x20 || quoted == 0x7f)) return false;
            } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
                return false;
            }
        }
        return false;
    }
    bool TokenOrQuotedString() { return Token() || QuotedString(); }
    std::size_t Position() const { return at_; }
    void Rewind(std::size_t position) { at_ = position; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Walks a Transfer-Encoding list, calling `visit(name, hasParameters)` for
// each coding; false when the list is malformed.
template <class Visit>
bool forEachCoding(std::string_view value, Visit visit) {
    Cursor c(value);
    c.SkipSpace();
    while (!c.Done()) {
        if (c.Eat(',')) {  // an empty element
            c.SkipSpace();
            continue;
        }
        std::string_view name;
        if (!c.Token(&name)) return false;
        bool parameters = false;
        for (;;) {
            const std::size_t before = c.Position();
            c.SkipSpace();
            if (!c.Eat(';')) {
                c.Rewind(before);
                break;
            }
            c.SkipSpace();
            if (!c.Token()) return false;
            c.SkipSpace();
            if (!c.Eat('=')) return false;
            c.SkipSpace();
            if (!c.TokenOrQuotedString()) return false;
            parameters = true;
        }
        visit(name, parameters);
        c.SkipSpace();
        if (c.Done()) break;
        if (!c.Eat(',')) return false;
        c.SkipSpace();
    }
    return true;
}

}  // namespace

bool IsTransferCodingList(std::string_view value) {
    return forEachCoding(value, [](std::string_view, bool) {});
}

bool IsChunkExtensionList(std::string_view extensions) {
    if (extensions.size() > RequestParser::kChunkLineLimit) return false;
    Cursor c(extensions);
    while (!c.Done()) {
        c.SkipSpace();
        if (!c.Eat(';')) return false;
        c.SkipSpace();
        if (!c.Token()) return false;
        const std::size_t before = c.Position();
        c.SkipSpace();
        if (c.Eat('=')) {
            c.SkipSpace();
            if (!c.TokenOrQuotedString()) return false;
        } else {
            c.Rewind(before);
        }
    }
    return true;
}

bool IsHostValue(std::string_view value) {
    // An IP literal goes to Boost.URL's grammar. Every other host (a name or
    // an IPv4 address, which is a name as far as characters go) is checked
    // here: every request carries one, and Boost.URL's authority parser
    // would cost every request far more than this loop (bench/README.md,
    // "The speed guard").
    if (value.starts_with('[')) {
        const auto authority = boost::urls::parse_authority(value);
        return authority && !authority->has_userinfo();
    }
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos &&
        value.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
        return false;
    }
    // reg-name (RFC 3986): unreserved characters, sub-delims and escapes.
    // The escapes are checked here: Boost.URL's pct_encoded_rule over the
    // same characters reads this grammar too, at a cost per request this
    // loop does not have (bench/README.md, "The speed guard").
    static constexpr auto regNameChars =
        boost::urls::unreserved_chars + boost::urls::sub_delim_chars;
    const std::string_view host = value.substr(0, colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%') {
            if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!regNameChars(host[i])) {
            return false;
        }
    }
    return true;
}

std::size_t LeadingEmptyLines(std::string_view unread) {
    std::size_t n = 0;
    while (unread.substr(n, 2) == "\r\n") n += 2;
    return n;
}

bool ReadHigherMinorAsHttp11(std::span<char> unread) {
    const std::string_view text(unread.data(), unread.size());
    // The version ends the line, or what has arrived of it so far (perhaps
    // with the line's CR).
    const auto lineEnd = text.find("\r\n");
    std::size_t versionEnd = lineEnd;
    if (lineEnd == std::string_view::npos) {
        versionEnd = text.ends_with('\r') ? text.size() - 1 : text.size();
    }
    constexpr std::string_view kPrefix = " HTTP/1.";
    if (versionEnd < kPrefix.size() + 1) return false;
    const std::size_t minor = versionEnd - 1;
    if (text.substr(minor - kPrefix.size(), kPrefix.size()) != kPrefix || text[minor] < '2' ||
        text[minor] > '9') {
        return false;
    }
    unread[minor] = '1';
    return true;
}

bool HasObsFold(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    // The header's last line end is followed by the empty line's CR.
    const std::string_view header = bytes.substr(0, end == std::string_view::npos ? end : end + 2);
    for (std::size_t lf = header.find('\n'); lf != std::string_view::npos && lf + 1 < header.size();
         lf = header.find('\n', lf + 1)) {
        if (header[lf + 1] == ' ' || header[lf + 1] == '\t') return true;
    }
    return false;
}

namespace {

// Whether `name`, a token, is `lower`, a lower-case name of letters and
// dashes: a token byte that is not a letter is left as it is by the bit
// that folds case, and matches none of them.
bool isName(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) | 0x20U) != static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}

// The fields that the framing (the underlying parser's Connection,
// Proxy-Connection, Content-Length, Transfer-Encoding and Upgrade) or the
// checks here (Host, Expect) read.
bool isReadField(std::string_view name) {
    switch (name.size()) {
        case 4:
            return isName(name, "host");
        case 6:
            return isName(name, "expect");
        case 7:
            return isName(name, "upgrade");
        case 10:
            return isName(name, "connection");
        case 14:
            return isName(name, "content-length");
        case 16:
            return isName(name, "proxy-connection");
        case 17:
            return isName(name, "transfer-encoding");
        default:
            return false;
    }
}

// The bytes of a token (RFC 9110's tchar), as the underlying parser has them.
constexpr auto kTokenBytes = [] {
    std::array<bool, 256> token{};
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) token[c] = token[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) token[c] = true;
    return token;
}();

// The bytes that the underlying parser takes for controls in a field value:
// all below a space but a tab, and DEL. A value's CR, which ends it, is one.
constexpr auto kControlBytes = [] {
    std::array<bool, 256> control{};
    for (int c = 0; c < 0x20; ++c) control[c] = c != '\t';
    control[0x7f] = true;
    return control;
}();

// Whether `value`, a few bytes, holds a control.
bool hasControl1(const char* value, const char* end) {
    for (; value != end; ++value) {
        if (kControlBytes[static_cast<unsigned char>(*value)]) return true;
    }
    return false;
}

// Whether `value` holds a byte that the underlying parser takes for a
// control: below a space but a tab, or DEL.
bool hasControl(const char* value, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    // Eight bytes a step: whether one is below a space or is DEL (bytes of
    // obs-text, 0x80 and up, are neither); a step that finds one looks at
    // its bytes, since a tab is allowed.
    for (; end - value >= 8; value += 8) {
        std::uint64_t word;
        std::memcpy(&word, value, sizeof word);
        const std::uint64_t belowSpace = (word - 0x20 * kOnes) & ~word & kHighs;
        const std::uint64_t del = word ^ (0x7f * kOnes);
        if ((belowSpace | ((del - kOnes) & ~del & kHighs)) != 0 && hasControl1(value, value + 8)) {
            return true;
        }
    }
    return hasControl1(value, end);
}

// A field line at `line`: its end (past its CRLF), and whether a field
// that is read; null when it is not whole with the byte after it, or, for a
// field that is not read, not of the plainest form the underlying parser
// accepts (a token, a colon, a value of visible bytes, spaces, tabs and
// obs-text, CRLF, no fold after). A field that is read is left to the
// underlying parser, which checks it.
struct FieldLine {
    const char* end = nullptr;
    bool read = false;
    // Null for want of bytes that have not arrived yet.
    bool incomplete = false;
};

// The end of the value that begins at `value`: its CR, or `last` when it
// has not all arrived; null when a byte before it is a control. A short
// value is read a byte at a time, a long one by memchr and hasControl.
const char* valueEnd(const char* value, const char* last) {
    constexpr std::ptrdiff_t kShortValue = 8;
    const char* const shortEnd = last - value > kShortValue ? value + kShortValue : last;
    for (const char* v = value; v != shortEnd; ++v) {
        const auto c = static_cast<unsigned char>(*v);
        if (!kControlBytes[c]) continue;
        return c == '\r' ? v : nullptr;
    }
    if (shortEnd == last) return last;
    const auto* cr = static_cast<const char*>(
        std::memchr(shortEnd, '\r', static_cast<std::size_t>(last - shortEnd)));
    const char* const end = cr == nullptr ? last : cr;
    return hasControl(shortEnd, end) ? nullptr : end;
}

FieldLine plainFieldLine(const char* line, const char* last) {
    const char* p = line;
    while (p != last && kTokenBytes[static_cast<unsigned char>(*p)]) ++p;
    if (p == last) return {nullptr, false, true};
    if (p == line) return {nullptr, false, last - line < 2};
    if (*p != ':') return {};
    const char* cr = valueEnd(p + 1, last);
    // A control, or a read field's value, is for the underlying parser to
    // judge; so is a line that ends otherwise than a plain one.
    if (cr == nullptr) return {};
    // The line's end, or the byte after it that tells a fold, is to come.
    if (last - cr < 3) return {nullptr, false, cr == last || last - cr < 2 || cr[1] == '\n'};
    if (cr[1] != '\n' || cr[2] == ' ' || cr[2] == '\t') return {};
    return {cr + 2, isReadField({line, static_cast<std::size_t>(p - line)})};
}

}  // namespace

DroppedFields DropUnreadFields(std::span<char> header, bool requestLineRead) {
    char* const begin = header.data();
    const char* const last = begin + header.size();
    const char* line = begin;
    if (!requestLineRead) {
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', header.size()));
        if (lf == nullptr) return {0, true};
        line = lf + 1;
    }
    const std::size_t prefix = static_cast<std::size_t>(line - begin);
    // The lines that stay, a few at most: past them, nothing is dropped.
    struct Kept {
        const char* at;
        std::size_t size;
    };
    std::array<Kept, 16> kept;
    std::size_t keptCount = 0;
    bool droppedAny = false;
    FieldLine field;
    for (; keptCount < kept.size() && (field = plainFieldLine(line, last)).end; line = field.end) {
        if (field.read) {
            kept[keptCount++] = {line, static_cast<std::size_t>(field.end - line)};
        } else {
            droppedAny = true;
        }
    }
    // The walk stopped at the empty line, a line of another shape, or the
    // last line kept; else the header goes on beyond what has arrived.
    if (keptCount < kept.size() && field.incomplete) return {0, true};
    if (!droppedAny) return {};
    // What stays moves to end where the dropped lines ended, the last first.
    char* to = begin + (line - begin);
    for (std::size_t i = keptCount; i-- > 0;) {
        to -= kept[i].size;
        std::memmove(to, kept[i].at, kept[i].size);
    }
    to -= prefix;
    std::memmove(to, begin, prefix);
    return {static_cast<std::size_t>(to - begin), false};
}

namespace {
// A request line this long is never refused for memory.
constexpr std::size_t kBaseCopies = 4096;
}  // namespace

RequestParser::RequestParser(std::uint32_t headerLimit, std::string& methodStorage,
                             std::string& targetStorage, BudgetShare& copies)
    : method(methodStorage), target(targetStorage), copies_(copies), headerLimit_(headerLimit) {
    header_limit(headerLimit);
    // Bodies are never stored, only drained, so their size is bounded by the
    // connection's drain policy rather than by the parser.
    body_limit(boost::none);
    eager(true);
}

inline std::size_t RequestParser::putReadingMinor(std::span<char> bytes,
                                                  boost::beast::error_code& ec) {
    const std::size_t used = put(bytes, ec);
    if (ec != http::error::bad_version || !ReadHigherMinorAsHttp11(bytes)) return used;
    // The request line is still unread: the parser reads it again.
    ec = {};
    return put(bytes, ec);
}

RequestParser::Fed RequestParser::Feed(std::span<char> unread) {
    if (!is_header_done()) return feedHeader(unread);
    return feedBody({unread.data(), unread.size()});
}

std::size_t RequestParser::skipEmptyLines(std::span<char> unread) {
    if (requestLineDone_ || unread.empty() || unread.front() != '\r') return 0;
    const std::size_t skipped = LeadingEmptyLines({unread.data(), unread.size()});
    headerBytes_ += skipped;
    return skipped;
}

RequestParser::Fed RequestParser::feedHeader(std::span<char> unread) {
    const std::size_t skipped = skipEmptyLines(unread);
    unread = unread.subspan(skipped);
    if (skipped > 0 && headerBytes_ >= headerLimit_) return refuse(431, skipped);
    // A lone CR may begin one more empty line.
    const bool loneCr = unread.size() == 1 && unread.front() == '\r';
    if (unread.empty() || loneCr || !moreArrived(unread.size())) return {Fed::NeedsMore, 0, skipped};
    const std::size_t limit = headerLimit_ - headerBytes_;
    if (!requestLineDone_ && lineSearched_ > 0) {
        // A long request line arrives in many reads: it goes back to the
        // underlying parser once its end has arrived, to be parsed once.
        const std::string_view text(unread.data(), unread.size());
        if (text.find('\n', lineSearched_) == std::string_view::npos) {
            lineSearched_ = unread.size();
            if (unread.size() >= limit) return refuse(431, skipped);
            return {Fed::NeedsMore, 0, skipped};
        }
        restart();
    }
    std::size_t dropped = 0;
    // A header this short has room for a field or two besides Host: it goes
    // to the underlying parser as it is, for dropping fields would cost more
    // than it saves.
    constexpr std::size_t kWorthDropping = 64;
    if (!handed_ && (holding_ || unread.size() > kWorthDropping)) {
        const Held held = holdFields(unread, limit);
        if (held.fed) return {held.fed->outcome, held.fed->status, held.fed->used + skipped};
        dropped = held.dropped;
    }
    handed_ = true;
    unread = unread.subspan(dropped);
    headerBytes_ += dropped;
    if (dropped >= limit) return refuse(431, skipped + dropped);
    boost::system::error_code ec;
    header_limit(static_cast<std::uint32_t>(limit - dropped));
    std::size_t used = putReadingMinor(unread, ec);
    headerBytes_ += used;
    const std::string_view left(unread.data() + used, unread.size() - used);
    const bool needsMore = ec == http::error::need_more;
    waiting_ = false;
    if (needsMore) waitForMore(left.size());
    if (needsMore && !requestLineDone_) lineSearched_ = left.size();
    used += skipped + dropped;
    // A folded value too long for the underlying parser to join is refused
    // as any folded value is.
    if (ec == http::error::header_limit) return refuse(HasObsFold(left) ? 400 : 431, used);
    if (ec && !needsMore) return refuse(refusalStatus(), used);
    if (!is_header_done()) return {Fed::NeedsMore, 0, used};
    // Body bytes that arrived with the header were parsed with it: a fault
    // in them is refused before the handler runs.
    if (needsMore && bodyStalled(left)) return refuse(400, used);
    return {Fed::Done, 0, used};
}

RequestParser::Held RequestParser::holdFields(std::span<char> unread, std::size_t limit) {
    const std::string_view text(unread.data(), unread.size());
    if (holding_) {
        // Held until its end has arrived, searched from where the last look
        // stopped.
        const std::size_t from = endSearched_ < 3 ? 0 : endSearched_ - 3;
        if (text.find("\r\n\r\n", from) == std::string_view::npos &&
            !(requestLineDone_ && text.starts_with("\r\n"))) {
            return holdOn(text, limit, 0);
        }
        holding_ = false;
    }
    const DroppedFields dropped = DropUnreadFields(unread, requestLineDone_);
    if (!dropped.headerIncomplete) return {{}, dropped.bytes};
    // A request line not yet whole goes to the underlying parser as it is;
    // it starts afresh once the line's end arrives (restart()).
    const std::size_t lineEnd = requestLineDone_ ? 0 : text.find('\n');
    if (lineEnd == std::string_view::npos) return {};
    // Until the header has arrived whole, its fields wait, bounded as the
    // underlying parser bounds them; the request line is parsed now.
    holding_ = true;
    std::size_t used = 0;
    if (!requestLineDone_) {
        boost::system::error_code ec;
        header_limit(static_cast<std::uint32_t>(limit));
        used = putReadingMinor(unread.first(lineEnd + 1), ec);
        headerBytes_ += used;
        if (ec && ec != http::error::need_more) {
            return {refuse(ec == http::error::header_limit ? 431 : refusalStatus(), used)};
        }
    }
    return holdOn(text.substr(used), limit - used, used);
}

RequestParser::Held RequestParser::holdOn(std::string_view fields, std::size_t limit,
                                          std::size_t used) {
    if (fields.size() >= limit) return {refuse(HasObsFold(fields) ? 400 : 431, used)};
    endSearched_ = fields.size();
    waitForMore(fields.size());
    return {Fed{Fed::NeedsMore, 0, used}};
}

RequestParser::Fed RequestParser::feedBody(std::string_view unread) {
    if (is_done()) return {Fed::Done};
    // Once it has read a chunked body's last-chunk line, the underlying
    // parser must be handed at least that line and the final CRLF, five
    // bytes, and asserts it; fewer can never end the body.
    constexpr std::size_t kShortestChunkedEnd = 5;
    if (chunked() && unread.size() < kShortestChunkedEnd) return {Fed::NeedsMore};
    if (unread.empty() || !moreArrived(unread.size())) return {Fed::NeedsMore};
    boost::system::error_code ec;
    const std::size_t used = Base::put(boost::asio::buffer(unread.data(), unread.size()), ec);
    if (ec && ec != http::error::need_more) return refuse(400, used);
    if (is_done()) return {Fed::Done, 0, used};
    waiting_ = false;
    if (ec == http::error::need_more || used == 0) waitForMore(unread.size() - used);
    if (waiting_ && bodyStalled(unread.substr(used))) return refuse(400, used);
    return {Fed::NeedsMore, 0, used};
}

std::size_t RequestParser::put(std::span<char> bytes, boost::beast::error_code& ec) {
    inputBegin_ = bytes.data();
    inputEnd_ = bytes.data() + bytes.size();
    return Base::put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

bool RequestParser::folded(std::string_view value) const {
    const std::less<const char*> before;
    const char* at = value.data();
    // The underlying parser joins a folded value in storage of its own.
    if (before(at, inputBegin_) || before(inputEnd_, at)) return true;
    // A value whose first line was empty is left where its next line is.
    while (at != inputBegin_ && (at[-1] == ' ' || at[-1] == '\t')) --at;
    return at != inputBegin_ && at[-1] == '\n';
}

void RequestParser::restart() {
    // A fresh parser's state with this one's settings: the limits, and
    // nothing yet read of the request line.
    RequestParser fresh(0, method, target, copies_);
    Base::operator=(std::move(static_cast<Base&>(fresh)));
    handed_ = false;
    holding_ = false;
    endSearched_ = 0;
}

bool RequestParser::bodyStalled(std::string_view left) const {
    return left.size() > kChunkLineLimit || stalledOnChunkLine(left);
}

void RequestParser::on_request_impl(http::verb verb, boost::beast::string_view methodText,
                                    boost::beast::string_view requestTarget, int httpVersion,
                                    boost::beast::error_code& ec) {
    // The copies are held from the budget before they are made: a long
    // target on each of many connections is refused once it is spent.
    if (!copies_.TryCover(methodText.size() + requestTarget.size(), kBaseCopies)) {
        ec = http::error::header_limit;
        return;
    }
    method.assign(methodText.data(), methodText.size());
    target.assign(requestTarget.data(), requestTarget.size());
    copies_.Cover(method.capacity() + target.capacity());
    requestLineDone_ = true;
    version = httpVersion;
    headRequest = verb == http::verb::head;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::beast::error_code& ec) {
    ec = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
    // Trailer fields after a chunked body change nothing.
    if (is_header_done()) return;
    // A folded value is refused with 400, as RFC 9112 allows, whatever its
    // length: unfolding it would judge it by the underlying parser's 4 KiB
    // for folded values instead of the header's limit, and a peer that
    // reads the fold otherwise could frame the request otherwise.
    if (folded(value)) {
        ec = http::error::bad_field;
        return;
    }
    switch (name) {
        case http::field::host:
            ++hostFields_;
            if (!IsHostValue(value)) ec = http::error::bad_field;
            break;
        case http::field::content_length:
            // One length, digits only: a repeated or listed length is one
            // more way for two parsers to disagree on where the body ends.
            if (++lengthFields_ > 1 || value.empty() ||
                value.find_first_not_of("0123456789") != boost::beast::string_view::npos) {
                ec = http::error::bad_content_length;
            }
            break;
        case http::field::transfer_encoding:
            transferEncoding_ = true;
            addCodings(value, ec);
            break;
        case http::field::expect:
            expectContinue = EqualFold(value, "100-continue");
            break;
        default:
            break;
    }
}

void RequestParser::addCodings(std::string_view value, boost::beast::error_code& ec) {
    bool chunkedWithParameters = false;
    const bool wellFormed = forEachCoding(value, [&](std::string_view coding, bool parameters) {
        lastCodingChunked_ = EqualFold(coding, "chunked");
        if (lastCodingChunked_) {
            ++chunkedCodings_;
            // chunked takes no parameters.
            chunkedWithParameters = chunkedWithParameters || parameters;
        } else {
            unsupportedCoding_ = true;
        }
    });
    if (!wellFormed || chunkedWithParameters) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
    // HTTP/1.1 requires exactly one Host field.
    if ((version >= 11 && hostFields_ != 1) || hostFields_ > 1) {
        ec = http::error::bad_field;
        return;
    }
    if (!transferEncoding_) return;
    // Chunked must come last and only once; a body framed otherwise has no
    // knowable length. An HTTP/1.0 peer cannot know chunked framing: a body
    // framed so may hide a second request.
    if (chunkedCodings_ != 1 || !lastCodingChunked_ || version < 11) {
        ec = http::error::bad_transfer_encoding;
    } else if (unsupportedCoding_) {
        // Well formed, chunked last, but with a coding applied before it
        // that the platform cannot undo.
        notImplemented_ = true;
        ec = http::error::bad_transfer_encoding;
    } else if (!chunked()) {
        // A list the underlying parser read otherwise is never framed.
        ec = http::error::bad_transfer_encoding;
    }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
    bodyBytes += body.size();
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                         boost::beast::error_code& ec) {
    // Most chunks carry no extension: nothing to check.
    if (!extensions.empty() && !IsChunkExtensionList(extensions)) {
        ec = http::error::bad_chunk_extension;
    }
}

bool RequestParser::stalledOnChunkLine(std::string_view unread) const {
    if (!chunked()) return false;
    // The line end that follows the previous chunk's data comes first.
    if (unread.starts_with("\r\n")) unread.remove_prefix(2);
    const auto lineEnd = unread.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    const auto sizeEnd = unread.find_first_not_of("0123456789abcdefABCDEF");
    if (sizeEnd == 0) return false;
    // A last chunk waits for its trailer section, which ends with an empty line.
    const bool last = unread.substr(0, sizeEnd).find_first_not_of('0') == std::string_view::npos;
    return !last || unread.find("\r\n\r\n", lineEnd) != std::string_view::npos;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
    bodyBytes += body.size();
    return body.size();
}

}  // namespace platform
