#include "src/dashboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

TEST(SevenDaysAverage, CutsDownToHundredthsInFloatSteps) {
    const struct {
        const char* name;
        std::vector<float> data;
        float want;
    } cases[] = {
        {"empty", {}, 0},
        {"one day, none finished", {12.5f}, 0},
        {"current day left out", {10, 12.5f, 9.75f, 11, 10.25f, 13, 9.5f, 4.2f}, 10.85f},
        {"green shares", {60, 62.5f, 70, 55.5f, 80, 45, 50, 90}, 60.42f},
        {"float just below the decimal", {7.77f, 100}, 7.76f},
        {"negative goes down", {-1.234f, 0}, -1.24f},
        {"exact hundredths stay", {2.5f, 2.5f, 0}, 2.5f},
        {"two days", {1, 2, 1000}, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(c.data), c.want);
    }
}

TEST(SevenDaysAverage, SumsInThirtyTwoBits) {
    // 16777216 + 1 is 16777216 in float: a wider sum would give 16777217 / 2.
    const std::vector<float> data = {16777216.0f, 1.0f, 0};
    EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(data), 8388608.0f);
    // The sum overflows to infinity as in 32-bit hardware, without undefined casts.
    const std::vector<float> huge = {3e38f, 3e38f, 0};
    EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(huge), std::numeric_limits<float>::infinity());
}

const views::Value& entry(const views::Value& data, const char* key) {
    const views::Value* v = data.find(key);
    EXPECT_NE(v, nullptr) << key;
    static const views::Value nil;
    return v ? *v : nil;
}

TEST(DashboardData, HoldsTheGreenAmountsNotThePercentages) {
    Config config;
    config.Dashboard.Name = "Home";
    const CacheFile cache = {{"09/04", 62.5f, 12.5f}, {"10/04", 50, 3}};
    const views::Value data = dashboardData(config, cache);

    EXPECT_EQ(entry(data, "Labels"), views::Value::list({"09/04", "10/04"}));
    EXPECT_EQ(entry(data, "GreenEnergyPercents"), views::Value::list({7.8125f, 1.5f}));
    EXPECT_EQ(entry(data, "EnergyConsumptions"), views::Value::list({12.5f, 3.0f}));
    EXPECT_EQ(entry(data, "GreenEnergyPercent"), views::Value(62.5f));
    EXPECT_EQ(entry(data, "PerDayUsage"), views::Value(12.5f));
    const views::Value* name = entry(data, "Defaults").find("DashboardName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, views::Value("Home"));
    EXPECT_EQ(data.asMap().size(), 6u);
}

TEST(DashboardData, GreenAmountRoundsEachStepToFloat) {
    // 33.3 / 100 rounds to float before it multiplies the consumption.
    const float pct = 33.3f, kwh = 7.7f;
    const float want = (pct / 100.0f) * kwh;
    const views::Value data = dashboardData(Config{}, {{"01/01", pct, kwh}});
    EXPECT_EQ(entry(data, "GreenEnergyPercents"), views::Value::list({want}));
    // The same value computed in double and then rounded differs here.
    EXPECT_NE(static_cast<float>(static_cast<double>(pct) / 100.0 * kwh), want);
}

TEST(DashboardData, EmptyCacheGivesEmptyListsAndZeroAverages) {
    const views::Value data = dashboardData(Config{}, {});
    EXPECT_EQ(entry(data, "Labels"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "GreenEnergyPercents"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "EnergyConsumptions"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "GreenEnergyPercent"), views::Value(0.0f));
    EXPECT_EQ(entry(data, "PerDayUsage"), views::Value(0.0f));
}

TEST(DashboardData, CarriesTheUpdateTimeWithItsOffsetAndTheZone) {
    const testsupport::ScopedZone zone("Europe/Berlin");
    Freshness freshness{clocks::localTime(2024, 1, 15, 9, 30, 5), "Europe/Berlin"};
    const views::Value data = dashboardData(Config{}, {{"15/01", 50, 1}}, freshness);
    EXPECT_EQ(entry(data, "UpdatedAt"), views::Value("2024-01-15T09:30:05+01:00"));
    EXPECT_EQ(entry(data, "TimeZone"), views::Value("Europe/Berlin"));
    EXPECT_EQ(data.asMap().size(), 8u);
}

// A theme that prints the freshness values, over a cache.json of a test's own.
class RenderIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        theme_.write("base.html", "{{embed}}");
        theme_.write("index.html", "{{.UpdatedAt}}|{{.TimeZone}}|{{range .Labels}}{{.}},{{end}}");
        ASSERT_TRUE(engine_.load());
    }
    // cache.json holding one day, last written at `t`.
    void writeCache(const clocks::Time& t) {
        data_.write("cache.json", R"([{"date":"15/01","green_energy_percentage":50,)"
                                  R"("polled_smart_energy_summation":1}])");
        const auto micros = t.instant.time_since_epoch().count();
        const timespec times[2] = {{micros / 1000000, 0}, {micros / 1000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (data_.path() / "cache.json").c_str(), times, 0), 0);
    }

    testsupport::TempDir theme_;
    testsupport::TempDir data_;
    views::Engine engine_{theme_.path(), ".html"};
    Config config_;
    WeekStore week_{data_.path()};
};

