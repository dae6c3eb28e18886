// Exact-path routing on percent-decoded path segments, with the redirect of
// an unclean path to its clean form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace platform {

/// What the router decided for one request-target.
struct Route {
    enum class Kind { Handler, NotFound, Redirect, BadRequest };
    Kind kind = Kind::NotFound;
    /// Set for Kind::Handler; owned by the router.
    const RequestHandler* handler = nullptr;
    /// Set for Kind::Redirect: the clean path followed by the request's query.
    std::string location;
};

class ServeMux {
public:
    /// Registers `handler` under the literal path `path` ("/Hello"), for every
    /// method. The route table must be complete before serving starts.
    void Handle(std::string_view path, RequestHandler handler);

    /// Routes an origin-form ("/a?b") or absolute-form ("http://h/a") target.
    /// The query plays no part; each path segment is compared after
    /// percent-decoding, so "/%48ello" is "/Hello".
    Route Match(std::string_view target) const;

private:
    struct Entry {
        std::vector<std::string> segments;
        std::string decoded;      // "/" and the segments, each after a slash
        std::string exactTarget;  // empty when the path needs parsing to match
        RequestHandler handler;
    };
    std::vector<Entry> routes_;
};

/// The clean form of a valid percent-encoded absolute path: no empty
/// segments but a trailing one, no "." or ".." segments (also when they are
/// percent-encoded), ".." resolved against the segment before it. A path
/// that ended in a slash still does. Returns an empty string when `path` is
/// already clean or is not a valid path.
std::string CleanPath(std::string_view path);

}  // namespace platform
