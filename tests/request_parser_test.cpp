// What the request parser accepts, waits for and refuses: the Host grammar,
// then whole requests fed as reads would bring them.
#include "platform/http/request_parser.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The verdict covers the value from its first byte to its last: "[::1]" passes, but "[::1]x" fails
// for the one byte after the bracket that begins no port.
TEST(IsHostValue, AcceptsAUriHostWithAnOptionalPortAndNothingElse) {
    struct Row {
        std::string_view value;
        bool valid;
    };
    // Outside brackets a colon can only start the port, so "a:b" fails for a port that is no
    // number and "a:80:80" for its second colon, while "example.com:" passes with no digits at
    // all. A percent sign needs two hex digits after it: "%41%62c" has them, "%4" is one short and
    // "%zz" has none.
    const Row rows[] = {
        {"", true},  // allowed where the target names no host
        {"localhost", true},
        {"127.0.0.1:8085", true},
        {"example.com:", true},  // port = *DIGIT
        {"a-b.c_d~e!$&'()*+,;=", true},
        {"%41%62c", true},
        {"[::1]", true},
        {"[::1]:8085", true},
        {"[v1.x]", true},
        {"a b", false},
        {"u@a", false},
        {"a:b", false},
        {"a:80:80", false},
        {"a/b", false},
        {"a?b", false},
        {"a#b", false},
        {"%4", false},
        {"%zz", false},
        {"a\x7f", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[u@::1]", false},
        {"[g::1]", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::IsHostValue(row.value), row.valid) << '"' << row.value << '"';
    }
}

}  // namespace

