// /metrics as the route answers it, again and again: what it keeps between
// requests must never hide a change.

#include "src/data_routes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "lib/files/files.h"
#include "tests/support/process.h"

namespace solvik {
namespace {

// Drives metricsRoute over a cache.json in a temporary directory and checks lines of the text it
// returns. The fixture keeps one week store and one set of refresh figures for the whole test, and
// each scrape is told which sampler to use. The test changes one source at a time between scrapes,
// so the order of its steps matters: each starts from what the route kept after the one before.
clocks::Instant at(std::int64_t unixSeconds) {
    return clocks::Instant{std::chrono::seconds{unixSeconds}};
}

class Metrics : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write(
            "cache.json",
            R"([{"date":"19/12","green_energy_percentage":50,"polled_smart_energy_summation":9.5},)"
            R"({"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}])");
    }
    std::string scrape(ProcessSampler& process) {
        // The context is new on each call, but the route compares the addresses of its parts and
        // the version text, so what this thread kept still matches as long as the sampler is the
        // same.
        const DataContext ctx{week_, "1.0", refresh_, process};
        web::Response res;
        auto done = metricsRoute(ctx, web::Request{}, res);
        EXPECT_TRUE(done);
        EXPECT_EQ(res.header("Content-Type"), kMetricsContentType);
        return res.body;
    }
    // Wants the whole line, newlines included, so that "4.2" does not match a line ending in
    // "4.25".
    static bool has(const std::string& text, const std::string& line) {
        return text.find("\n" + line + "\n") != std::string::npos;
    }
    // The text's line that begins with `name` and a space.
    static std::string line(const std::string& text, const std::string& name) {
        const auto at = text.find("\n" + name + " ");
        if (at == std::string::npos) return {};
        // `at` is the newline before the line: in "\nfoo 7\n" it is 0, the next newline is 6, and
        // 6 - 0 - 1 gives the 5 characters of "foo 7".
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }

    // Declared before week_, whose initializer uses its path.
    testsupport::TempDir dir_;
    WeekStore week_{dir_.path()};
    RefreshMetrics refresh_;
};

TEST_F(Metrics, EachScrapeShowsTheRefreshRunsAndTheProcessAsTheyAreNow) {
    // Reads the process once an hour: what changes below is the refresh.
    ProcessSampler seldom(std::chrono::hours(1));
    const std::string first = scrape(seldom);
    EXPECT_TRUE(has(first, "solvik_consumption_today_kwh 4.2")) << first;
    EXPECT_TRUE(has(first, "solvik_refresh_failures_total{series=\"fossil_percentage\"} 0"));
    const std::string seldomFds = line(first, "process_open_fds");
    ASSERT_FALSE(seldomFds.empty());

    refresh_.started(at(1000));
    EXPECT_TRUE(has(scrape(seldom), "solvik_refresh_last_attempt_timestamp_seconds 1000"));
    refresh_.finished(at(1000), at(1002), RefreshFailure::FossilPercentage);
    const std::string failed = scrape(seldom);
    EXPECT_TRUE(has(failed, "solvik_refresh_failures_total{series=\"fossil_percentage\"} 1"))
        << failed;
    EXPECT_TRUE(has(failed, "solvik_refresh_duration_seconds 2"));

    // Within its interval the sampler is not asked again; the week is read
    // on every request all the same.
    const ProcessFigures before = readProcessFigures();
    const std::string fdsBefore = "process_open_fds " + std::to_string(before.openFds);
    const std::string fdsAfter = "process_open_fds " + std::to_string(before.openFds + 1);
    ProcessSampler everyTime(std::chrono::milliseconds(0));
    ASSERT_TRUE(has(scrape(everyTime), fdsBefore));
    // Stays open until the end of the test, so a fresh reading would differ from the one `seldom`
    // holds.
    files::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(has(scrape(everyTime), fdsAfter));
    // The scrape before used the other sampler, so the route does ask `seldom` again here; the old
    // count comes from the sampler's own hour.
    EXPECT_TRUE(has(scrape(seldom), seldomFds));
    dir_.write(
        "cache.json",
        R"([{"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":5.5}])");
    const std::string rewritten = scrape(seldom);
    EXPECT_TRUE(has(rewritten, "solvik_consumption_today_kwh 5.5"));
    EXPECT_TRUE(has(rewritten, seldomFds));
    fd.close();
}

}  // namespace
}  // namespace solvik