TEST_F(RenderIndex, ShowsWhenTheCacheWasWrittenAndTheZone) {
    const testsupport::ScopedZone zone("Europe/Berlin");
    writeCache(clocks::localTime(2024, 1, 15, 9, 30, 5));
    PageContext ctx{config_, engine_, false, &week_};
    web::Response res;
    ASSERT_TRUE(renderIndex(ctx, web::Request{}, res));
    EXPECT_EQ(res.body, "2024-01-15T09:30:05+01:00|Europe/Berlin|15/01,");
    EXPECT_FALSE(res.header("Refresh"));
}

TEST_F(RenderIndex, AnUnreadableCacheAsksTheBrowserToComeBack) {
    PageContext ctx{config_, engine_, false, &week_};
    const struct {
        const char* name;
        std::optional<std::string> text;  // nullopt: no cache.json
        std::string error;
    } cases[] = {
        {"before the first data", std::nullopt, "open cache.json: no such file or directory"},
        {"damaged", "[{", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) data_.write("cache.json", *c.text);
        web::Response res;
        auto r = renderIndex(ctx, web::Request{}, res);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(res.header("Refresh"), "60");
        EXPECT_TRUE(res.body.empty());
    }
}

TEST_F(RenderIndex, ABrokenThemeIsNoReasonToComeBack) {
    writeCache(clocks::localTime(2024, 1, 15));
    testsupport::TempDir empty;
    views::Engine none(empty.path(), ".html");
    ASSERT_TRUE(none.load());
    PageContext ctx{config_, none, false, &week_};
    web::Response res;
    auto r = renderIndex(ctx, web::Request{}, res);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "render: template index does not exist");
    EXPECT_FALSE(res.header("Refresh"));
}

// Without a week store (tools, benchmarks) the page reads the working
// directory's cache.json afresh, with the same freshness and retry.
TEST_F(RenderIndex, WithoutAWeekStoreReadsTheFileAfresh) {
    const testsupport::ScopedZone zone("Europe/Berlin");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(data_.path());
    PageContext ctx{config_, engine_};
    web::Response missing;
    auto r = renderIndex(ctx, web::Request{}, missing);
    EXPECT_FALSE(r);
    EXPECT_EQ(missing.header("Refresh"), "60");

    writeCache(clocks::localTime(2024, 1, 15, 9, 30, 5));
    web::Response res;
    EXPECT_TRUE(renderIndex(ctx, web::Request{}, res));
    EXPECT_EQ(res.body, "2024-01-15T09:30:05+01:00|Europe/Berlin|15/01,");
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace solvik
