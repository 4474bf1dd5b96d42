/*
 * Checks the dashboard at two levels: the view data that dashboardData builds from a week, and the
 * page that renderIndex makes from a theme and a cache.json on disk. The data tests build a Week
 * in memory with a fixed write time. The page tests use a fixture with one folder for the theme
 * and one for the cache, and pass both to the handler in a PageContext. They also show when a
 * rendered page is reused, when it is made anew, and which errors ask the browser to return.
 */
#include "src/dashboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

// What the server sends as the body of `res`.
std::string bodyOf(const web::Response& res) {
    // renderIndex moves a finished page into sharedBody and empties body. After an error neither
    // is filled, and this gives "".
    return res.sharedBody ? *res.sharedBody : res.body;
}

const views::Value& entry(const views::Value& data, const char* key) {
    const views::Value* v = data.find(key);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_NE(v, nullptr) << key;
    // Static, so that the reference stays valid after the return. Otherwise the result points into
    // `data`, which the caller has to keep alive.
    static const views::Value nil;
    return v ? *v : nil;
}

// The view data of a week read from `entries`, written at 09:30:05 on 15
// January 2024 in Berlin.
views::Value dataOf(const Config& config, CacheFile entries) {
    const clocks::Time written = clocks::localTime(2024, 1, 15, 9, 30, 5);
    // The instant counts microseconds; the file identity takes nanoseconds.
    const auto ns = static_cast<std::int64_t>(written.instant.time_since_epoch().count()) * 1000;
    return dashboardData(config, *makeWeek(std::move(entries), FileIdentity{1, 2, 3, ns}));
}

TEST(DashboardData, HoldsTheGreenAmountsNotThePercentages) {
    Config config;
    config.Dashboard.Name = "Home";
    // The green amounts are 62.5 / 100 x 12.5 = 7.8125 and 50 / 100 x 3 = 1.5. The last day is
    // still running and is left out of the averages, so they are the first day's 62.5 and 12.5;
    // with both days they would be 56.25 and 7.75. These values are exact in binary, so plain
    // equality works.
    const views::Value data = dataOf(config, {{"09/04", 62.5f, 12.5f}, {"10/04", 50, 3}});

    EXPECT_EQ(entry(data, "Labels"), views::Value::list({"09/04", "10/04"}));
    EXPECT_EQ(entry(data, "GreenEnergyPercents"), views::Value::list({7.8125f, 1.5f}));
    EXPECT_EQ(entry(data, "EnergyConsumptions"), views::Value::list({12.5f, 3.0f}));
    EXPECT_EQ(entry(data, "GreenEnergyPercent"), views::Value(62.5f));
    EXPECT_EQ(entry(data, "PerDayUsage"), views::Value(12.5f));
    const views::Value* name = entry(data, "Defaults").find("DashboardName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, views::Value("Home"));
    // The six values of every dashboard, and when and where the days were counted.
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.asMap()) keys.push_back(key);
    // Sorted so that the comparison does not depend on the map's order. A key added to or dropped
    // from dashboardData fails here.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Defaults", "EnergyConsumptions",
                                              "GreenEnergyPercent", "GreenEnergyPercents", "Labels",
                                              "PerDayUsage", "TimeZone", "UpdatedAt"}));
}

// With no days the keys are still there, holding empty lists rather than nil, and the averages are
// 0 instead of a division by zero.
TEST(DashboardData, EmptyCacheGivesEmptyListsAndZeroAverages) {
    const views::Value data = dataOf(Config{}, {});
    EXPECT_EQ(entry(data, "Labels"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "GreenEnergyPercents"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "EnergyConsumptions"), views::Value(views::Value::List{}));
    EXPECT_EQ(entry(data, "GreenEnergyPercent"), views::Value(0.0f));
    EXPECT_EQ(entry(data, "PerDayUsage"), views::Value(0.0f));
}

TEST(DashboardData, CarriesTheUpdateTimeWithItsOffsetAndTheZone) {
    // Set before the data is built, since the expected offset follows from the zone: +01:00 is
    // Berlin's winter time.
    const testsupport::ScopedZone zone("Europe/Berlin");
    const views::Value data = dataOf(Config{}, {{"15/01", 50, 1}});
    EXPECT_EQ(entry(data, "UpdatedAt"), views::Value("2024-01-15T09:30:05+01:00"));
    EXPECT_EQ(entry(data, "TimeZone"), views::Value("Europe/Berlin"));
}

