// The per-input checks of the stream fuzzers, apart from their libFuzzer
// entry points, so that the seed-replay test (tests/fuzz_split_test.cpp)
// runs exactly what the fuzzers run. Each throws CheckFailure on a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace fuzz_checks {

/// request_stream: `stream` served through the connection code over the
/// in-memory transport, in reads and writes of the sizes `parameters`
/// picks, arriving in pieces cut at `splits`; then served again with the
/// connection closed by its deadline, passed at operation `cutAt`.
void CheckRequestStream(std::string_view stream, std::uint8_t parameters,
                        const std::vector<std::size_t>& splits, std::size_t cutAt);

/// The operation the fuzzer's second serve is cut at, from its input's size.
inline std::size_t RequestStreamCutAt(std::size_t inputSize) { return 1 + inputSize % 97; }

/// framing_differential: `stream` served through the connection code in
/// reads of the size `parameters` picks, arriving in pieces cut at
/// `splits`, against the reference framing and the counters.
void CheckFramingDifferential(std::string_view stream, std::uint8_t parameters,
                              const std::vector<std::size_t>& splits);

}  // namespace fuzz_checks
