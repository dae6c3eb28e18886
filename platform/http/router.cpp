// The route table's matching, and path cleaning for the redirect of unclean paths.
#include "platform/http/router.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace platform {
namespace urls = boost::urls;

namespace {

// Whether one valid percent-encoded segment decodes to `decoded`; a segment
// without escapes is compared as it is.
bool segmentIs(std::string_view encoded, std::string_view decoded) {
    if (encoded.find('%') == std::string_view::npos) return encoded == decoded;
    // Each escape stands for one byte, so a longer segment cannot match.
    if (encoded.size() > 3 * decoded.size()) return false;
    return (*urls::make_pct_string_view(encoded).value()).compare(decoded) == 0;
}

// 1 for a valid encoded segment that is ".", 2 for "..", also with their
// dots percent-encoded; else 0. Checked byte by byte: a path may hold half a
// million one-byte segments, and a call into the decoder for each would cost
// many times what reading them did.
int dotSegment(std::string_view segment) {
    if (segment.size() > 6 || (segment.front() != '.' && segment.front() != '%')) return 0;
    int dots = 0;
    for (std::size_t i = 0; i < segment.size(); ++dots) {
        if (segment[i] == '.') {
            ++i;
        } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
            i += 3;
        } else {
            return 0;
        }
    }
    return dots <= 2 ? dots : 0;
}

// Calls `visit` with each raw segment of an absolute path until it returns
// false; "/" has none, "/a/" has "a" and "".
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
    if (path.empty() || path == "/") return;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!visit(path.substr(start, i - start), i == path.size())) return;
            start = i + 1;
        }
    }
}

// A request-target split into its encoded path and query.
struct Target {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
    // The path before this offset is known to be clean: it holds neither
    // an empty segment nor one that may be a dot segment.
    std::size_t cleanBefore = 0;
    // The path's percent escapes: its decoded form is two bytes shorter for each.
    std::size_t escapes = 0;
};

// A set of bytes as a table of 256 flags: one load a byte, where
// Boost.URL's lut_chars tests a bit of one of four words.
class ByteSet {
public:
    explicit constexpr ByteSet(const urls::grammar::lut_chars& chars) {
        for (int c = 0; c < 256; ++c) in_[static_cast<std::size_t>(c)] = chars(static_cast<char>(c));
    }
    constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

private:
    std::array<bool, 256> in_{};
};

// The bytes a path segment and a query may hold besides percent escapes,
// as Boost.URL's origin-form rule has them.
constexpr ByteSet kSegmentChars{urls::pchars};
constexpr ByteSet kQueryChars{urls::pchars + '/' + '?'};

bool isEscape(const char* at, const char* end) {
    return end - at >= 3 && at[0] == '%' && urls::grammar::hexdig_chars(at[1]) &&
           urls::grammar::hexdig_chars(at[2]);
}

// Whether `text` holds only `chars` and valid escapes.
bool isEncoded(std::string_view text, const ByteSet& chars) {
    const char* const end = text.data() + text.size();
    for (const char* at = text.data(); at != end;) {
        if (chars(*at)) {
            ++at;
        } else if (isEscape(at, end)) {
            at += 3;
        } else {
            return false;
        }
    }
    return true;
}

// What each byte is to an origin-form path: a byte a segment holds as it
// is, the slash between segments, the start of an escape, or a byte no
// path holds.
enum class PathByte : std::uint8_t { Plain, Slash, Percent, Invalid };

constexpr std::array<PathByte, 256> kPathBytes = [] {
    std::array<PathByte, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<char>(c);
        classes[static_cast<std::size_t>(c)] = byte == '/'          ? PathByte::Slash
                                               : byte == '%'        ? PathByte::Percent
                                               : kSegmentChars(byte) ? PathByte::Plain
                                                                    : PathByte::Invalid;
    }
    return classes;
}();

// Checks an origin-form path, counts its escapes and notes where its
// cleaning must begin: at the first slash followed by a slash, a dot or an
// escape (an empty or possibly dot segment); the path's size when there is
// none.
bool checkPath(std::string_view path, std::size_t& cleanBefore, std::size_t& escapes) {
    const char* const begin = path.data();
    const char* const end = begin + path.size();
    cleanBefore = path.size();
    escapes = 0;
    const char* at = begin;
    while (at != end) {
        switch (kPathBytes[static_cast<unsigned char>(*at)]) {
            case PathByte::Plain:
                ++at;
                break;
            case PathByte::Slash:
                if (cleanBefore == path.size() && end - at > 1 &&
                    (at[1] == '/' || at[1] == '.' || at[1] == '%')) {
                    cleanBefore = static_cast<std::size_t>(at - begin);
                }
                ++at;
                break;
            case PathByte::Percent:
                if (!isEscape(at, end)) return false;
                ++escapes;
                at += 3;
                break;
            case PathByte::Invalid:
                return false;
        }
    }
    return true;
}

