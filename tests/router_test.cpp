// Routing by exact decoded path, the redirect of unclean paths, and the
// targets refused.
#include "platform/http/router.h"

#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace {
using platform::Route;

platform::RequestHandler noop() {
    return [](platform::ResponseWriter&, platform::Request&) -> platform::Task<void> { co_return; };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        mux.Handle("/Hello", noop());
        mux.Handle("/metrics", noop());
    }
    const platform::RequestHandler* hello() const { return mux.Match("/Hello").handler; }
    const platform::RequestHandler* metrics() const { return mux.Match("/metrics").handler; }
    platform::ServeMux mux;
};

TEST_F(RouterTest, MatchesExactDecodedPathsAndIgnoresTheQuery) {
    ASSERT_NE(hello(), nullptr);
    ASSERT_NE(metrics(), nullptr);
    ASSERT_NE(hello(), metrics());
    struct Row {
        const char* target;
        const platform::RequestHandler* handler;  // null: not found
    };
    const Row rows[] = {
        {"/Hello", hello()},
        {"/Hello?x=1", hello()},
        {"/Hello?", hello()},
        {"/%48ello", hello()},
        {"/%48%65llo", hello()},
        {"http://example.com/Hello", hello()},
        {"HTTP://example.com/Hello?x", hello()},
        {"/metrics", metrics()},
        {"/hello", nullptr},
        {"/HELLO", nullptr},
        {"/Hello/", nullptr},
        {"/metrics/", nullptr},
        {"/", nullptr},
        {"/Hell", nullptr},
        {"/Hello/x", nullptr},
        {"/Hel%2Flo", nullptr},  // an encoded slash stays inside its segment
        {"/a/.x/..y/%41", nullptr},  // segments that only begin like dot segments
        {"http://example.com", nullptr},
    };
    for (const Row& row : rows) {
        const Route route = mux.Match(row.target);
        if (row.handler == nullptr) {
            EXPECT_EQ(route.kind, Route::Kind::NotFound) << row.target;
        } else {
            EXPECT_EQ(route.kind, Route::Kind::Handler) << row.target;
            EXPECT_EQ(route.handler, row.handler) << row.target;
        }
    }
}

