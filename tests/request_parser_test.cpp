// The Host grammar the request parser holds every request to.
#include "platform/http/request_parser.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(IsHostValue, AcceptsAUriHostWithAnOptionalPortAndNothingElse) {
    struct Row {
        std::string_view value;
        bool valid;
    };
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
