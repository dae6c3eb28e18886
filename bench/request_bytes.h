// The request a benchmark client sends, named on its command line: a path,
// sent as wrk sends it (47 bytes for /metrics), or "@FILE", the bytes of a
// recorded request (bench/requests/), sent as the client that made it sends
// them. Plain C++, no project code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string requestFor(const std::string& target, int port) {
    if (target.empty() || target[0] != '@') {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    std::ifstream in(target.substr(1), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A recorded request is one whole head: anything else would be measured
    // as some other client's.
    const std::string request = bytes.str();
    if (request.size() < 4 || request.find("\r\n\r\n") != request.size() - 4) {
        std::fprintf(stderr, "%s: not one request head ending in an empty line\n", target.c_str() + 1);
        std::exit(2);
    }
    return request;
}

}  // namespace bench