// Splits an origin-form target ("/a?b") into its path and query, checking
// both against RFC 3986 in one pass over the bytes. Boost.URL's
// parse_origin_form accepts the same targets but builds a result for each
// path segment, which costs a target of half a million one-byte segments
// tens of milliseconds.
bool parseOriginForm(std::string_view text, Target& target) {
    const std::size_t question = text.find('?');
    target.path = text.substr(0, question);
    target.hasQuery = question != std::string_view::npos;
    target.query = target.hasQuery ? text.substr(question + 1) : std::string_view{};
    return checkPath(target.path, target.cleanBefore, target.escapes) &&
           isEncoded(target.query, kQueryChars);
}

// Parses an origin-form path ("/a?b") or an http(s) absolute URI that names
// a host and no user information ("http:/Hello" and "http:///Hello" name no
// host; their paths are not to be routed as if they were origin-form).
// False for anything else.
bool parseTarget(std::string_view text, Target& target) {
    if (text.starts_with('/')) return parseOriginForm(text, target);
    const auto url = urls::parse_absolute_uri(text);
    if (!url) return false;
    target.path = url->encoded_path();
    if ((url->scheme_id() != urls::scheme::http && url->scheme_id() != urls::scheme::https) ||
        url->encoded_host().empty() || url->has_userinfo() ||
        // Boost.URL 1.81 reads "http://h:x/a" as host "h", an empty port and
        // the path "x/a"; a path after an authority begins with a slash.
        !(target.path.empty() || target.path.starts_with('/'))) {
        return false;
    }
    target.hasQuery = url->has_query();
    target.query = url->encoded_query();
    // The path is valid: each '%' begins an escape.
    target.escapes = static_cast<std::size_t>(std::count(target.path.begin(), target.path.end(), '%'));
    return true;
}

// What a segment is to the clean form: kept, or left out as an empty
// segment, a "." or a ".." (which also drops the segment before it).
enum class SegmentKind { Kept, Empty, Dot, DotDot };

SegmentKind segmentKind(std::string_view segment) {
    if (segment.empty()) return SegmentKind::Empty;
    switch (dotSegment(segment)) {
        case 1:
            return SegmentKind::Dot;
        case 2:
            return SegmentKind::DotDot;
        default:
            return SegmentKind::Kept;
    }
}

// The clean form of a path, built as it is walked. Kept segments that lie
// next to each other in the path ("/a/b") are copied as one run, not one by
// one, and only once the run ends: a clean path copies nothing.
class CleanForm {
public:
    // `room`: bytes to spare for what the caller appends.
    CleanForm(std::string_view path, std::string& out, std::size_t room)
        : path_(path), out_(out), room_(room) {
        out_.clear();
    }
    // Keeps the path's first `size` bytes, known to be clean, as the first run.
    void KeepPrefix(std::size_t size) {
        if (size == 0) return;
        runStart_ = path_.data();
        runEnd_ = path_.data() + size;
    }
    // Keeps a segment of the path with the slash before it.
    void Keep(std::string_view segment) {
        const char* slash = segment.data() - 1;
        if (slash != runEnd_) {
            flush();
            runStart_ = slash;
        }
        runEnd_ = segment.data() + segment.size();
    }
    // Drops the segment kept last, for a "..".
    void DropLast() {
        flush();
        out_.resize(out_.empty() ? 0 : out_.rfind('/'));
    }
    // Ends the form: "/" when nothing was kept, a final slash where the path had one.
    void Finish(bool trailingSlash) {
        flush();
        if (out_.empty() || trailingSlash) out_.push_back('/');
    }

private:
    void flush() {
        if (runStart_ == nullptr) return;
        // The clean form is never longer than the path and a final slash: a
        // long one is built in one allocation, never copied to grow.
        if (out_.capacity() < path_.size() + room_) out_.reserve(path_.size() + room_);
        out_.append(runStart_, runEnd_);
        runStart_ = runEnd_ = nullptr;
    }

