// The input format of the stream fuzzers (request_stream and
// framing_differential), shared with the test that replays their seeds:
//
//   byte 0      the fuzzer's parameters (read and write sizes)
//   byte 1      the number of split points in its low two bits (0 to 3)
//   2 bytes     per split point, little-endian, taken modulo the stream's
//               length + 1: where the stream is cut into pieces, each of
//               which arrives only after the connection has waited for it
//   the rest    the client's byte stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_checks {

/// What a check found wrong; the fuzzers abort with it, the tests report it.
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FuzzInput {
    std::uint8_t parameters = 0;
    std::vector<std::size_t> splits;
    std::string_view stream;
};

/// Nothing when the input is too short for its own header.
inline std::optional<FuzzInput> DecodeFuzzInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    FuzzInput input;
    input.parameters = data[0];
    const std::size_t count = data[1] & 0x03;
    const std::size_t header = 2 + 2 * count;
    if (size < header) return std::nullopt;
    input.stream = std::string_view(reinterpret_cast<const char*>(data) + header, size - header);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t raw = data[2 + 2 * i] | std::size_t{data[3 + 2 * i]} << 8;
        input.splits.push_back(raw % (input.stream.size() + 1));
    }
    return input;
}

/// The inverse, for writing seeds: `splits` must each be below 65536.
inline std::string EncodeFuzzInput(std::uint8_t parameters, const std::vector<std::size_t>& splits,
                                   std::string_view stream) {
    std::string out;
    out.push_back(static_cast<char>(parameters));
    out.push_back(static_cast<char>(splits.size()));
    for (std::size_t at : splits) {
        out.push_back(static_cast<char>(at & 0xff));
        out.push_back(static_cast<char>(at >> 8));
    }
    out.append(stream);
    return out;
}

}  // namespace fuzz_checks