namespace {

using Fed = platform::RequestParser::Fed;

// The final verdict on one input. The status stays 0 when the request is done, and the table
// expects 0 for a waiting one too, so only a refusal carries a code.
struct Parsed {
    Fed::Outcome outcome;
    int status = 0;
};

// Hands `input` to a fresh parser `step` bytes at a time, as reads would
// bring it, keeping what each Feed() leaves unread; the header first, then
// the body.
Parsed parseInSteps(const std::string& input, std::size_t step, std::uint32_t limit) {
    // One MiB is far above the longest input, which stays under 5 KiB, so the rows turn on the
    // grammar and the limits rather than on the budget.
    platform::MemoryBudget budget(1 << 20);
    platform::BudgetShare copies(budget);
    std::string method, target;
    platform::RequestParser parser(limit, method, target, copies);
    std::string unread;
    Fed fed{Fed::NeedsMore};
    // The loop outlives the input while the last answer was Done, because a finished header may
    // leave body bytes in `unread` that still have to be judged. The step must not be zero, or
    // `at` would never advance.
    for (std::size_t at = 0; at < input.size() || fed.outcome == Fed::Done;) {
        // New bytes are held back only after a Done that did not finish the header; what is left
        // in `unread` is then fed again by itself first.
        if (fed.outcome != Fed::Done || parser.is_header_done()) {
            // The last read is cut to what remains: 10 bytes at a step of 7 come as 7 and 3. Once
            // the input is used up n is 0, and append() accepts a start equal to the size.
            const std::size_t n = std::min(step, input.size() - at);
            unread.append(input, at, n);
            at += n;
        }
        fed = parser.Feed({unread.data(), unread.size()});
        // Only the bytes the parser reports as used go, so the next call starts at the first byte
        // it has not taken and sees it together with whatever the next read adds.
        unread.erase(0, fed.used);
        // A refusal is final: the rest of the input is never fed, so later bytes cannot change the
        // status.
        if (fed.outcome == Fed::Refuse) return {Fed::Refuse, fed.status};
        // Done alone may mean just the header; is_done() tells the end of the whole request from
        // it.
        if (fed.outcome == Fed::Done && parser.is_done()) return {Fed::Done};
        // With no read left to come, the body is judged from what is already here. For a length of
        // 5 and only "hel" in hand, this call turns the header's Done into NeedsMore, which is the
        // answer the row expects. If it says Done instead, the loop goes round once more with
        // nothing to add and is_done() decides.
        if (fed.outcome == Fed::Done && at == input.size()) {
            fed = parser.Feed({unread.data(), unread.size()});
            unread.erase(0, fed.used);
            if (fed.outcome != Fed::Done) break;
        }
    }
    // Reached when the input ran out before the request ended, or when the extra call above
    // refused it.
    return {fed.outcome, fed.status};
}

// How the bytes are split between reads must not show in the result: every input runs at four step
// sizes and has to give the same outcome and status at each.
TEST(RequestParser, FeedJudgesEachRequestAsAWholeAndSplitAtEveryStep) {
    const std::string host = "Host: a\r\n";
    // This line is 816 bytes long, so at 70 bytes a read it takes twelve reads to arrive, yet it
    // stays below the header limit.
    const std::string longLine = "GET /" + std::string(800, 'a') + " HTTP/1.1\r\n";
    struct Row {
        std::string input;
        Fed::Outcome outcome;
        int status;
        const char* why;
    };
    // The limit is 1076 bytes, and the sizes here are chosen around it. The 600 empty lines make
    // 1200 bytes and the field of 1100 b's a header of 1132, so both get 431 even without the
    // added field. The folded line of 900 b's makes a header of only 936, so its 400 comes from
    // the fold. A row added for 431 must pass 1076 on its own.
    const Row rows[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", Fed::Done, 0, "the plainest request"},
        {"\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", Fed::Done, 0,
         "empty lines before the request line are skipped"},
        {"\r\n" + std::string("\r\n") + "\r", Fed::NeedsMore, 0, "a lone CR may begin one more empty line"},
        {std::string(600, '\r') + std::string(600, '\n'), Fed::Refuse, 400, "CRs alone are no empty lines"},
        {[] { std::string s; for (int i = 0; i < 600; ++i) s += "\r\n"; return s; }(), Fed::Refuse, 431,
         "empty lines count against the header's limit"},
        {"GET / HTTP/1.2\r\n" + host + "\r\n", Fed::Done, 0, "a higher minor version is read as 1.1"},
        {"GET / HTTP/2.0\r\n" + host + "\r\n", Fed::Refuse, 400, "another major version is refused"},
        {longLine + host + "\r\n", Fed::Done, 0, "a long request line over many reads is parsed once"},
        {"GET / HTTP/1.1\r\n" + host, Fed::NeedsMore, 0, "a header without its end waits"},
        {"GET / HTTP/1.1\r\n" + host + "X: b\r\n c\r\n\r\n", Fed::Refuse, 400,
         "a folded field line is refused"},
        {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(900, 'b') + "\r\n\tc\r\n\r\n", Fed::Refuse,
         400, "a folded line too long to join is refused as folded, not as too large"},
        {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(1100, 'b') + "\r\n\r\n", Fed::Refuse, 431,
         "a header over the limit"},
        {"GET / HTTP/1.1\r\n\r\n", Fed::Refuse, 400, "HTTP/1.1 needs its Host"},
        {"GET / HTTP/1.0\r\n\r\n", Fed::Done, 0, "HTTP/1.0 does not"},
        {"GET / HTTP/1.1\r\n" + host + host + "\r\n", Fed::Refuse, 400, "one Host only"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Fed::Refuse, 400, "Host holds a uri-host"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 1,1\r\n\r\nx", Fed::Refuse, 400,
         "a listed length"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", Fed::Refuse,
         400, "a repeated length"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", Fed::Done, 0,
         "a body by its length"},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhel", Fed::NeedsMore, 0,
         "a body short of its length waits"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Fed::Done, 0, "a chunked body"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", Fed::Done,
         0, "a trailer section ends a chunked body"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r", Fed::NeedsMore, 0,
         "fewer bytes than the shortest end wait for more"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", Fed::Refuse, 501,
         "a coding before chunked that the platform cannot undo"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", Fed::Refuse, 400,
         "chunked must come last"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Fed::Refuse, 400, "chunked only once, across fields"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked;q=1\r\n\r\n", Fed::Refuse, 400,
         "chunked takes no parameters"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", Fed::Done, 0,
         "empty list elements are allowed"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chu nked\r\n\r\n", Fed::Refuse, 400,
         "a coding is a token"},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Fed::Refuse, 400,
         "HTTP/1.0 knows no chunked framing"},
        {"POST / HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\n5;a=b;c;d=\"q \\\" x\"\r\nhello\r\n0\r\n\r\n",
         Fed::Done, 0, "chunk extensions: a token, none, a quoted string"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5;=b\r\nhello\r\n0\r\n\r\n",
         Fed::Refuse, 400, "an extension needs its name"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5;a=\"b\r\nhello\r\n0\r\n\r\n",
         Fed::Refuse, 400, "an unclosed quote does not read on past the line"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5;a=" + std::string(4200, 'b') +
             "\r\nhello\r\n0\r\n\r\n",
         Fed::Refuse, 400, "a chunk line over its limit"},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", Fed::Refuse, 400,
         "a chunk size is hexadecimal"},
    };
    // Each row also with a field that nothing reads after its request line,
    // which the parser drops unread when the header arrives whole: the
    // outcome is the same.
    const std::string unread = "User-Agent: Prometheus/2.42.0+ds with room to drop\r\n";
    for (const Row& row : rows) {
        std::vector<std::string> inputs{row.input};
        // Searching for the protocol name first skips any empty lines ahead of the request line,
        // so the CRLF found from there is the one that ends the request line. Inputs made of line
        // ends alone have no such place and run only as they are.
        const std::size_t line = row.input.find(" HTTP/");
        if (line != std::string::npos) {
            std::string padded = row.input;
            inputs.push_back(padded.insert(padded.find("\r\n", line) + 2, unread));
        }
        for (const std::string& input : inputs) {
            // The 27 bytes of the plainest request come in 1, 27, 4 and 1 reads; padded to 79
            // bytes, in 1, 79, 12 and 2. One byte at a time puts a break between every CR and its
            // LF.
            for (std::size_t step : {input.size(), std::size_t{1}, std::size_t{7}, std::size_t{70}}) {
                // The limit is raised by the 52 bytes of the added field, so a padded header that
                // arrives in pieces, with the field still in it, is not refused for the padding.
                const Parsed parsed = parseInSteps(input, step, 1024 + unread.size());
                const std::string how = std::to_string(step) + " bytes a read" +
                                        (input.size() == row.input.size() ? "" : ", padded");
                EXPECT_EQ(parsed.outcome, row.outcome) << row.why << ", " << how;
                EXPECT_EQ(parsed.status, row.status) << row.why << ", " << how;
            }
        }
    }
}

