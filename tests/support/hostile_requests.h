// Malformed and borderline requests, each with the platform's exact reply
// (Date's value masked) and whether the connection closes after it. They go
// to two routes of the server under test: `counted`, whose requests are
// counted, and `plain`, which answers a well-formed GET or POST with
// `served`. None of them may be counted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/test_client.h"

namespace testing_support {

struct HostileRequest {
    std::string request;
    std::string reply;  // Date's value masked
    bool closes;
};

inline std::vector<HostileRequest> HostileRequests(const std::string& plain,
                                                   const std::string& counted,
                                                   const std::string& served) {
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n"
        "Date: <date>\r\nContent-Length: 15\r\n\r\n400 Bad Request";
    const std::string notImplemented =
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n501 Not Implemented";
    const auto chunkedPost = [&](std::string_view codings) {
        return "POST " + counted +
               " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(codings) +
               "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    };
    const auto withHost = [&](std::string_view host) {
        return "GET " + counted + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    };
    return {
        {Get("/nope"),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
         "404 page not found\n",
         false},
        {Get("/" + plain + "?x=1"),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: " + plain +
             "?x=1\r\nDate: <date>\r\n"
             "Content-Length: 0\r\n\r\n",
         false},
        {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"GET * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
         "0\r\n\r\n",
         true},
        {"GET " + plain + " HTTP/1.1\r\n\r\n", badRequest, true},  // no Host
        {"GET " + plain + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", badRequest,
         true},                                           // two Hosts
        {"GET " + plain + "\r\n\r\n", badRequest, true},  // no version
        {"GET " + plain + " HTTP/2.0\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET /te xt HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET " + plain + " HTTP/1.1\r\nHost: a\r\nBad Field: x\r\n\r\n", badRequest, true},
        {"POST " + plain +
             " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
             "chunked\r\n\r\n",
         badRequest, true},
        {"POST " + plain +
             " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
             "3\r\n\r\n",
         badRequest, true},
        {"POST " + plain +
             " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         badRequest, true},
        {"POST " + plain + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", badRequest,
         true},
        // Chunked framing from an HTTP/1.0 peer could hide a second request.
        {"POST " + plain +
             " HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
             "chunked\r\n\r\n0\r\n\r\n",
         badRequest, true},
        {"POST " + plain + " HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", badRequest, true},
        // Targets that are no path: an absolute form must name a host.
        {"GET http:x" + counted.substr(1) + " HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET http:" + counted + " HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET http://" + counted + " HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET http://u@a" + counted + " HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        {"GET " + counted.substr(1) + " HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, true},
        // Transfer-Encoding must be a well-formed list ending in chunked;
        // what follows a refused one is never read as a request.
        {chunkedPost("chunked x"), badRequest, true},
        {chunkedPost("chunked, @"), badRequest, true},
        {chunkedPost("chunked x, gzip"), badRequest, true},
        {chunkedPost("chunked\"x\""), badRequest, true},
        {chunkedPost("chunked, chunked"), badRequest, true},
        {chunkedPost("chunked;q=1"), badRequest, true},
        {chunkedPost("chunked, gzip"), badRequest, true},
        {chunkedPost("gzip, chunked"), notImplemented, true},
        {chunkedPost("x-custom;a=\"b c\", chunked"), notImplemented, true},
        {"POST " + counted +
             " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         notImplemented, true},
        // Host must be a uri-host with an optional port.
        {withHost("a b"), badRequest, true},
        {withHost("u@a"), badRequest, true},
        {withHost("a:b"), badRequest, true},
        {withHost("a/b"), badRequest, true},
        {withHost("[::1"), badRequest, true},
        // Chunk extensions keep to their grammar: a fault in body bytes
        // that arrived with the header is refused before the handler runs.
        {"POST " + counted +
             " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n",
         badRequest, true},
        {"POST " + counted +
             " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;a\x01\r\nhello\r\n0\r\n\r\n",
         badRequest, true},
        {"POST " + counted +
             " HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         badRequest, true},
        // Well-formed neighbours of the refused ones are served.
        {"GET " + plain + " HTTP/1.1\r\nHost: [::1]:8085\r\n\r\n", served, false},
        {"POST " + plain +
             " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked ,\r\n\r\n"
             "5 ; a=\"x\\\"y\" ;b\r\nhello\r\n0\r\n\r\n",
         served, false},
    };
}

}  // namespace testing_support
