// The /metrics handler: the exact exposition body and Content-Type, and a
// scrape that changes no counter.
#include "exporter.h"

#include <array>
#include <limits>

#include <gtest/gtest.h>

#include "model.h"
#include "support/recording_writer.h"
#include "support/run_handler.h"

namespace {
using testing_support::RecordingWriter;

// The numbers come in as text, so the expected side does no formatting of its own and can't repeat
// a mistake in the handler's. Each sample, the last one included, ends in a newline.
std::string expectedBody(std::string_view reqs, std::string_view errs, std::string_view ms) {
    std::string body;
    body += "# HELP vantrel_requests_total Total number of HTTP requests processed.\n";
    body += "# TYPE vantrel_requests_total counter\n";
    body += "vantrel_requests_total " + std::string(reqs) + "\n";
    body +=
        "# HELP vantrel_errors_total Total number of HTTP requests answered with a status of 400 "
        "or more.\n";
    body += "# TYPE vantrel_errors_total counter\n";
    body += "vantrel_errors_total " + std::string(errs) + "\n";
    body += "# HELP vantrel_duration_total Total duration of HTTP requests in millseconds.\n";
    body += "# TYPE vantrel_duration_total counter\n";
    body += "vantrel_duration_total " + std::string(ms) + "\n";
    return body;
}

// Sets the counters for one test and puts them back afterwards, since the
// record is process-wide.
class ExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order here is requests, errors, duration, the same as the parameters of set(),
        // because TearDown passes the three back by position.
        saved_ = {GlobalMetrics.TotalRequests.load(), GlobalMetrics.TotalErrors.load(),
                  GlobalMetrics.TotalDurationMs.load()};
    }
    void TearDown() override { set(saved_[0], saved_[1], saved_[2]); }
    static void set(std::uint64_t reqs, std::uint64_t errs, std::uint64_t ms) {
        GlobalMetrics.TotalRequests.store(reqs);
        GlobalMetrics.TotalErrors.store(errs);
        GlobalMetrics.TotalDurationMs.store(ms);
    }
    // Each call uses a fresh writer, so the body returned belongs to one scrape alone and two
    // scrapes can be compared.
    static RecordingWriter scrape() {
        RecordingWriter w;
        testing_support::RunHandler(MetricsHandler, w);
        return w;
    }

private:
    std::array<std::uint64_t, 3> saved_{};
};

TEST_F(ExporterTest, BodyHoldsTheNineLinesExactly) {
    struct Row {
        std::uint64_t reqs, errs, ms;
        const char *reqsText, *errsText, *msText;
    };
    // The third row starts at 2^32: cut to 32 bits, its requests would print as 0 and its errors
    // as 1. The last row would print as -1 if the value passed through a signed 64-bit type. In
    // both rows the three values differ, so swapped counters show up too.
    const Row rows[] = {
        {0, 0, 0, "0", "0", "0"},
        {1, 1, 50, "1", "1", "50"},
        {4294967296ull, 4294967297ull, 10000000000ull, "4294967296", "4294967297", "10000000000"},
        {std::numeric_limits<std::uint64_t>::max(), 7,
         std::numeric_limits<std::uint64_t>::max() - 1, "18446744073709551615", "7",
         "18446744073709551614"},
    };
    for (const Row& row : rows) {
        set(row.reqs, row.errs, row.ms);
        EXPECT_EQ(scrape().body, expectedBody(row.reqsText, row.errsText, row.msText))
            << row.reqsText;
    }
}

TEST_F(ExporterTest, SetsTheExpositionContentTypeAndNoStatus) {
    RecordingWriter w;
    // The header is set beforehand under a lower-case name, so the handler must replace it
    // whatever its case. Adding a second entry would make the count below 2.
    w.header.Set("content-type", "text/html");
    testing_support::RunHandler(MetricsHandler, w);
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(std::distance(w.header.begin(), w.header.end()), 1) << "the old value is replaced";
    EXPECT_TRUE(w.statusCalls.empty()) << "status 200 comes from the first write";
    EXPECT_EQ(w.writes, 9) << "one write per line";
}

TEST_F(ExporterTest, ScrapingChangesNoCounter) {
    set(3, 2, 170);
    // Equal bodies show that the first scrape left nothing behind for the second to report. The
    // loads below compare with the values set, which are distinct and not zero, so a reset would
    // be noticed as well.
    const std::string first = scrape().body;
    EXPECT_EQ(scrape().body, first);
    EXPECT_EQ(GlobalMetrics.TotalRequests.load(), 3u);
    EXPECT_EQ(GlobalMetrics.TotalErrors.load(), 2u);
    EXPECT_EQ(GlobalMetrics.TotalDurationMs.load(), 170u);
}

}  // namespace