    std::string_view path_;
    std::string& out_;
    std::size_t room_;
    const char* runStart_ = nullptr;
    const char* runEnd_ = nullptr;
};

// Walks the segments of a valid encoded path once, from `cleanBefore` (a
// slash, or the end: what comes before is clean): reports whether the path
// is clean and, when it is not, builds its clean form in `cleaned` with
// `room` bytes to spare for what the caller appends.
bool cleanPath(std::string_view path, std::string& cleaned, std::size_t room = 1,
               std::size_t cleanBefore = 0) {
    if (cleanBefore == path.size() && !path.empty()) return true;
    bool clean = true;
    bool trailingSlash = false;
    CleanForm form(path, cleaned, room);
    form.KeepPrefix(cleanBefore);
    forEachSegment(path.substr(cleanBefore), [&](std::string_view segment, bool last) {
        const SegmentKind kind = segmentKind(segment);
        if (kind == SegmentKind::Kept) {
            form.Keep(segment);
        } else if (kind == SegmentKind::Empty && last) {
            trailingSlash = true;
        } else {
            clean = false;
            if (kind == SegmentKind::DotDot) form.DropLast();
        }
        return true;
    });
    if (clean) return true;
    form.Finish(trailingSlash);
    return false;
}

std::vector<std::string> splitLiteralPath(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    if (path.empty()) return segments;
    for (;;) {
        auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool segmentsMatch(std::string_view path, const std::vector<std::string>& route) {
    std::size_t index = 0;
    bool match = true;
    forEachSegment(path, [&](std::string_view segment, bool) {
        match = index < route.size() && segmentIs(segment, route[index]);
        ++index;
        return match;
    });
    return match && index == route.size();
}

}  // namespace

void ServeMux::Handle(std::string_view path, RequestHandler handler) {
    // A path that is already a clean, escape-free target is also matched by
    // plain comparison, before any parsing: the common case costs one compare.
    std::string exactTarget;
    std::string cleaned;
    Target parsed;
    if (!path.empty() && path.front() == '/' && parseTarget(path, parsed) && !parsed.hasQuery &&
        path.find('%') == std::string_view::npos && cleanPath(path, cleaned)) {
        exactTarget = path;
    }
    std::vector<std::string> segments = splitLiteralPath(path);
    // The decoded path the route matches: its segments, each after a slash.
    std::string decoded = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) decoded.push_back('/');
        decoded.append(segments[i]);
    }
    routes_.push_back(Entry{std::move(segments), std::move(decoded), std::move(exactTarget),
                            std::move(handler)});
}

Route ServeMux::Match(std::string_view target) const {
    for (const Entry& entry : routes_) {
        if (!entry.exactTarget.empty() && entry.exactTarget == target) {
            return Route{Route::Kind::Handler, &entry.handler, {}};
        }
    }
    Target parsed;
    if (!parseTarget(target, parsed)) return Route{Route::Kind::BadRequest, nullptr, {}};
    const std::string_view path = parsed.path;

    // One walk: a clean path builds nothing, an unclean one its clean form.
    std::string location;
    if (!cleanPath(path, location, 2 + parsed.query.size(), parsed.cleanBefore)) {
        // Every byte comes from a validated target, so the location holds only
        // URL characters and percent escapes: no CR, LF or "//" prefix.
        if (!parsed.query.empty()) {
            location.push_back('?');
            location.append(parsed.query);
        }
        return Route{Route::Kind::Redirect, nullptr, std::move(location)};
    }

    // A route is compared only with a path of its decoded length, and one
    // without escapes byte for byte: a long path is refused by its length,
    // never walked. An absolute-form target's empty path is "/".
    const std::string_view plain = path.empty() ? std::string_view("/") : path;
    const std::size_t decodedSize = plain.size() - 2 * parsed.escapes;
    for (const Entry& entry : routes_) {
        if (entry.decoded.size() != decodedSize) continue;
        if (parsed.escapes == 0 ? plain == entry.decoded : segmentsMatch(path, entry.segments)) {
            return Route{Route::Kind::Handler, &entry.handler, {}};
        }
    }
    return Route{};
}

std::string CleanPath(std::string_view path) {
    Target parsed;
    if (path.empty() || path.front() != '/' || !parseTarget(path, parsed) || parsed.hasQuery)
        return {};
    std::string cleaned;
    if (cleanPath(parsed.path, cleaned)) return {};
    return cleaned;
}

}  // namespace platform
