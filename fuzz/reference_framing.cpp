// The reference framing's grammar and its split of a byte stream into requests.
#include "reference_framing.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace reference {
namespace {
using Verdict = Request::Verdict;

// Bounds, in bytes, both a chunk-size line without its CRLF and a trailer section. Beyond it the
// verdict is Ambiguous rather than Refused, so the two sides need not share the same limit.
constexpr std::size_t kChunkLineLimit = 4096;

bool tchar(unsigned char c) {
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. No byte other
    // than a letter lands in the range this way.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}
bool vchar(unsigned char c) { return c > 0x20 && c < 0x7f; }
bool hexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool blank(char c) { return c == ' ' || c == '\t'; }

// True for an empty string, which is why isToken tests for emptiness itself.
bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
    for (unsigned char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool isToken(std::string_view s) { return !s.empty() && allOf(s, tchar); }

// Folds ASCII letters only and ignores the locale, so names compare the same on any machine; bytes
// from 0x80 up pass through unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// quoted-string at s[i]; advances past it.
bool quotedString(std::string_view s, std::size_t& i) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string. A backslash as the last byte leaves the string unterminated.
            if (++i == s.size()) return false;
            const auto q = static_cast<unsigned char>(s[i]);
            if (!(q == '\t' || q == ' ' || vchar(q) || q >= 0x80)) return false;
        } else if (!(c == '\t' || c == ' ' || vchar(c) || c >= 0x80)) {
            return false;
        }
    }
    return false;
}

// Returns i itself when no token character stands there; callers detect a missing token by that.
std::size_t tokenEnd(std::string_view s, std::size_t i) {
    while (i < s.size() && tchar(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}
void skipBlank(std::string_view s, std::size_t& i) {
    while (i < s.size() && blank(s[i])) ++i;
}

// Splits a comma list into trimmed elements, empty ones dropped.
std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        // Commas inside quoted strings do not separate.
        std::size_t i = start;
        while (i < value.size() && value[i] != ',') {
            if (value[i] == '"') {
                // After a broken quoted string the commas can no longer be told apart, so the rest
                // of the value becomes one element. It is kept, and the caller's grammar check
                // then judges it: `chunked, "x` yields `chunked` and `"x`.
                if (!quotedString(value, i)) {
                    i = value.size();
                    break;
                }
            } else {
                ++i;
            }
        }
        const auto element = trimmed(value.substr(start, i - start));
        // Dropping empty elements lets ", ,chunked," count as the single element "chunked".
        if (!element.empty()) out.push_back(element);
        if (i >= value.size()) return out;
        start = i + 1;
    }
}

// A run of parameters, each BWS ";" BWS token, then BWS "=" BWS and a token
// or quoted-string: required after a transfer-coding, optional after a
// chunk extension's name. Counts them into `count`.
bool parameters(std::string_view s, std::size_t i, bool valueRequired, int& count) {
    // The count goes up on the `continue` path too, so a name without a value is counted. An empty
    // rest is valid and gives 0.
    for (count = 0; i < s.size(); ++count) {
        skipBlank(s, i);
        // Blanks must lead to another ";". A rest made of blanks alone therefore fails, which
        // makes the chunk line "5 " invalid.
        if (i == s.size() || s[i] != ';') return false;
        ++i;
        skipBlank(s, i);
        const std::size_t nameEnd = tokenEnd(s, i);
        if (nameEnd == i) return false;
        std::size_t j = nameEnd;
        skipBlank(s, j);
        if (j == s.size() || s[j] != '=') {
            if (valueRequired) return false;
            // Goes back to the end of the name, not past the blanks after it, so that the next
            // round judges them: in ";a ;b=1" they precede a ";" and are fine, in ";a " they end
            // the text and fail.
            i = nameEnd;
            continue;
        }
        ++j;
        skipBlank(s, j);
        if (j < s.size() && s[j] == '"') {
            if (!quotedString(s, j)) return false;
        } else {
            const std::size_t valueEnd = tokenEnd(s, j);
            if (valueEnd == j) return false;
            j = valueEnd;
        }
        i = j;
    }
    return true;
}

