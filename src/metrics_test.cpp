/*
 * Tests the metrics text and the process figures behind it. The week tests build weeks with
 * makeWeek and compare the lines that weekMetrics writes; the text tests pass a week part, a
 * refresh snapshot and process figures to metricsText and check the format line by line or search
 * for exact samples. The process tests read the running test process itself, so they open a
 * descriptor of their own and expect the count to rise by one.
 */
#include "src/metrics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "lib/files/files.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

using std::chrono::seconds;

// Every line of the text that is a sample (not a comment).
std::vector<std::string> samples(const std::string& text) {
    // Drops the HELP and TYPE lines and keeps the rest in order, without their newlines.
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with('#')) out.push_back(line);
    }
    return out;
}

TEST(WeekMetrics, TodayYesterdayTheAveragesAndTheFileTime) {
    testsupport::ScopedZone zone("UTC");
    // The last day is today and stays out of the averages. The seven before it sum to 76 kWh, and
    // 76 / 7 = 10.857 appears as 10.85; their green shares sum to 423, and 423 / 7 = 60.428
    // percent appears as the ratio 0.6042. Both are cut, not rounded.
    auto week = makeWeek({{"13/12", 60, 10},
                          {"14/12", 62.5f, 12.5f},
                          {"15/12", 70, 9.75f},
                          {"16/12", 55.5f, 11},
                          {"17/12", 80, 10.25f},
                          {"18/12", 45, 13},
                          {"19/12", 50, 9.5f},
                          {"20/12", 90, 4.2f}},
                         FileIdentity{1, 2, 3, 1766225730'500000000});
    EXPECT_EQ(samples(weekMetrics(*week)),
              (std::vector<std::string>{
                  "solvik_consumption_today_kwh 4.2",
                  "solvik_consumption_yesterday_kwh 9.5",
                  "solvik_consumption_average_kwh 10.85",
                  "solvik_green_share_today_ratio 0.9",
                  "solvik_green_share_yesterday_ratio 0.5",
                  "solvik_green_share_average_ratio 0.6042",
                  "solvik_cache_updated_timestamp_seconds 1766225730.5",
              }));
}

TEST(WeekMetrics, DaysThatTheWeekLacksHaveNoSample) {
    const std::string one = weekMetrics(*makeWeek({{"20/12", 90, 4.2f}}, {}));
    // The leading newline ties the match to the start of a line, so a comment line naming the
    // family cannot match; the trailing one makes the value complete.
    EXPECT_NE(one.find("\nsolvik_consumption_today_kwh 4.2\n"), std::string::npos) << one;
    EXPECT_EQ(one.find("\nsolvik_consumption_yesterday_kwh "), std::string::npos) << one;
    // The family is still described.
    EXPECT_NE(one.find("# TYPE solvik_consumption_yesterday_kwh gauge\n"), std::string::npos);

    // With no days at all the average is still written, as 0, while today's sample is left out.
    const std::string none = weekMetrics(*makeWeek({}, {}));
    EXPECT_EQ(none.find("\nsolvik_consumption_today_kwh "), std::string::npos) << none;
    EXPECT_NE(none.find("\nsolvik_consumption_average_kwh 0\n"), std::string::npos) << none;
}

TEST(MetricsText, EveryFamilyHasHelpAndTypeAndEverySampleItsFamily) {
    RefreshMetrics::Snapshot refresh;
    const std::string text =
        metricsText("1.2.3", weekMetrics(*makeWeek({{"20/12", 90, 4.2f}}, {})), refresh, {});
    std::istringstream lines(text);
    std::string line;
    // These outlive one pass of the loop: a sample is checked against the TYPE line seen last, so
    // a family's samples must directly follow its own description.
    std::string help, type;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        if (line.starts_with("# HELP ")) {
            // The prefix is 7 characters long, so the name runs from index 7 to the next space.
            help = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.starts_with("# TYPE ")) {
            type = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(type, help);
            const std::string kind = line.substr(line.rfind(' ') + 1);
            EXPECT_TRUE(kind == "gauge" || kind == "counter");
            // Comparing the two conditions checks both directions: a counter must end in _total
            // and a gauge must not.
            EXPECT_EQ(kind == "counter", type.ends_with("_total"));
        } else {
            // The name ends at the label brace or, without labels, at the space before the value.
            const std::string name = line.substr(0, line.find_first_of("{ "));
            EXPECT_EQ(name, type);
        }
    }
    EXPECT_TRUE(text.ends_with('\n'));
    EXPECT_NE(text.find("\nsolvik_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
}

TEST(MetricsText, ShowsTheRefreshRunsFigures) {
    RefreshMetrics::Snapshot s;
    // The two series get different counts, so swapped labels would fail the test.
    s.fossilPercentageFailures = 2;
    s.polledSmartEnergySummationFailures = 1;
    s.cacheFileFailures = 1;
    s.lastAttemptSeconds = 6000;
    s.lastSuccessSeconds = 3000.25;
    s.lastDurationSeconds = 4;
    const std::string text = metricsText("v", "", s, {});
    for (const char* want : {
             "solvik_refresh_failures_total{series=\"fossil_percentage\"} 2\n",
             "solvik_refresh_failures_total{series=\"polled_smart_energy_summation\"} 1\n",
             "solvik_cache_write_failures_total 1\n",
             "solvik_refresh_last_attempt_timestamp_seconds 6000\n",
             "solvik_refresh_last_success_timestamp_seconds 3000.25\n",
             "solvik_refresh_duration_seconds 4\n",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    }
}

// The descriptors open in this process, asked of each number in turn.
std::uint64_t openDescriptors() {
    std::uint64_t n = 0;
    // F_GETFD only queries a number and opens nothing, so the count does not disturb itself.
    // Descriptors numbered 4096 or higher are not counted.
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    }
    return n;
}

TEST(ProcessFigures, ReadThisProcess) {
    const ProcessFigures before = readProcessFigures();
    EXPECT_EQ(before.openFds, openDescriptors());
    EXPECT_GT(before.residentBytes, 1u << 20);
    const double now = static_cast<double>(std::time(nullptr));
    // time() gives whole seconds, so the start time gets one second of leeway.
    EXPECT_LE(before.startTimeSeconds, now + 1);
    EXPECT_GT(before.startTimeSeconds, now - 3600);
    files::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(readProcessFigures().openFds, before.openFds + 1);
    fd.close();

    const std::string text = metricsText("v", "", {}, before);
    EXPECT_NE(
        text.find("\nprocess_resident_memory_bytes " + std::to_string(before.residentBytes) + "\n"),
        std::string::npos);
    EXPECT_NE(text.find("\nprocess_open_fds " + std::to_string(before.openFds) + "\n"),
              std::string::npos);
}

TEST(ProcessSampler, ReadsAtMostOncePerInterval) {
    ProcessSampler often(std::chrono::milliseconds(0));
    ProcessSampler seldom(std::chrono::hours(1));
    const auto first = seldom.get();
    // This uses up the first read of the zero-interval sampler, so that its next get() shows a
    // repeated read. Both samplers have now read before the descriptor is opened.
    often.get();
    files::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(seldom.get().openFds, first.openFds);
    EXPECT_EQ(often.get().openFds, first.openFds + 1);
    fd.close();
}

}  // namespace
}  // namespace solvik
