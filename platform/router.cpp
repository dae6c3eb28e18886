#include "platform/router.h"

#include <algorithm>
#include <cctype>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

namespace platform {
namespace urls = boost::urls;

namespace {

// Decoded comparison of one valid percent-encoded segment.
bool segmentIs(std::string_view encoded, std::string_view decoded) {
    return (*urls::make_pct_string_view(encoded).value()).compare(decoded) == 0;
}

// Calls `visit` with each raw segment of an absolute path; "/" has none,
// "/a/" has "a" and "".
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
    if (path.empty() || path == "/") return;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        visit(path.substr(0, slash), slash == std::string_view::npos);
        if (slash == std::string_view::npos) return;
        path.remove_prefix(slash + 1);
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The request-target as a URL, or an error for anything that is neither an
// origin-form path nor an http(s) absolute URI with a host and no user
// information ("http:/Hello" and "http:///Hello" name no host; their paths
// are not to be routed as if they were origin-form).
urls::result<urls::url_view> parseTarget(std::string_view target) {
    if (!target.empty() && target.front() == '/') return urls::parse_origin_form(target);
    auto absolute = urls::parse_absolute_uri(target);
    if (absolute && (!(iequals(absolute->scheme(), "http") || iequals(absolute->scheme(), "https")) ||
                     !absolute->has_authority() || absolute->encoded_host().empty() ||
                     absolute->has_userinfo())) {
        return urls::grammar::error::invalid;
    }
    return absolute;
}

// Walks the segments of a valid encoded path once: reports whether the path
// is clean and, when it is not and `cleaned` is given, builds its clean form.
bool cleanPath(std::string_view path, std::string* cleaned) {
    std::vector<std::string_view> kept;
    bool clean = true;
    bool trailingSlash = false;
    forEachSegment(path, [&](std::string_view segment, bool last) {
        if (segment.empty()) {
            if (last) {
                trailingSlash = true;
            } else {
                clean = false;
            }
        } else if (segmentIs(segment, ".")) {
            clean = false;
        } else if (segmentIs(segment, "..")) {
            clean = false;
            if (cleaned != nullptr && !kept.empty()) kept.pop_back();
        } else if (cleaned != nullptr) {
            kept.push_back(segment);
        }
    });
    if (clean || cleaned == nullptr) return clean;
    cleaned->clear();
    for (std::string_view segment : kept) {
        cleaned->push_back('/');
        cleaned->append(segment);
    }
    if (kept.empty() || trailingSlash) cleaned->push_back('/');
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
        match = match && index < route.size() && segmentIs(segment, route[index]);
        ++index;
    });
    return match && index == route.size();
}

}  // namespace

void ServeMux::Handle(std::string_view path, RequestHandler handler) {
    // A path that is already a clean, escape-free target is also matched by
    // plain comparison, before any parsing: the common case costs one compare.
    std::string exactTarget;
    const auto parsed = urls::parse_origin_form(path);
    if (parsed && !parsed->has_query() && path.find('%') == std::string_view::npos &&
        cleanPath(path, nullptr)) {
        exactTarget = path;
    }
    routes_.push_back(Entry{splitLiteralPath(path), std::move(exactTarget), std::move(handler)});
}

Route ServeMux::Match(std::string_view target) const {
    for (const Entry& entry : routes_) {
        if (!entry.exactTarget.empty() && entry.exactTarget == target) {
            return Route{Route::Kind::Handler, &entry.handler, {}};
        }
    }
    auto parsed = parseTarget(target);
    if (!parsed) return Route{Route::Kind::BadRequest, nullptr, {}};
    const std::string_view path = parsed->encoded_path();

    if (!cleanPath(path, nullptr)) {
        std::string location;
        cleanPath(path, &location);
        // Every byte comes from a validated target, so the location holds only
        // URL characters and percent escapes: no CR, LF or "//" prefix.
        if (parsed->has_query() && !parsed->encoded_query().empty()) {
            location.push_back('?');
            location.append(parsed->encoded_query());
        }
        return Route{Route::Kind::Redirect, nullptr, std::move(location)};
    }

    for (const Entry& entry : routes_) {
        if (segmentsMatch(path, entry.segments)) {
            return Route{Route::Kind::Handler, &entry.handler, {}};
        }
    }
    return Route{};
}

std::string CleanPath(std::string_view path) {
    auto parsed = urls::parse_origin_form(path);
    if (!parsed || parsed->has_query()) return {};
    std::string cleaned;
    if (cleanPath(parsed->encoded_path(), &cleaned)) return {};
    return cleaned;
}

}  // namespace platform
