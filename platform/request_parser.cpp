#include "platform/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "platform/header_map.h"

namespace platform {
namespace http = boost::beast::http;

RequestParser::RequestParser(std::uint32_t headerLimit, std::string& methodStorage,
                             std::string& targetStorage)
    : method(methodStorage), target(targetStorage) {
    header_limit(headerLimit);
    // Bodies are never stored, only drained, so their size is bounded by the
    // connection's drain policy rather than by the parser.
    body_limit(boost::none);
    eager(true);
}

void RequestParser::on_request_impl(http::verb verb, boost::beast::string_view methodText,
                                    boost::beast::string_view requestTarget, int httpVersion,
                                    boost::beast::error_code&) {
    method.assign(methodText.data(), methodText.size());
    target.assign(requestTarget.data(), requestTarget.size());
    version = httpVersion;
    headRequest = verb == http::verb::head;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) {
    ec = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                                  boost::beast::error_code&) {
    switch (name) {
        case http::field::host:
            ++hostFields_;
            break;
        case http::field::transfer_encoding:
            transferEncoding_ = true;
            break;
        case http::field::expect:
            expectContinue = EqualFold(value, "100-continue");
            break;
        default:
            break;
    }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
    // HTTP/1.1 requires exactly one Host field; a Transfer-Encoding that does
    // not end in chunked leaves the body's length unknowable.
    if ((version >= 11 && hostFields_ != 1) || hostFields_ > 1) {
        ec = http::error::bad_field;
    } else if (transferEncoding_ && (!chunked() || version < 11)) {
        // An HTTP/1.0 peer cannot know chunked framing: a body framed so may
        // hide a second request.
        ec = http::error::bad_transfer_encoding;
    }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
    bodyBytes += body.size();
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
    bodyBytes += body.size();
    return body.size();
}

}  // namespace platform