TEST_F(RouterTest, RedirectsUncleanPathsToTheirCleanForm) {
    struct Row {
        const char* target;
        const char* location;
    };
    const Row rows[] = {
        {"//Hello?x=1", "/Hello?x=1"},
        {"//Hello", "/Hello"},
        {"/a/../Hello", "/Hello"},
        {"/./Hello", "/Hello"},
        {"/%2e%2E/Hello", "/Hello"},  // dot segments count after decoding
        {"/Hello/./", "/Hello/"},     // the trailing slash stays
        {"/x//y/", "/x/y/"},
        {"/a/.", "/a"},
        {"/..", "/"},
        {"///", "/"},
        {"/..//evil.example/x", "/evil.example/x"},  // never a "//" network path
        {"//evil.example/%0d%0aSet-Cookie:x", "/evil.example/%0d%0aSet-Cookie:x"},
        {"//Hello?a=%0D%0A&b", "/Hello?a=%0D%0A&b"},
        {"//Hello?", "/Hello"},
        {"http://example.com//Hello?q", "/Hello?q"},
        // Cleaning that begins after a clean prefix, and reaches back into it.
        {"/a/b/../../Hello", "/Hello"},
        {"/a/b//c?q", "/a/b/c?q"},
        {"/a/b/%2e", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/.x/../Hello", "/a/Hello"},
        {"/a/%41/./b/", "/a/%41/b/"},
        {"/a/..b/../../..", "/"},
    };
    for (const Row& row : rows) {
        const Route route = mux.Match(row.target);
        EXPECT_EQ(route.kind, Route::Kind::Redirect) << row.target;
        EXPECT_EQ(route.location, row.location) << row.target;
        EXPECT_EQ(route.location.find_first_of("\r\n"), std::string::npos) << row.target;
    }
}

TEST_F(RouterTest, RefusesTargetsThatAreNotHttpPaths) {
    // An absolute-form target must name a host: the path of one that does
    // not is no origin-form path to route.
    for (const char* target :
         {"/%zz", "/a%", "example.com:443", "ftp://example.com/Hello", "Hello", "/a b", "/\x80",
          "http:xHello", "http:Xmetrics", "http:/Hello", "http:///Hello", "https:///metrics",
          "http://@/Hello", "http://u@example.com/Hello", "http:", "*x", ""}) {
        EXPECT_EQ(mux.Match(target).kind, Route::Kind::BadRequest) << target;
    }
}

TEST_F(RouterTest, OriginFormIsRefusedExactlyWhereBoostUrlRefusesIt) {
    // The router checks an origin-form target in one pass of its own; it
    // must accept and refuse what Boost.URL's origin-form rule does.
    std::vector<std::string> targets = {
        "/", "//", "/?", "/a?", "/a?b?c", "/a?/?", "/a?&=;", "/:@!$&'()*+,;=", "/~-._",
        "/%41", "/a%2F", "/a%2f?%7e", "/a%", "/a%2", "/a%2g", "/a%g2", "/a?%", "/a?%zz",
        "/a?b#c", "/a#", "/[", "/a]", "/a?[", "/a?]", "/a b", "/a?b c", "/a\"", "/a{", "/a|",
        "/a\\", "/a^", "/a`", "/a<", "/a?>", "/a\t", "/a\x7f", "/a\x80", "/a?\xff",
        std::string("/a\0b", 4), std::string("/a?\0", 4)};
    // Every byte after "/a" and after "/a?": each one's class decides.
    for (int c = 0; c < 256; ++c) {
        targets.push_back(std::string("/a") + static_cast<char>(c));
        targets.push_back(std::string("/a?") + static_cast<char>(c));
    }
    for (const std::string& target : targets) {
        const bool valid = boost::urls::parse_origin_form(target).has_value();
        EXPECT_EQ(mux.Match(target).kind == Route::Kind::BadRequest, !valid)
            << "\"" << target << "\" (byte " << static_cast<int>(static_cast<unsigned char>(target.back()))
            << ")";
    }
}

TEST_F(RouterTest, AbsoluteFormNeedsAnHttpHostAndAPathThatFollowsIt) {
    struct Row {
        const char* target;
        Route::Kind kind;
        const char* why;
    };
    const Row rows[] = {
        {"http://example.com:x/Hello", Route::Kind::BadRequest,
         "a port is digits; \"x/Hello\" is no path after an authority"},
        {"http://[::1]x/Hello", Route::Kind::BadRequest,
         "nothing may follow an IP literal but a port"},
        {"http://example.com:/Hello", Route::Kind::Handler, "the port may be empty"},
        {"HTTPS://[::1]:8085/Hello", Route::Kind::Handler,
         "scheme without regard to case, IP literal"},
        {"http://ex%41mple.com/Hello", Route::Kind::Handler, "a host may hold escapes"},
        {"http://example.com?x", Route::Kind::NotFound, "an empty path and a query"},
        {"ws://example.com/Hello", Route::Kind::BadRequest, "only http and https"},
        {"http://example.com/Hello#f", Route::Kind::BadRequest, "no fragment in a request"},
        {"/Hello?a#b", Route::Kind::BadRequest, "no fragment in a request"},
        {"http://example.com/Hel[lo", Route::Kind::BadRequest, "'[' only in an IP literal"},
        {"http://h//", Route::Kind::Redirect, "the path after the host is cleaned too"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(mux.Match(row.target).kind, row.kind) << row.target << ": " << row.why;
    }
}

TEST(RouterMatch, ComparesDecodedPathsWholeWhateverTheirLength) {
    // Routes whose decoded length a target's escapes can reach or miss: a
    // route is compared only with a path of its decoded length, so each
    // row's escapes and length decide.
    platform::ServeMux mux;
    mux.Handle("/", noop());
    mux.Handle("/Hello", noop());
    mux.Handle("/a/b", noop());
    mux.Handle("/50%", noop());  // a literal '%': matched by its escape
    const platform::RequestHandler* root = mux.Match("/").handler;
    const platform::RequestHandler* hello = mux.Match("/Hello").handler;
    const platform::RequestHandler* ab = mux.Match("/a/b").handler;
    const platform::RequestHandler* percent = mux.Match("/50%25").handler;
    ASSERT_NE(root, nullptr);
    ASSERT_NE(hello, nullptr);
    ASSERT_NE(ab, nullptr);
    ASSERT_NE(percent, nullptr);
    const std::string mib(1 << 20, 'a');
    struct Row {
        std::string target;
        const platform::RequestHandler* handler;  // null: not found
    };
    const Row rows[] = {
        {"/%48%65%6c%6c%6f", hello},  // 16 bytes that decode to the route's 6
        {"/Hell%6F?q", hello},
        {"/%61/b", ab},
        {"/a%2Fb", nullptr},  // the route's length and bytes, but one segment
        {"/%48ello%00", nullptr},
        {"/Hello%20", nullptr},
        {"/50%25", percent},
        {"/50%2525", nullptr},
        {"http://example.com", root},  // an empty path is "/"
        {"http://example.com/%48ello", hello},
        {"/" + mib, nullptr},
        {"/Hello" + mib, nullptr},
        {"/a/" + mib, nullptr},
        {"/%61/" + mib, nullptr},
        {"/Hello?" + mib, hello},
    };
    for (const Row& row : rows) {
        const Route route = mux.Match(row.target);
        const std::string shown = row.target.substr(0, 40);
        if (row.handler == nullptr) {
            EXPECT_NE(route.kind, Route::Kind::Handler) << shown;
        } else {
            EXPECT_EQ(route.kind, Route::Kind::Handler) << shown;
            EXPECT_EQ(route.handler, row.handler) << shown;
        }
    }
}

TEST(CleanPath, CleanPathsAreLeftAloneAndCleaningIsStable) {
    for (const char* clean : {"/", "/Hello", "/a/b/", "/%2e%2ex", "/a%2Fb"}) {
        EXPECT_EQ(platform::CleanPath(clean), "") << clean;
    }
    for (const char* unclean : {"//", "/a/./b", "/../../a//b/", "/%2E/x"}) {
        const std::string once = platform::CleanPath(unclean);
        ASSERT_FALSE(once.empty()) << unclean;
        EXPECT_EQ(platform::CleanPath(once), "") << unclean << " -> " << once;
    }
}

}  // namespace
