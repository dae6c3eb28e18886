// The platform's ResponseWriter: gathers status, headers and body for one
// request, then frames them as an HTTP/1.1 response.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform {

/// Storage a response fills; kept between requests so that a busy
/// connection reuses it instead of allocating.
struct ResponseBuffers {
    HeaderMap header;
    /// The header as it was when the status was last fixed: what is sent.
    /// It outlives the request, with its field lines framed in `sentFields`:
    /// a handler that sends the same fields every time has them framed once.
    /// With this and the head kept below, the speed guard counts 4699
    /// instructions a /metrics request and 5099 a /Hello; framing every
    /// head anew from the handler's map, 5363 and 5561 (12 % and 8 % of a
    /// request); with the fields kept framed and the head framed anew, 5008
    /// and 5362.
    HeaderMap sent;
    std::string sentFields;
    /// False while the two are being rebuilt: one that failed half-way is
    /// rebuilt by the next response.
    bool sentValid = true;
    bool sentHasDate = false;
    bool sentHasConnection = false;
    /// A Location the platform sets itself (a redirect): framed straight
    /// into the head, past the header maps, since it can be as long as the
    /// request-target.
    std::string location;
    std::string body;
    /// The framed head, kept after it was sent: the next response that
    /// frames to the same bytes (same status, fields, length, body, Date
    /// second and Connection field) sends it again as it is. It saves 309
    /// instructions of the 5008 a /metrics request takes without it (6 %),
    /// and 263 of a /Hello's 5362 (5 %), where requests come within the
    /// same second; a scrape every few seconds has a new Date each time.
    std::string head;
    /// What `head` was framed from; not valid while it cannot be sent again.
    struct Framed {
        bool valid = false;
        int status = 0;
        std::size_t contentLength = 0;
        int connection = 0;  // the Connection field the platform added
        bool bodyInHead = false;
        std::size_t bodyAt = 0;  // where the body begins in `head`
        std::array<char, 32> date{};
        std::size_t dateSize = 0;
    } framed;

    void Clear() {
        header.Clear();
        location.clear();
        body.clear();
    }
    /// The bytes its storage holds, the header maps counted as their
    /// framed fields.
    std::size_t Footprint() const;
    /// Frees each buffer that holds more than `bytes`; the framed copy of
    /// the sent header is then rebuilt by the next response.
    void ShrinkTo(std::size_t bytes);
};

class Response final : public ResponseWriter {
public:
    /// A response to a HEAD request counts the body's bytes but keeps none.
    Response(ResponseBuffers& buffers, bool headRequest);

    HeaderMap& Header() override { return buffers_.header; }
    void WriteHeader(int statusCode) override;
    WriteResult Write(std::string_view bytes) override;

    /// Answers `status` with a Location field of `location`, which holds
    /// only URL characters (no CR, LF or NUL), after the handler's fields;
    /// the string is kept, not copied, and copied once into the head.
    void Redirect(int status, std::string location);

    int Status() const { return status_; }
    /// Whether the handler asked for the connection to end after this reply.
    bool AsksToClose() const;

    /// Frames the response: the status line and header fields into
    /// buffers.head (followed there by a short body): the handler's fields (CR and LF in values
    /// turned into spaces, invalid names and framing fields left out), then Date, Content-Length
    /// and the Connection field the request's version and `keepAlive` call for.
    void Frame(int requestVersion, bool keepAlive, std::string_view date);

    /// What to send first: the framed head and, when the body is short
    /// (kOnePieceBody bytes or fewer), the body too, so that the response
    /// leaves in one piece.
    std::string_view Head() const { return buffers_.head; }
    /// What to send after Head(): a long body; nothing for HEAD.
    std::string_view Body() const {
        return bodyInHead_ ? std::string_view{} : std::string_view{buffers_.body};
    }

private:
    void freezeHeader();
    // The Connection field the platform adds, for the request's version
    // and whether the connection stays open.
    int connectionField(int requestVersion, bool keepAlive) const;
    // Whether the head framed last is this response's, byte for byte.
    bool framedAgain(int connection, std::string_view date) const;
    // Frames the head anew, and notes what it was framed from.
    void frameHead(int connection, std::string_view date);
    void appendPlatformFields(int connection, std::string_view date);
    void keepFramed(int connection, std::string_view date);

    ResponseBuffers& buffers_;
    bool headRequest_;
    bool bodyInHead_ = false;
    int status_ = 0;
    std::size_t contentLength_ = 0;
};

/// A body this short is sent in one piece with the head.
inline constexpr std::size_t kOnePieceBody = 2048;

/// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
/// formatted once per second per thread.
std::string_view HttpDate();

/// Whether a response with `statusCode` may carry a body at all.
bool StatusAllowsBody(int statusCode);

}  // namespace platform