// transfer-coding: token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) )
bool transferCoding(std::string_view s, std::string_view& name, bool& hasParameters) {
    const std::size_t i = tokenEnd(s, 0);
    if (i == 0) return false;
    // Set before the parameters are judged, so callers may use the name only when the result is
    // true. It views the same bytes as `s`.
    name = s.substr(0, i);
    int count = 0;
    if (!parameters(s, i, true, count)) return false;
    hasParameters = count > 0;
    return true;
}

// chunk-ext: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool chunkExtensions(std::string_view s) {
    int count = 0;
    return parameters(s, 0, false, count);
}

bool regNameChar(unsigned char c) {
    // Takes the token characters that a registered name also allows; the switch adds those that a
    // token lacks. "%" is left out because it must open a two-digit escape, which hostValue
    // checks.
    if (tchar(c) && c != '#' && c != '%' && c != '^' && c != '`' && c != '|') return true;
    switch (c) {
        case '(':
        case ')':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// uri-host [ ":" port ]; an IP literal is left undecided.
std::optional<bool> hostValue(std::string_view s) {
    if (!s.empty() && s.front() == '[') return std::nullopt;
    // Splits at the last colon. "a:80" gives host "a" and port "80"; "a:b:80" gives host "a:b",
    // which fails below because a colon is no name character. Without a colon the whole value is
    // the host. An empty host or port passes.
    const std::size_t colon = s.rfind(':');
    std::string_view host = s.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = s.substr(colon + 1);
        for (char c : port) {
            if (c < '0' || c > '9') return false;
        }
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            // Both hex digits must lie inside the host: "a%41" passes, "a%4" does not.
            if (i + 2 >= host.size() || !hexDigit(host[i + 1]) || !hexDigit(host[i + 2]))
                return false;
            i += 2;
        } else if (!regNameChar(c)) {
            return false;
        }
    }
    return true;
}

// "*", an origin-form path, or an http(s) URI whose authority names a
// host without user information. The characters of a path are the
// router's to judge.
bool targetForm(std::string_view target) {
    // front() needs a non-empty target; one() refuses an empty one before it calls this.
    if (target == "*" || target.front() == '/') return true;
    const std::string lower = lowered(target.substr(0, 8));
    std::size_t at = 0;
    if (lower.starts_with("http://")) {
        at = 7;
    } else if (lower.starts_with("https://")) {
        at = 8;
    } else {
        return false;
    }
    const std::string_view rest = target.substr(at);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    const std::string_view host = !authority.empty() && authority.front() == '['
                                      ? authority
                                      : authority.substr(0, authority.rfind(':'));
    return !host.empty();
}

// Lines are split at CRLF pairs, so a CR or LF standing alone is still inside the value here and
// fails, as do NUL and the other control characters.
bool fieldValueChars(std::string_view value) {
    for (unsigned char c : value) {
        if (!(vchar(c) || c >= 0x80 || c == ' ' || c == '\t')) return false;
    }
    return true;
}

// The name is a lowered copy, but the value is a view into the stream and is valid only as long as
// the stream's bytes are.
struct Field {
    std::string name;  // lower case
    std::string_view value;
};

// One field line without its CRLF; nothing when malformed.
std::optional<Field> fieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    // The name must touch its colon: in "Host : a" the blank belongs to the name, is no token
    // character, and makes the line malformed.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!fieldValueChars(value)) return std::nullopt;
    return Field{lowered(line.substr(0, colon)), value};
}

// Walks one connection's bytes from front to back. Run calls one() per request; one() judges the
// header and hands a chunked body to chunkedBody. Both advance the shared pos_, so an instance
// serves for a single Run.
class Framer {
public:
    Framer(std::string_view stream, std::size_t limit) : s_(stream), limit_(limit) {}

    // Frames requests until one is not served or closes the connection, or the bytes run out. The
    // request that ends the loop is still recorded, and an empty stream gives none. A request that
    // lets the loop go on has moved pos_ past its header, so the loop ends.
    std::vector<Request> Run() {
        std::vector<Request> out;
        while (pos_ < s_.size()) {
            Request r = one();
            const bool goOn = r.verdict == Verdict::Served && !r.closes;
            out.push_back(std::move(r));
            if (!goOn) break;
        }
        return out;
    }

private:
    // Takes the request by value and keeps what was filled in so far. A late stop thus still
    // reports method, target and closes, while an early one leaves them at their defaults.
    static Request stop(Request r, Verdict verdict, std::string reason) {
        r.verdict = verdict;
        r.reason = std::move(reason);
        return r;
    }

