// libFuzzer entry point of the framing_differential check
// (framing_differential_check.cpp): the input is decoded as fuzz_input.h
// describes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "stream_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz_checks::DecodeFuzzInput(data, size);
    if (!input) return 0;
    try {
        fuzz_checks::CheckFramingDifferential(input->stream, input->parameters, input->splits);
    } catch (const fuzz_checks::CheckFailure& failure) {
        std::fputs(failure.what(), stderr);
        std::abort();
    }
    return 0;
}
