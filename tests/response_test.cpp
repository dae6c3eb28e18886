// The response: header fields and their case, and the framing of the status
// line, fields, Date and Content-Length.
#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace {
using platform::Response;
using platform::ResponseBuffers;

// Setting a key again, in whatever case, replaces the value where it stands: X-Tag stays first
// although it was set again after Content-Type. A key with a space in it is no field name and
// keeps its spelling.
TEST(HeaderMap, KeysAreCanonicalAndSetReplacesTheValue) {
    platform::HeaderMap header;
    header.Set("x-tag", "a");
    header.Set("content-type", "text/plain");
    header.Set("X-TAG", "c");
    header.Set("x-content-type-options", "nosniff");
    header.Set("bad key", "kept as given");
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : header) fields.emplace_back(f.key, f.value);
    // Comparing the whole list checks the order as well, which is the order of the first Set for
    // each key.
    EXPECT_EQ(fields, (decltype(fields){{"X-Tag", "c"},
                                        {"Content-Type", "text/plain"},
                                        {"X-Content-Type-Options", "nosniff"},
                                        {"bad key", "kept as given"}}));
    EXPECT_EQ(header.Get("CONTENT-TYPE"), "text/plain");
    // A missing key reads as an empty value, so Get alone cannot tell it from a field set to
    // nothing.
    EXPECT_EQ(header.Get("Missing"), "");
}

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
    struct Row {
        std::string_view a, b;
        bool equal;
    };
    // The pair of two-byte strings is an accented letter in UTF-8, small and capital. Their last
    // bytes, 0xa9 and 0x89, differ by 0x20 just as ASCII letters do, so a comparison that merely
    // ignored that bit would wrongly match them.
    const Row rows[] = {
        {"Content-Length", "content-LENGTH", true},
        {"close", "Close", true},
        {"", "", true},
        {"close", "closed", false},
        {"a-b", "a_b", false},
        {"\xc3\xa9", "\xc3\x89", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::EqualFold(row.a, row.b), row.equal) << row.a << " vs " << row.b;
    }
}

// Frame() has to come before Head() is read, since it settles the version, the date and the
// Connection field. The date is a constant, so tests can compare every byte.
std::string frame(Response& response, int version, bool keepAlive) {
    response.Frame(version, keepAlive, "Tue, 15 Dec 2026 04:45:26 GMT");
    return std::string(response.Head()) + std::string(response.Body());
}

