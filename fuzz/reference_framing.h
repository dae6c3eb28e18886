// A small, strict request-framing reference, for tests only, written apart
// from the service's parser: request line, field syntax, Host,
// Content-Length, the Transfer-Encoding list, the chunk grammar and the
// header limit counted from each request's first byte. It splits a byte
// stream into requests the way a strict HTTP/1.1 server must.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

struct Request {
    enum class Verdict {
        Served,          // complete and valid
        Refused,         // invalid, or its header passes the limit
        Unfinished,      // the stream ends inside its header
        UnfinishedBody,  // the stream ends inside its (so far valid) body
        Ambiguous,       // where a conforming server may go either way
    };
    Verdict verdict = Verdict::Served;
    std::string method;
    std::string target;
    std::size_t bodyLength = 0;
    /// Whether the connection ends after it (Connection: close, HTTP/1.0).
    bool closes = false;
    /// Whether the header was valid and the fault lies in the body.
    bool inBody = false;
    /// Why it was refused, for messages.
    std::string reason;
};

/// Frames `stream` into requests, stopping after the first that is not
/// Served or that closes the connection. `headerLimit` bounds each request
/// line and header together, its final empty line included.
std::vector<Request> Frame(std::string_view stream, std::size_t headerLimit);

}  // namespace reference