// A theme that prints the freshness values, over a cache.json of a test's own.
class RenderIndex : public ::testing::Test {
  protected:
    // The base view holds nothing but the embedded index, so a test can compare the whole page. If
    // loading fails, the ASSERT keeps the test body from running.
    void SetUp() override {
        theme_.write("base.html", "{{embed}}");
        theme_.write("index.html", "{{.UpdatedAt}}|{{.TimeZone}}|{{range .Labels}}{{.}},{{end}}");
        ASSERT_TRUE(engine_.load());
    }
    // cache.json holding one day, last written at `t`.
    void writeCache(const clocks::Time& t) {
        data_.write("cache.json", R"([{"date":"15/01","green_energy_percentage":50,)"
                                  R"("polled_smart_energy_summation":1}])");
        // Comes after the write, which itself sets the file's time to now. Access and modification
        // time both get whole seconds, which is as fine as the page shows.
        const auto micros = t.instant.time_since_epoch().count();
        const timespec times[2] = {{micros / 1000000, 0}, {micros / 1000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (data_.path() / "cache.json").c_str(), times, 0), 0);
    }

    // The engine and the store are built from these folders' paths. Members are initialised in
    // this order and destroyed in reverse, so the folders must stay declared first.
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
    EXPECT_EQ(bodyOf(res), "2024-01-15T09:30:05+01:00|Europe/Berlin|15/01,");
    EXPECT_FALSE(res.header("Refresh"));
    // The next request of this version sends the same bytes, not a copy.
    web::Response again;
    ASSERT_TRUE(renderIndex(ctx, web::Request{}, again));
    EXPECT_TRUE(again.sharedBody);
    // Compares the pointers, not the texts: both responses hold the same string. The check above
    // is needed because two null pointers would be equal as well.
    EXPECT_EQ(again.sharedBody, res.sharedBody);
}

TEST_F(RenderIndex, AnUnreadableCacheAsksTheBrowserToComeBack) {
    PageContext ctx{config_, engine_, false, &week_};
    // An empty `error` means that the message is not compared, only that there is one. The order
    // matters: the first case needs a folder without cache.json, and the second then writes one.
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
        // Written out rather than taken from kRetrySeconds, so a changed wait shows up here.
        EXPECT_EQ(res.header("Refresh"), "60");
        EXPECT_EQ(bodyOf(res), "");
    }
}

TEST_F(RenderIndex, ABrokenThemeIsNoReasonToComeBack) {
    writeCache(clocks::localTime(2024, 1, 15));
    testsupport::TempDir empty;
    views::Engine none(empty.path(), ".html");
    // A folder without templates loads successfully; the failure comes only when "index" is
    // rendered. By then the week has been read, so the path that sets Refresh is not taken.
    ASSERT_TRUE(none.load());
    PageContext ctx{config_, none, false, &week_};
    web::Response res;
    auto r = renderIndex(ctx, web::Request{}, res);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "render: template index does not exist");
    EXPECT_FALSE(res.header("Refresh"));
}

// The page is kept per version of the file and per context: another theme on
// the same week gets its own page, and a new version a new one.
TEST_F(RenderIndex, KeepsOnePagePerContextAndVersion) {
    writeCache(clocks::localTime(2024, 1, 15));
    testsupport::TempDir otherTheme;
    otherTheme.write("base.html", "other:{{embed}}");
    otherTheme.write("index.html", "{{range .Labels}}{{.}}{{end}}");
    views::Engine other(otherTheme.path(), ".html");
    ASSERT_TRUE(other.load());
    // Both contexts share one WeekStore but each has its own `dashboard`, where the pages are
    // kept.
    const PageContext mine{config_, engine_, false, &week_};
    const PageContext theirs{config_, other, false, &week_};
    auto body = [](const PageContext& ctx) {
        web::Response res;
        auto r = renderIndex(ctx, web::Request{}, res);
        // An error is returned in place of the page, so it appears in the failed comparison.
        return r ? bodyOf(res) : r.error();
    };
    EXPECT_TRUE(body(mine).ends_with("|15/01,"));
    EXPECT_EQ(body(theirs), "other:15/01");
    // Asks again after the other theme has rendered: a page kept with the week alone would now be
    // the other theme's.
    EXPECT_TRUE(body(mine).ends_with("|15/01,"));

    // The new text has the same length as the old, so the size does not give the change away. The
    // file's time does: it moves from January 2024 to now.
    data_.write("cache.json", R"([{"date":"16/01","green_energy_percentage":50,)"
                              R"("polled_smart_energy_summation":1}])");
    EXPECT_TRUE(body(mine).ends_with("|16/01,"));
    EXPECT_EQ(body(theirs), "other:16/01");
}

}  // namespace
}  // namespace solvik