// The handler's own fields come first, in front of Date and Content-Length.
TEST(Response, FramesStatusHeadersDateAndLength) {
    ResponseBuffers buffers;
    Response response(buffers, false);
    response.Header().Set("Content-Type", "application/json");
    response.WriteHeader(500);
    response.WriteHeader(200);  // only the first call counts
    response.Write("{}");
    EXPECT_EQ(frame(response, 11, true),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
              "Date: Tue, 15 Dec 2026 04:45:26 GMT\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(Response, ConnectionFieldFollowsVersionAndKeepAlive) {
    struct Row {
        int version;
        bool keepAlive;
        const char* connection;  // empty: no field
    };
    // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 closes it, so the field
    // is sent only where the answer departs from its version's default.
    const Row rows[] = {
        {11, true, ""}, {11, false, "close"}, {10, true, "keep-alive"}, {10, false, ""}};
    for (const Row& row : rows) {
        ResponseBuffers buffers;
        Response response(buffers, false);
        const std::string text = frame(response, row.version, row.keepAlive);
        const std::string expected =
            *row.connection ? std::string("Connection: ") + row.connection + "\r\n" : "";
        EXPECT_EQ(text,
                  "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 04:45:26 GMT\r\n"
                  "Content-Length: 0\r\n" +
                      expected + "\r\n")
            << row.version << " " << row.keepAlive;
    }
}

// AsksToClose() must go by the fields that are sent: the late Connection field does not reach the
// peer, so it must not close the connection either.
TEST(Response, HeaderChangesAfterTheStatusIsFixedAreNotSent) {
    ResponseBuffers buffers;
    Response response(buffers, false);
    response.Header().Set("X-Before", "1");
    response.Write("x");  // fixes status 200 and the header
    response.Header().Set("X-After", "1");
    response.Header().Set("Connection", "close");
    EXPECT_FALSE(response.AsksToClose());
    EXPECT_EQ(frame(response, 11, true),
              "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: Tue, 15 Dec 2026 04:45:26 GMT\r\n"
              "Content-Length: 1\r\n\r\nx");
}

TEST(Response, ReusedBuffersFrameOnlyTheCurrentResponsesFields) {
    // One set of buffers serves request after request, as on a connection.
    struct Row {
        const char* name;  // empty: the handler sets no field
        const char* value;
        bool writes;         // false: the handler writes nothing at all
        const char* fields;  // the field lines expected before Date
        bool asksToClose;
    };
    // The order carries the test: a field, then none, then the same field again, then a new value,
    // so anything left over from the row before would show. The Connection row is framed as kept
    // alive, and the handler's close still stands, as a single line.
    const Row rows[] = {
        {"X-A", "1", true, "X-A: 1\r\n", false},
        {"", "", true, "", false},
        {"X-A", "1", true, "X-A: 1\r\n", false},
        {"X-A", "2", true, "X-A: 2\r\n", false},
        {"Connection", "close", false, "Connection: close\r\n", true},
        {"", "", false, "", false},
    };
    ResponseBuffers buffers;
    for (const Row& row : rows) {
        // Each request gets a new Response on the old buffers, and it must start with no fields,
        // no body and status 200.
        Response response(buffers, false);
        if (*row.name) response.Header().Set(row.name, row.value);
        if (row.writes) response.Write("x");
        EXPECT_EQ(response.AsksToClose(), row.asksToClose) << row.name << row.value;
        EXPECT_EQ(frame(response, 11, true),
                  std::string("HTTP/1.1 200 OK\r\n") + row.fields +
                      "Date: Tue, 15 Dec 2026 04:45:26 GMT\r\nContent-Length: " +
                      (row.writes ? "1\r\n\r\nx" : "0\r\n\r\n"))
            << row.name << row.value;
    }
}

TEST(Response, AHeadKeptFromTheResponseBeforeIsSentOnlyWhereEveryByteIsTheSame) {
    // Buffers reused response after response keep the head framed last and
    // send it again when nothing in it would change; each row must frame
    // the bytes that fresh buffers frame for the same response.
    struct Row {
        int status;
        const char* tag;  // an X-Tag field; empty for none
        std::string body;
        int version;
        bool keepAlive;
        bool head;             // a HEAD request
        const char* date;
        const char* location;  // a redirect's; empty for none
        const char* why;
    };
    // The two dates differ in their last digit only, so a stale head would have the right length
    // and just one wrong byte.
    const char* const second1 = "Tue, 15 Dec 2026 04:45:26 GMT";
    const char* const second2 = "Tue, 15 Dec 2026 04:45:27 GMT";
    const std::string metrics = "vantrel_requests_total 1\n";
    // One byte more than kOnePieceBody, the smallest body that is past that bound. The other large
    // body has the same length, so its head is the same and only the body's bytes can tell them
    // apart.
    const std::string large(platform::kOnePieceBody + 1, 'x');
    const std::string largeOther = "y" + large.substr(1);
    // Each row is answered on what the row above left behind, so moving or inserting a row changes
    // what is tested. The 301 without a location follows two redirects to show that a kept
    // Location does not come back.
    const Row rows[] = {
        {200, "a", metrics, 11, true, false, second1, "", "the first"},
        {200, "a", metrics, 11, true, false, second1, "", "the same again"},
        {200, "a", "vantrel_requests_total 2\n", 11, true, false, second1, "", "one byte of the body"},
        {200, "a", "vantrel_requests_total 2\n", 11, true, false, second2, "", "the next second"},
        {200, "a", "vantrel_requests_total 2\n", 11, false, false, second2, "", "a closing answer"},
        {200, "a", "vantrel_requests_total 2\n", 10, true, false, second2, "", "HTTP/1.0 kept alive"},
        {200, "a", "vantrel_requests_total 2\n", 11, true, true, second2, "", "HEAD: no body"},
        {200, "a", "vantrel_requests_total 2\n", 11, true, false, second2, "", "after a HEAD"},
        {200, "b", "vantrel_requests_total 2\n", 11, true, false, second2, "", "a field's value"},
        {200, "", "vantrel_requests_total 2\n", 11, true, false, second2, "", "no field"},
        {500, "", "vantrel_requests_total 2\n", 11, true, false, second2, "", "the status"},
        {301, "", "", 11, true, false, second2, "/a", "a redirect"},
        {301, "", "", 11, true, false, second2, "/b", "another redirect"},
        {301, "", "", 11, true, false, second2, "", "the status a redirect had"},
        {200, "", large, 11, true, false, second2, "", "a body sent apart"},
        {200, "", large, 11, true, false, second2, "", "the same body apart"},
        {200, "", largeOther, 11, true, false, second2, "", "apart, other bytes"},
    };
    // The bar between head and body makes the split part of the comparison: reused buffers must
    // also divide the bytes as fresh ones do.
    const auto respond = [](ResponseBuffers& buffers, const Row& row) {
        Response response(buffers, row.head);
        if (*row.tag) response.Header().Set("X-Tag", row.tag);
        if (*row.location) {
            response.Redirect(row.status, row.location);
        } else {
            response.WriteHeader(row.status);
        }
        response.Write(row.body);
        response.Frame(row.version, row.keepAlive, row.date);
        return std::string(response.Head()) + "|" + std::string(response.Body());
    };
    ResponseBuffers reused;
    for (const Row& row : rows) {
        // Fresh buffers have no earlier head to send again, so their answer is the reference.
        ResponseBuffers fresh;
        EXPECT_EQ(respond(reused, row), respond(fresh, row)) << row.why;
    }
}

TEST(Response, RedirectFramesItsLocationAsAHandlersFieldWouldBe) {
    // One set of buffers serves every row in turn, as on a connection: a
    // redirect after other answers, and other answers after a redirect.
    struct Row {
        const char* location;  // empty: a handler answers with X-A instead
        int version;
        bool keepAlive;
        bool head;
    };
    const Row rows[] = {
        {"/Hello?x=1", 11, true, false},  {"/a/", 11, false, false}, {"", 11, true, false},
        {"/Hello", 10, true, false},      {"/Hello", 10, false, true}, {"", 10, true, true},
        {"/%48ello", 11, true, false},
    };
    ResponseBuffers redirects;
    for (const Row& row : rows) {
        // Only the redirecting side keeps its buffers from row to row; the expected answer is
        // built anew each time and cannot share a leftover with it.
        ResponseBuffers byHandler;
        Response expected(byHandler, row.head);
        Response response(redirects, row.head);
        if (*row.location) {
            // Location goes in before WriteHeader(), because fields set after the status is
            // settled are not sent.
            expected.Header().Set("Location", row.location);
            expected.WriteHeader(301);
            response.Redirect(301, row.location);
        } else {
            // Both sides get the same plain answer here, so a difference could only come from an
            // earlier redirect in the reused buffers.
            for (Response* r : {&expected, &response}) {
                r->Header().Set("X-A", "1");
                r->Write("body");
            }
        }
        EXPECT_EQ(response.Status(), expected.Status()) << row.location;
        EXPECT_EQ(frame(response, row.version, row.keepAlive),
                  frame(expected, row.version, row.keepAlive))
            << row.location << " HTTP/1." << row.version % 10;
    }
}

TEST(Response, ALongRedirectIsHeldOnceBesideItsHead) {
    // The location is 1,048,577 bytes, large enough that one more copy of it would outweigh the
    // 4096 bytes of slack in the bounds below.
    const std::string location = "/" + std::string(1 << 20, 'a');
    ResponseBuffers buffers;
    Response response(buffers, false);
    response.Redirect(301, location);
    response.Frame(11, true, "Tue, 15 Dec 2026 04:45:26 GMT");
    // The status line with its CRLF takes 32 characters and "Location: " another 10, hence 42.
    EXPECT_EQ(response.Head().substr(0, 42), "HTTP/1.1 301 Moved Permanently\r\nLocation: ");
    // The kept location and the head; the header maps hold none of it.
    EXPECT_LE(buffers.Footprint(), 2 * location.size() + 4096);
    EXPECT_LE(buffers.head.capacity(), location.size() + 4096)
        << "the head is built in one allocation, never grown by doubling";
}

// Write() reports all 5 bytes as taken, so a handler need not know that it answers a HEAD, and the
// length is the one a GET would have had.
TEST(Response, HeadCountsTheBodyButSendsNone) {
    ResponseBuffers buffers;
    Response response(buffers, true);
    EXPECT_EQ(response.Write("hello").count, 5u);
    EXPECT_EQ(
        frame(response, 11, true),
        "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 04:45:26 GMT\r\nContent-Length: 5\r\n\r\n");
}

// The map itself accepts such fields; framing is where they are dealt with. CR and LF each become
// a space, so the note stays on one line. The handler's length of 999 gives way to the real 3, and
// Transfer-Encoding and the name with a space are left out.
TEST(Response, HandlerFieldsCannotInjectOrOverrideFraming) {
    ResponseBuffers buffers;
    Response response(buffers, false);
    response.Header().Set("X-Note", "a\r\nSet-Cookie: stolen");
    response.Header().Set("Content-Length", "999");
    response.Header().Set("Transfer-Encoding", "chunked");
    response.Header().Set("Bad Name", "x");
    response.Write("abc");
    EXPECT_EQ(frame(response, 11, true),
              "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: stolen\r\n"
              "Date: Tue, 15 Dec 2026 04:45:26 GMT\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(Response, StatusesWithoutBodyRefuseWritesAndCarryNoLength) {
    for (int status : {204, 304}) {
        ResponseBuffers buffers;
        Response response(buffers, false);
        // The status must be set before the write, which would otherwise settle it as 200 and
        // accept the body.
        response.WriteHeader(status);
        EXPECT_TRUE(response.Write("x").error) << status;
        EXPECT_EQ(frame(response, 11, true).find("Content-Length"), std::string::npos) << status;
    }
}

TEST(Response, InvalidStatusBecomesServerError) {
    // A status line holds three digits: 99 and 1000 lie just outside that range on either side.
    for (int status : {0, 99, 1000, -1}) {
        ResponseBuffers buffers;
        Response response(buffers, false);
        response.WriteHeader(status);
        EXPECT_EQ(response.Status(), 500) << status;
    }
}

}  // namespace
