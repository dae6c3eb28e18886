// A request parser that keeps no copy of the header: it records the few
// facts the connection needs and counts (then forgets) body bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace platform {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    /// The request line is copied into `method` and `target`: the parser
    /// consumes it before the rest of the header has arrived, and the input
    /// buffer may move while more is read.
    RequestParser(std::uint32_t headerLimit, std::string& method, std::string& target);

    std::string& method;
    std::string& target;
    int version = 11;
    bool headRequest = false;
    bool expectContinue = false;
    /// Body bytes seen (and discarded) so far.
    std::uint64_t bodyBytes = 0;

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    int hostFields_ = 0;
    bool transferEncoding_ = false;
};

}  // namespace platform
