// Path cleaning and routing on arbitrary request-targets: a cleaned path is
// clean, valid and stable, and no redirect can leave the site or split a
// header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace {

platform::Task<void> noop(platform::ResponseWriter&, platform::Request&) { co_return; }

const platform::ServeMux& mux() {
    // Built on the first call and kept for later inputs, so the routes are registered once per
    // process.
    static const platform::ServeMux instance = [] {
        platform::ServeMux m;
        m.Handle("/Hello", noop);
        m.Handle("/metrics", noop);
        m.Handle("/a/b/", noop);
        return m;
    }();
    return instance;
}

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
    // "%.*s" takes its length as an int and needs no terminating zero, which a string_view does
    // not promise. Printing stops at a NUL byte, so an input that holds one is shown only up to
    // there.
    std::fprintf(stderr, "%s\n  input:  \"%.*s\"\n  output: \"%.*s\"\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()),
                 output.data());
    std::abort();
}

// Judges a location by its bytes: one leading slash, then printable ASCII without spaces. "/a/b"
// passes. "//host/a" fails because a client reads it as a path on another host, and a CR or LF
// fails because it would end the header field.
bool safeLocation(std::string_view location) {
    if (location.empty() || location.front() != '/' || location.starts_with("//")) return false;
    for (char c : location) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f) return false;
    }
    return true;
}

void checkCleanPath(std::string_view input) {
    const std::string cleaned = platform::CleanPath(input);
    // An empty result leaves nothing to examine. The stability check below relies on the same
    // convention: cleaning a path that is already clean must return empty.
    if (cleaned.empty()) return;
    if (!safeLocation(cleaned)) fail("cleaned path is not a safe absolute path", input, cleaned);
    if (!platform::CleanPath(cleaned).empty()) fail("cleaned path is not clean", input, cleaned);
    const platform::Route again = mux().Match(cleaned);
    if (again.kind == platform::Route::Kind::BadRequest)
        fail("cleaned path is invalid", input, cleaned);
    if (again.kind == platform::Route::Kind::Redirect)
        fail("cleaned path redirects", input, cleaned);
    // A trailing slash survives cleaning.
    if ((input.size() > 1 && input.back() == '/') != (cleaned.back() == '/') && cleaned != "/") {
        // The root is exempt because it ends in a slash whatever the input ended in. Otherwise
        // both must agree, as "/a//" and "/a/" do.
        fail("trailing slash not kept", input, cleaned);
    }
}

void checkMatch(std::string_view input) {
    const platform::Route route = mux().Match(input);
    switch (route.kind) {
        case platform::Route::Kind::Redirect: {
            if (!safeLocation(route.location)) fail("unsafe redirect", input, route.location);
            // Follows the redirect one step. The target must be a handler or a not-found route, so
            // a client is not sent on a second time.
            const platform::Route next = mux().Match(route.location);
            if (next.kind == platform::Route::Kind::Redirect ||
                next.kind == platform::Route::Kind::BadRequest) {
                fail("redirect target does not settle", input, route.location);
            }
            break;
        }
        case platform::Route::Kind::Handler:
            if (route.handler == nullptr) fail("handler route without handler", input, "");
            [[fallthrough]];
        case platform::Route::Kind::NotFound:
            // A routed origin-form path is already clean.
            if (input.starts_with('/') && input.find('?') == std::string_view::npos &&
                !platform::CleanPath(input).empty()) {
                fail("routed path is not clean", input, platform::CleanPath(input));
            }
            break;
        case platform::Route::Kind::BadRequest:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkCleanPath(input);
    checkMatch(input);
    return 0;
}