    Request one() {
        Request r;
        const std::size_t start = pos_;
        const std::size_t headEnd = s_.find("\r\n\r\n", start);
        const bool complete = headEnd != std::string_view::npos;
        // Counts the blank line that ends the header: "GET / HTTP/1.1" is 14 bytes, so with its
        // two CRLFs the length is 18. This total is what the limit applies to.
        const std::size_t headLength = complete ? headEnd + 4 - start : s_.size() - start;
        const std::string_view head = s_.substr(start, headLength);
        if (complete && headLength > limit_)
            return stop(r, Verdict::Refused, "header over the limit");
        // A parser may judge the lines of an unfinished header at once or
        // only when the header is complete: either is right.
        if (!complete) return stop(r, Verdict::Unfinished, "header unfinished");

        std::vector<std::string_view> lines;
        std::size_t at = 0;
        for (;;) {
            const std::size_t crlf = head.find("\r\n", at);
            if (crlf == std::string_view::npos) break;
            lines.push_back(head.substr(at, crlf - at));
            at = crlf + 2;
        }
        lines.pop_back();  // the empty last line
        if (lines.empty() || lines.front().empty()) {
            return stop(r, Verdict::Ambiguous, "empty line before a request");
        }
        // Request line: method SP target SP version.
        const std::string_view line = lines.front();
        const std::size_t sp1 = line.find(' ');
        // Stops at the second space, so a third one falls into the version: "GET /a b HTTP/1.1"
        // has the version "b HTTP/1.1" and is refused. Two spaces in a row give an empty target,
        // also refused.
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return stop(r, Verdict::Refused, "request line");
        const std::string_view method = line.substr(0, sp1);
        const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = line.substr(sp2 + 1);
        if (!isToken(method) || target.empty() || !allOf(target, vchar)) {
            return stop(r, Verdict::Refused, "method or target");
        }
        // Stored before the version is judged, so that later verdicts carry them; the caller needs
        // the method to know whether an answer has a body.
        r.method = method;
        r.target = target;
        // A higher minor version of HTTP/1 is read as HTTP/1.1, the highest
        // the service speaks (RFC 9112, section 2.3).
        const bool http11 = version.size() == 8 && version.starts_with("HTTP/1.") &&
                            version[7] >= '1' && version[7] <= '9';
        // The length test above keeps "HTTP/1.10" out, and the comparison is case-sensitive.
        if (!http11 && version != "HTTP/1.0") return stop(r, Verdict::Refused, "version");
        if (!targetForm(target)) return stop(r, Verdict::Refused, "target form");

        std::vector<Field> fields;
        // The form of the field lines is judged before the meaning of any field, so a malformed
        // last line is refused even if an earlier field alone would have made the request
        // Ambiguous.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (!lines[i].empty() && blank(lines[i].front())) {
                return stop(r, Verdict::Ambiguous, "obsolete line folding");
            }
            auto field = fieldLine(lines[i]);
            if (!field) return stop(r, Verdict::Refused, "field line");
            fields.push_back(std::move(*field));
        }

        int hosts = 0;
        int lengths = 0;
        std::uint64_t length = 0;
        bool transferEncoding = false;
        int chunked = 0;
        bool lastChunked = false;
        bool otherCoding = false;
        // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless "close" is
        // given.
        bool close = !http11;
        bool expectContinue = false;
        for (const Field& f : fields) {
            if (f.name == "host") {
                ++hosts;
                const auto valid = hostValue(f.value);
                if (!valid) return stop(r, Verdict::Ambiguous, "IP literal host");
                if (!*valid) return stop(r, Verdict::Refused, "host value");
            } else if (f.name == "content-length") {
                ++lengths;
                // 1*DIGIT, leading zeros and all, whose value fits 64 bits.
                const char* end = f.value.data() + f.value.size();
                // Parsing into an unsigned type accepts no sign and no blank. "5,5" stops before
                // the end and 18446744073709551616 (2^64) is out of range, so both are refused.
                const auto [stopAt, error] = std::from_chars(f.value.data(), end, length);
                if (f.value.empty() || error != std::errc{} || stopAt != end) {
                    return stop(r, Verdict::Refused, "content-length value");
                }
            } else if (f.name == "transfer-encoding") {
                // Set by the field's presence, not its content: an empty value leaves the chunked
                // count at 0 and is refused further down instead of being read as no body.
                transferEncoding = true;
                for (std::string_view element : listElements(f.value)) {
                    std::string_view coding;
                    bool parameters = false;
                    if (!transferCoding(element, coding, parameters)) {
                        return stop(r, Verdict::Refused, "transfer-coding");
                    }
                    // Overwritten by each coding, across repeated fields too, so it ends up
                    // describing the last one. "gzip, chunked" ends true with otherCoding set;
                    // "chunked, gzip" ends false; "chunked, chunked" ends true with a count of 2.
                    // The checks after the loop refuse the three.
                    lastChunked = lowered(coding) == "chunked";
                    if (lastChunked) {
                        ++chunked;
                        if (parameters) return stop(r, Verdict::Refused, "chunked with parameters");
                    } else {
                        otherCoding = true;
                    }
                }
            } else if (f.name == "connection") {
                for (std::string_view option : listElements(f.value)) {
                    if (!isToken(option)) return stop(r, Verdict::Ambiguous, "connection option");
                    const std::string o = lowered(option);
                    if (o == "close") close = true;
                    // May undo a "close" read earlier in the header; the second pass over the
                    // fields below restores it.
                    if (o == "keep-alive" && !http11) close = false;
                    if (o == "upgrade") return stop(r, Verdict::Ambiguous, "upgrade");
                }
            } else if (f.name == "expect") {
                // The whole value is compared, and with several Expect fields the last one
                // decides.
                expectContinue = lowered(f.value) == "100-continue";
            } else if (f.name == "upgrade") {
                return stop(r, Verdict::Ambiguous, "upgrade");
            }
        }
        // "close" wins over "keep-alive" in any order.
        for (const Field& f : fields) {
            if (f.name != "connection") continue;
            for (std::string_view option : listElements(f.value)) {
                if (lowered(option) == "close") close = true;
            }
        }
        // Stored before the count checks, so verdicts from here on, including those of the body,
        // know whether the connection closes.
        r.closes = close;
        // HTTP/1.1 needs exactly one Host; HTTP/1.0 may leave it out but not repeat it.
        if (http11 ? hosts != 1 : hosts > 1) return stop(r, Verdict::Refused, "Host count");
        if (lengths > 1) return stop(r, Verdict::Refused, "two Content-Lengths");
        if (transferEncoding) {
            if (lengths > 0)
                return stop(r, Verdict::Refused, "Content-Length with Transfer-Encoding");
            if (!http11) return stop(r, Verdict::Refused, "Transfer-Encoding in HTTP/1.0");
            if (chunked != 1 || !lastChunked)
                return stop(r, Verdict::Refused, "chunked not last once");
            if (otherCoding) return stop(r, Verdict::Refused, "coding not implemented");
        }
        // The header is consumed only now that it is accepted; body reading starts from this
        // position.
        pos_ = headEnd + 4;

        // A closing request's body is never read; one waiting for 100
        // Continue is read only if it has already arrived.
        const bool hasBody = transferEncoding || length > 0;
        // pos_ stays at the start of the body and bodyLength is not set. That does no harm, as Run
        // stops after a closing request.
        if (hasBody && close) return r;
        if (hasBody && expectContinue)
            return stop(r, Verdict::Ambiguous, "100-continue with a body");
        if (!transferEncoding) {
            // Compares what is left instead of computing pos_ + length, which could wrap around
            // for a length near 2^64. A length of 0 passes and leaves pos_ where it is.
            if (s_.size() - pos_ < length)
                return stop(r, Verdict::UnfinishedBody, "body unfinished");
            pos_ += length;
            r.bodyLength = length;
            return r;
        }
        return chunkedBody(std::move(r));
    }

    Request chunkedBody(Request r) {
        // Set before anything is judged, so each verdict below carries it. It tells the caller
        // that the header was good and the handler's answer may already have left.
        r.inBody = true;
        for (;;) {
            const std::size_t crlf = s_.find("\r\n", pos_);
            const std::size_t lineEnd = crlf == std::string_view::npos ? s_.size() : crlf;
            // Without a CRLF the rest of the stream counts as the line. This test comes before the
            // unfinished one, so 4097 bytes without a CRLF are Ambiguous, not UnfinishedBody.
            if (lineEnd - pos_ > kChunkLineLimit)
                return stop(r, Verdict::Ambiguous, "long chunk line");
            if (crlf == std::string_view::npos)
                return stop(r, Verdict::UnfinishedBody, "chunk line");
            const std::string_view line = s_.substr(pos_, crlf - pos_);
            std::size_t digits = 0;
            while (digits < line.size() && hexDigit(line[digits])) ++digits;
            if (digits == 0) return stop(r, Verdict::Refused, "chunk size");
            // Fifteen hex digits stay below 2^60, so stoull cannot overflow and size + 2 cannot
            // wrap. Leading zeros count as digits here.
            if (digits > 15) return stop(r, Verdict::Ambiguous, "huge chunk size");
            // Worked out here but acted on later: at once for a chunk with data, after the trailer
            // section has arrived for the last chunk.
            const bool extensionsValid = chunkExtensions(line.substr(digits));
            const std::uint64_t size =
                std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
            pos_ = crlf + 2;
            if (size > 0) {
                if (!extensionsValid) return stop(r, Verdict::Refused, "chunk extension");
                // Needs the data and its CRLF. For size 5, "hello" alone is unfinished, and so is
                // "hello" with a CR. "helloX" is already refused, because the sixth byte cannot
                // begin a CRLF.
                if (s_.size() - pos_ < size + 2) {
                    if (s_.size() - pos_ > size && s_[pos_ + size] != '\r') {
                        return stop(r, Verdict::Refused, "chunk data not ended by CRLF");
                    }
                    return stop(r, Verdict::UnfinishedBody, "chunk data");
                }
                if (s_.substr(pos_ + size, 2) != "\r\n")
                    return stop(r, Verdict::Refused, "chunk data not ended by CRLF");
                pos_ += size + 2;
                // Adds the data bytes alone, without size lines and CRLFs: chunks of 5 and 3 give
                // 8.
                r.bodyLength += size;
                continue;
            }
            // Trailer section, judged once it is complete, as a header is.
            const std::size_t sectionEnd =
                s_.substr(pos_, 2) == "\r\n" ? pos_ : s_.find("\r\n\r\n", pos_);
            if (sectionEnd == std::string_view::npos) {
                if (s_.size() - pos_ > kChunkLineLimit)
                    return stop(r, Verdict::Ambiguous, "long trailer section");
                return stop(r, Verdict::UnfinishedBody, "trailer section");
            }
            if (sectionEnd - pos_ > kChunkLineLimit)
                return stop(r, Verdict::Ambiguous, "long trailer section");
            // The last chunk's line is judged with its trailer section.
            if (!extensionsValid) return stop(r, Verdict::Refused, "chunk extension");
            while (pos_ < sectionEnd) {
                const std::size_t end = s_.find("\r\n", pos_);
                const std::string_view trailer = s_.substr(pos_, end - pos_);
                pos_ = end + 2;
                // front() is allowed because no line in this loop is empty: an empty one would
                // have ended the section earlier.
                if (blank(trailer.front())) return stop(r, Verdict::Ambiguous, "folded trailer");
                const auto field = fieldLine(trailer);
                if (!field) return stop(r, Verdict::Refused, "trailer field");
                // Tested after the line's form, so a malformed trailer is refused whatever its
                // name. A well-formed one with such a name ends the comparison, since services may
                // differ on it.
                if (field->name == "content-length" || field->name == "transfer-encoding" ||
                    field->name == "connection" || field->name == "upgrade" ||
                    field->name == "proxy-connection") {
                    return stop(r, Verdict::Ambiguous, "framing field in trailers");
                }
            }
            pos_ = sectionEnd + 2;
            return r;
        }
    }

    // A view of the caller's bytes, which must stay in place while the Framer runs.
    std::string_view s_;
    std::size_t limit_;
    // The first byte not yet consumed. It does not pass s_.size(), which the subtractions from
    // that size rely on.
    std::size_t pos_ = 0;
};

}  // namespace

// Starts a new Framer at the front of the stream, so no state passes from one call to the next.
std::vector<Request> Frame(std::string_view stream, std::size_t headerLimit) {
    return Framer(stream, headerLimit).Run();
}

}  // namespace reference
