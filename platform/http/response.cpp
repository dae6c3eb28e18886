// Framing of one response: the status line, the fields, Date and Content-Length.
#include "platform/http/response.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include <boost/beast/http/status.hpp>

namespace platform {
namespace {

// Fields the platform writes itself from what it knows of the framing.
bool framingField(std::string_view name) {
    return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding");
}

// "HTTP/1.1 200 OK\r\n" and the like, built once for every status a
// response can carry: the status line never changes, so it is not formatted
// per response.
const std::array<std::string, 1000>& statusLines() {
    static const std::array<std::string, 1000> lines = [] {
        std::array<std::string, 1000> built;
        for (int status = 100; status <= 999; ++status) {
            std::string& line = built[static_cast<std::size_t>(status)];
            line = "HTTP/1.1 " + std::to_string(status) + " ";
            if (status <= 599) {
                auto reason = boost::beast::http::obsolete_reason(
                    static_cast<boost::beast::http::status>(status));
                if (reason != "<unknown-status>") line.append(reason.data(), reason.size());
            }
            line.append("\r\n");
        }
        return built;
    }();
    return lines;
}

// Room for the status line, Location's name, Date, Content-Length and
// Connection around the fields.
constexpr std::size_t kHeadRoom = 256;

void appendNumber(std::string& out, std::size_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

void appendValue(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out.append(value);
    // A value must not be able to end the field and start another.
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
}

}  // namespace

std::size_t ResponseBuffers::Footprint() const {
    // The two header maps hold what the framed fields hold, but for their
    // framing: the fields stand for them, so that no request walks the maps.
    return 3 * sentFields.capacity() + location.capacity() + body.capacity() + head.capacity();
}

void ResponseBuffers::ShrinkTo(std::size_t bytes) {
    if (header.Footprint() > bytes) header = HeaderMap();
    if (sent.Footprint() > bytes || sentFields.capacity() > bytes) {
        sent = HeaderMap();
        std::string().swap(sentFields);
        sentValid = false;
    }
    if (location.capacity() > bytes) std::string().swap(location);
    if (body.capacity() > bytes) std::string().swap(body);
    if (head.capacity() > bytes) {
        std::string().swap(head);
        framed.valid = false;
    }
}

bool StatusAllowsBody(int statusCode) {
    return !((statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304);
}

Response::Response(ResponseBuffers& buffers, bool headRequest)
    : buffers_(buffers), headRequest_(headRequest) {
    buffers_.Clear();
}

void Response::WriteHeader(int statusCode) {
    if (status_ != 0) return;
    // A code that cannot be written as a three-digit status is a handler fault;
    // the client still gets a well-formed reply.
    const int status = (statusCode >= 100 && statusCode <= 999) ? statusCode : 500;
    // Later changes to the handler's map must not reach the wire.
    if (!buffers_.sentValid || !(buffers_.sent == buffers_.header)) freezeHeader();
    status_ = status;
}

void Response::freezeHeader() {
    buffers_.sentValid = false;
    buffers_.framed.valid = false;
    buffers_.sent.Assign(buffers_.header);
    std::string& out = buffers_.sentFields;
    out.clear();
    buffers_.sentHasDate = false;
    buffers_.sentHasConnection = false;
    for (const auto& field : buffers_.sent) {
        if (!IsFieldName(field.key) || framingField(field.key)) continue;
        buffers_.sentHasDate = buffers_.sentHasDate || field.key == "Date";
        buffers_.sentHasConnection = buffers_.sentHasConnection || field.key == "Connection";
        out.append(field.key);
        out.append(": ");
        appendValue(out, field.value);
        out.append("\r\n");
    }
    buffers_.sentValid = true;
}

void Response::Redirect(int status, std::string location) {
    if (status_ != 0) return;
    WriteHeader(status);
    buffers_.location = std::move(location);
}

WriteResult Response::Write(std::string_view bytes) {
    if (status_ == 0) WriteHeader(200);
    if (!StatusAllowsBody(status_)) {
        return {0, std::make_error_code(std::errc::operation_not_permitted)};
    }
    contentLength_ += bytes.size();
    if (!headRequest_) buffers_.body.append(bytes);
    return {bytes.size(), {}};
}

bool Response::AsksToClose() const {
    // Before the status is fixed, the handler's map is what will be sent.
    const HeaderMap& fields = status_ == 0 ? buffers_.header : buffers_.sent;
    return EqualFold(fields.Get("Connection"), "close");
}

namespace {
// The Connection field the platform adds: none, "close" or "keep-alive".
enum ConnectionField { kNoConnection, kClose, kKeepAlive };
}  // namespace

bool Response::framedAgain(int connection, std::string_view date) const {
    const ResponseBuffers::Framed& last = buffers_.framed;
    if (!last.valid || !buffers_.location.empty() || last.status != status_ ||
        last.contentLength != contentLength_ || last.connection != connection ||
        last.bodyInHead != bodyInHead_) {
        return false;
    }
    if (!buffers_.sentHasDate && std::string_view(last.date.data(), last.dateSize) != date) {
        return false;
    }
    return !bodyInHead_ || std::string_view(buffers_.head).substr(last.bodyAt) == buffers_.body;
}

int Response::connectionField(int requestVersion, bool keepAlive) const {
    if (buffers_.sentHasConnection) return kNoConnection;
    if (!keepAlive && requestVersion >= 11) return kClose;
    if (keepAlive && requestVersion < 11) return kKeepAlive;
    return kNoConnection;
}

void Response::appendPlatformFields(int connection, std::string_view date) {
    std::string& out = buffers_.head;
    if (!buffers_.location.empty()) {
        out.append("Location: ");
        out.append(buffers_.location);
        out.append("\r\n");
    }
    if (!buffers_.sentHasDate) {
        out.append("Date: ");
        out.append(date);
        out.append("\r\n");
    }
    if (StatusAllowsBody(status_)) {
        out.append("Content-Length: ");
        appendNumber(out, contentLength_);
        out.append("\r\n");
    }
    if (connection == kClose) out.append("Connection: close\r\n");
    if (connection == kKeepAlive) out.append("Connection: keep-alive\r\n");
}

void Response::frameHead(int connection, std::string_view date) {
    std::string& out = buffers_.head;
    out.clear();
    // A long Location is appended once, into room for all the head.
    if (!buffers_.location.empty()) {
        out.reserve(buffers_.sentFields.size() + buffers_.location.size() + kHeadRoom);
    }
    out.append(statusLines()[static_cast<std::size_t>(status_)]);
    out.append(buffers_.sentFields);
    appendPlatformFields(connection, date);
    out.append("\r\n");
    buffers_.framed.bodyAt = out.size();
    if (bodyInHead_) out.append(buffers_.body);
}

void Response::keepFramed(int connection, std::string_view date) {
    ResponseBuffers::Framed& framed = buffers_.framed;
    // A head with a Location is as long as the target: never kept to compare.
    framed.valid = buffers_.location.empty() && date.size() <= framed.date.size();
    framed.status = status_;
    framed.contentLength = contentLength_;
    framed.connection = connection;
    framed.bodyInHead = bodyInHead_;
    framed.dateSize = std::min(date.size(), framed.date.size());
    std::copy_n(date.data(), framed.dateSize, framed.date.data());
}

void Response::Frame(int requestVersion, bool keepAlive, std::string_view date) {
    if (status_ == 0) WriteHeader(200);
    const int connection = connectionField(requestVersion, keepAlive);
    bodyInHead_ = buffers_.body.size() <= kOnePieceBody;
    // A scrape answered as the one before it was, within the same second,
    // is sent as it was framed then.
    if (framedAgain(connection, date)) return;
    frameHead(connection, date);
    keepFramed(connection, date);
}

std::string_view HttpDate() {
    thread_local time_t formattedSecond = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    // The coarse clock is read without a system call; a second's precision is
    // all the header carries.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != formattedSecond) {
        struct tm utc {};
        ::gmtime_r(&now.tv_sec, &utc);
        length = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        formattedSecond = now.tv_sec;
    }
    return {text, length};
}

}  // namespace platform
