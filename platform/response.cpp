/*
 * Collects a handler's status, header and body in shared buffers and writes the reply head once
 * the body's length is known. The first WriteHeader, called directly or by Write or Frame with
 * 200, fixes the status and copies the header map. Write then counts body bytes, and Frame comes
 * last because its Content-Length is the count so far.
 */
#include "platform/response.h"

#include <algorithm>
#include <charconv>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace platform {
namespace {

bool validFieldName(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Fields the platform writes itself from what it knows of the framing.
bool framingField(std::string_view name) {
    return boost::beast::iequals(name, "Content-Length") ||
           boost::beast::iequals(name, "Transfer-Encoding");
}

void appendNumber(std::string& out, std::size_t value) {
    char digits[24];
    // A 64-bit value has at most 20 digits, so the buffer suffices and `ec` is left unchecked.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

void appendValue(std::string& out, std::string_view value) {
    // Only what is appended from here on is scrubbed: the line ends already in `out` must survive.
    const std::size_t start = out.size();
    out.append(value);
    // A value must not be able to end the field and start another.
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
}

}  // namespace

bool StatusAllowsBody(int statusCode) {
    return !((statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304);
}

Response::Response(ResponseBuffers& buffers, bool headRequest)
    : buffers_(buffers), headRequest_(headRequest) {
    buffers_.Clear();
}

void Response::WriteHeader(int statusCode) {
    // The first status wins; a later call changes neither it nor the copied header.
    if (status_ != 0) return;
    // A code that cannot be written as a three-digit status is a handler fault;
    // the client still gets a well-formed reply.
    status_ = (statusCode >= 100 && statusCode <= 999) ? statusCode : 500;
    // Later changes to the handler's map must not reach the wire.
    buffers_.sent.Assign(buffers_.header);
}

WriteResult Response::Write(std::string_view bytes) {
    if (status_ == 0) WriteHeader(200);
    if (!StatusAllowsBody(status_)) {
        return {0, std::make_error_code(std::errc::operation_not_permitted)};
    }
    // For a HEAD request the bytes are counted but not kept, so Content-Length still gives the
    // size written.
    contentLength_ += bytes.size();
    if (!headRequest_) buffers_.body.append(bytes);
    return {bytes.size(), {}};
}

bool Response::AsksToClose() const {
    return boost::beast::iequals(buffers_.sent.Get("Connection"), "close");
}

void Response::Frame(int requestVersion, bool keepAlive, std::string_view date) {
    if (status_ == 0) WriteHeader(200);
    std::string& out = buffers_.head;
    out.clear();
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::size_t>(status_));
    out.push_back(' ');
    if (status_ <= 599) {
        auto reason = boost::beast::http::obsolete_reason(
            static_cast<boost::beast::http::status>(status_));
        // A code without a known reason, such as 299, leaves the reason empty but keeps the space
        // before it.
        if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
    }
    out.append("\r\n");

    bool hasDate = false;
    bool hasConnection = false;
    for (const auto& field : buffers_.sent) {
        // A handler's own Content-Length is dropped here, so it cannot contradict the counted one
        // below.
        if (!validFieldName(field.key) || framingField(field.key)) continue;
        hasDate = hasDate || field.key == "Date";
        hasConnection = hasConnection || field.key == "Connection";
        out.append(field.key);
        out.append(": ");
        appendValue(out, field.value);
        out.append("\r\n");
    }
    if (!hasDate) {
        out.append("Date: ");
        out.append(date);
        out.append("\r\n");
    }
    if (StatusAllowsBody(status_)) {
        out.append("Content-Length: ");
        appendNumber(out, contentLength_);
        out.append("\r\n");
    }
    if (!hasConnection) {
        // HTTP/1.1 persists by default and 1.0 closes, so only a departure from the default is
        // written: version 11 closing, or 10 staying open.
        if (!keepAlive && requestVersion >= 11) out.append("Connection: close\r\n");
        if (keepAlive && requestVersion < 11) out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    // A body over the limit stays only in `buffers_.body`, and `bodyInHead_` records which case
    // holds.
    bodyInHead_ = buffers_.body.size() <= kOnePieceBody;
    if (bodyInHead_) out.append(buffers_.body);
}

}  // namespace platform
