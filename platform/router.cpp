#include "platform/router.h"

#include <algorithm>
#include <cctype>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace platform {
namespace urls = boost::urls;

namespace {

bool isDot(const urls::pct_string_view& segment) { return (*segment).compare(".") == 0; }
bool isDotDot(const urls::pct_string_view& segment) { return (*segment).compare("..") == 0; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The request-target as a URL, or an error for anything that is neither an
// origin-form path nor an http(s) absolute URI.
urls::result<urls::url_view> parseTarget(std::string_view target) {
    if (!target.empty() && target.front() == '/') return urls::parse_origin_form(target);
    auto absolute = urls::parse_absolute_uri(target);
    if (absolute && !iequals(absolute->scheme(), "http") && !iequals(absolute->scheme(), "https")) {
        return urls::grammar::error::invalid;
    }
    return absolute;
}

// Walks the encoded segments of `url`'s path once: reports whether the path
// is clean and, when it is not, builds its clean form into `cleaned`.
bool cleanSegments(urls::segments_encoded_view segments, std::string* cleaned) {
    std::vector<urls::pct_string_view> kept;
    bool clean = true;
    bool trailingSlash = false;
    std::size_t index = 0;
    const std::size_t count = segments.size();
    for (urls::pct_string_view segment : segments) {
        const bool last = ++index == count;
        if (segment.empty()) {
            if (last) {
                trailingSlash = true;
            } else {
                clean = false;
            }
        } else if (isDot(segment)) {
            clean = false;
        } else if (isDotDot(segment)) {
            clean = false;
            if (!kept.empty()) kept.pop_back();
        } else if (cleaned != nullptr) {
            kept.push_back(segment);
        }
    }
    if (clean || cleaned == nullptr) return clean;
    cleaned->clear();
    for (const auto& segment : kept) {
        cleaned->push_back('/');
        cleaned->append(segment.data(), segment.size());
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

bool segmentsMatch(urls::segments_encoded_view request, const std::vector<std::string>& route) {
    if (request.size() != route.size()) return false;
    auto expected = route.begin();
    for (urls::pct_string_view segment : request) {
        if ((*segment).compare(*expected) != 0) return false;
        ++expected;
    }
    return true;
}

}  // namespace

void ServeMux::Handle(std::string_view path, RequestHandler handler) {
    routes_.push_back(Entry{splitLiteralPath(path), std::move(handler)});
}

Route ServeMux::Match(std::string_view target) const {
    auto parsed = parseTarget(target);
    if (!parsed) return Route{Route::Kind::BadRequest, nullptr, {}};
    const urls::url_view& url = *parsed;
    const auto segments = url.encoded_segments();

    if (!cleanSegments(segments, nullptr)) {
        std::string path;
        cleanSegments(segments, &path);
        urls::url location;
        location.set_encoded_path(path);
        if (url.has_query() && !url.encoded_query().empty()) {
            location.set_encoded_query(url.encoded_query());
        }
        return Route{Route::Kind::Redirect, nullptr, std::string(location.buffer())};
    }

    for (const Entry& entry : routes_) {
        if (segmentsMatch(segments, entry.segments)) {
            return Route{Route::Kind::Handler, &entry.handler, {}};
        }
    }
    return Route{};
}

std::string CleanPath(std::string_view path) {
    auto parsed = urls::parse_origin_form(path);
    if (!parsed || parsed->has_query()) return {};
    std::string cleaned;
    if (cleanSegments(parsed->encoded_segments(), &cleaned)) return {};
    return cleaned;
}

}  // namespace platform
