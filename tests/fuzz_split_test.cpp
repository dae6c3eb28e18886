// Every seed of the stream fuzzers (fuzz/corpus/request_stream and
// fuzz/corpus/framing_differential) through the fuzzers' own per-input
// checks, with its stream split in two at every byte boundary: the second
// piece arrives only after the connection has waited for more. Each split
// runs with the seed's own read and write sizes and with reads that take a
// whole piece at once (so that a header and what follows it arrive
// together).
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fuzz_input.h"
#include "stream_checks.h"

namespace {

struct Seed {
    std::string fuzzer;  // the corpus folder
    std::string name;
    std::string path;
};

// How a test's parameter is shown.
void PrintTo(const Seed& seed, std::ostream* os) { *os << seed.fuzzer << "/" << seed.name; }

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (const char* fuzzer : {"request_stream", "framing_differential"}) {
        const std::filesystem::path folder = std::filesystem::path(VANTREL_FUZZ_CORPUS) / fuzzer;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                out.push_back({fuzzer, entry.path().filename().string(), entry.path().string()});
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const Seed& a, const Seed& b) {
        return std::tie(a.fuzzer, a.name) < std::tie(b.fuzzer, b.name);
    });
    return out;
}

std::string testName(const Seed& seed) {
    std::string name = seed.fuzzer + "_" + seed.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// An assertion in the code under test aborts the process: the case it
// aborted in is written out first.
char currentCase[512];
void sayCaseAndAbort(int) {
    static constexpr char prefix[] = "\naborted in: ";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    written = ::write(STDERR_FILENO, currentCase, std::strlen(currentCase));
    written = ::write(STDERR_FILENO, "\n", 1);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

class SeedSplitAtEveryByte : public ::testing::TestWithParam<Seed> {};

TEST_P(SeedSplitAtEveryByte, PassesTheFuzzersCheck) {
    const Seed& seed = GetParam();
    std::ifstream file(seed.path, std::ios::binary);
    ASSERT_TRUE(file) << seed.path;
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto input = fuzz_checks::DecodeFuzzInput(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(input) << seed.path << " is too short for the fuzzers' input format";
    const bool requestStream = seed.fuzzer == "request_stream";
    // The seed's own sizes, and reads (and writes) of a whole piece.
    std::vector<std::uint8_t> variants{input->parameters};
    const std::uint8_t whole = requestStream ? 0xff : 0x07;
    if (input->parameters != whole) variants.push_back(whole);

    std::signal(SIGABRT, sayCaseAndAbort);
    int failures = 0;
    for (std::size_t split = 1; split < input->stream.size() && failures < 5; ++split) {
        for (const std::uint8_t parameters : variants) {
            std::snprintf(currentCase, sizeof currentCase,
                          "%s seed %s, split at byte %zu of %zu, parameters 0x%02x",
                          seed.fuzzer.c_str(), seed.name.c_str(), split, input->stream.size(),
                          parameters);
            try {
                if (requestStream) {
                    fuzz_checks::CheckRequestStream(input->stream, parameters, {split},
                                                    fuzz_checks::RequestStreamCutAt(bytes.size()));
                } else {
                    fuzz_checks::CheckFramingDifferential(input->stream, parameters, {split});
                }
            } catch (const fuzz_checks::CheckFailure& failure) {
                ++failures;
                ADD_FAILURE() << currentCase << ": " << failure.what();
            }
        }
    }
    std::signal(SIGABRT, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Corpus, SeedSplitAtEveryByte, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<Seed>& info) {
                             return testName(info.param);
                         });

}  // namespace
