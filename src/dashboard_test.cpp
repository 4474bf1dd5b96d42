#include "src/dashboard.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace solvik