// The field lines dropped before the underlying parser sees them: only
// whole lines of the plainest form that nothing reads; anything else, and
// all after it, stays for the underlying parser to judge.
TEST(DropUnreadFields, DropsOnlyPlainFieldsThatNothingReadsAndStopsAtAnythingElse) {
    const std::string line = "GET / HTTP/1.1\r\n";
    struct Row {
        std::string header;
        std::string kept;  // what is left of it, from the first byte that stays
        const char* why;
        bool incomplete = false;  // the header goes on beyond what has come
    };
    // Dropping closes the gap from the front: what is kept moves towards the end of the buffer and
    // the bytes after the header stay put. In the first row 15 bytes of User-Agent and 13 of
    // Accept go, so the request line starts at byte 28.
    const Row rows[] = {
        {line + "Host: a\r\nUser-Agent: x\r\nAccept: */*\r\n\r\nbody", line + "Host: a\r\n\r\nbody",
         "fields nothing reads go; Host and the body stay"},
        {line + "Accept: a\r\nContent-Length: 4\r\nX: b\r\nCONNECTION: close\r\n\r\n",
         line + "Content-Length: 4\r\nCONNECTION: close\r\n\r\n", "framing fields stay, in any case"},
        {line + "Expect: 100-continue\r\nUpgrade: h2c\r\nTransfer-Encoding: chunked\r\n"
                "Proxy-Connection: close\r\n\r\n",
         line + "Expect: 100-continue\r\nUpgrade: h2c\r\nTransfer-Encoding: chunked\r\n"
                "Proxy-Connection: close\r\n\r\n",
         "nothing to drop"},
        {line + "X: \xff obs-text\t\r\nHost: a\r\n\r\n", line + "Host: a\r\n\r\n",
         "obs-text and tabs are plain"},
        {line + "X: a\x01b\r\nY: c\r\n\r\n", line + "X: a\x01b\r\nY: c\r\n\r\n",
         "a control byte stays for the parser to refuse, and all after it"},
        {line + "X: a\x7f\r\n\r\n", line + "X: a\x7f\r\n\r\n", "DEL is a control"},
        {line + "X: a\nY: b\r\n\r\n", line + "X: a\nY: b\r\n\r\n", "a bare LF stays"},
        {line + "X: a\r\n b\r\n\r\n", line + "X: a\r\n b\r\n\r\n", "a folded line stays"},
        {line + "A: 1\r\nX: a\r\n\tb\r\n\r\n", line + "X: a\r\n\tb\r\n\r\n",
         "what comes before a fold may go"},
        {line + "X y: a\r\n\r\n", line + "X y: a\r\n\r\n", "a name that is no token stays"},
        {line + ": a\r\n\r\n", line + ": a\r\n\r\n", "an empty name stays"},
        {line + "X: a\r\nY: b", line + "X: a\r\nY: b",
         "a header not yet whole is left as it is, until its end has come", true},
        {line + "X: a\r\n", line + "X: a\r\n", "the byte after a line end is yet to come", true},
        {line + "X: a\r", line + "X: a\r", "the LF is yet to come", true},
        {line + "X: a\r\nY: b\x01", line + "Y: b\x01",
         "a control byte in a line still arriving is for the parser to judge now"},
        {line + "X: a\r\n ", line + "X: a\r\n ", "a fold may be beginning", false},
        {"GET / HTTP/1.1", "GET / HTTP/1.1", "a request line not yet whole", true},
    };
    for (const Row& row : rows) {
        // The function rewrites the bytes it is given, so it works on a copy and the row keeps its
        // input.
        std::string header = row.header;
        const platform::DroppedFields dropped =
            platform::DropUnreadFields({header.data(), header.size()}, false);
        // The first `bytes` bytes are now waste, and a caller has to go on from there.
        EXPECT_EQ(header.substr(dropped.bytes), row.kept) << row.why;
        EXPECT_EQ(dropped.headerIncomplete, row.incomplete) << row.why;
    }
    // Past the request line already read, and with a few at most kept.
    std::string fields = "A: 1\r\nHost: a\r\nB: 2\r\n\r\n";
    // With the request line already read, the first line is a field and may go as well: A and B
    // take 6 bytes each, so 12 are dropped and Host moves up against the empty line.
    const std::size_t dropped = platform::DropUnreadFields({fields.data(), fields.size()}, true).bytes;
    EXPECT_EQ(fields.substr(dropped), "Host: a\r\n\r\n");
    std::string many = line;
    // Twenty pairs of a line to keep and a line to drop. Only the first 15 X lines go, 90 bytes in
    // all; the last five stay although nothing reads them, so callers must not count on every such
    // field being gone.
    for (int i = 0; i < 20; ++i) many += "Host: a\r\nX: b\r\n";
    many += "\r\n";
    const std::string before = many;
    const std::size_t droppedOfMany =
        platform::DropUnreadFields({many.data(), many.size()}, false).bytes;
    EXPECT_EQ(droppedOfMany, 15 * std::string("X: b\r\n").size()) << "nothing is dropped past the 16th line kept";
    EXPECT_EQ(many.substr(droppedOfMany).size(), before.size() - droppedOfMany);
}

}  // namespace
