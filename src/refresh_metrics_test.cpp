/*
 * Drives its own RefreshMetrics through five finished runs and a sixth that only starts, at fixed
 * times, and checks the figures left at the end.
 */
#include "src/refresh_metrics.h"

#include <gtest/gtest.h>

namespace solvik {
namespace {

clocks::Instant at(std::int64_t unixSeconds) {
    return clocks::Instant{std::chrono::seconds{unixSeconds}};
}

TEST(RefreshMetrics, CountsFailuresBySeriesAndKeepsTheLastTimes) {
    RefreshMetrics m;
    EXPECT_EQ(m.snapshot().lastAttemptSeconds, 0);
    const std::uint64_t unchanged = m.changes();

    m.started(at(1000));
    m.finished(at(1000), at(1002), RefreshFailure::FossilPercentage);
    m.started(at(2000));
    m.finished(at(2000), at(2001), RefreshFailure::PolledSmartEnergySummation);
    m.started(at(3000));
    // The one success; its quarter second shows up below as 3000.25, so fractions of a second are
    // kept.
    m.finished(at(3000), at(3000) + std::chrono::milliseconds(250), std::nullopt);
    m.started(at(4000));
    m.finished(at(4000), at(4003), RefreshFailure::CacheWrite);
    m.started(at(5000));
    m.finished(at(5000), at(5004), RefreshFailure::FossilPercentage);
    m.started(at(6000));  // still running

    const auto s = m.snapshot();
    EXPECT_EQ(s.fossilPercentageFailures, 2u);
    EXPECT_EQ(s.polledSmartEnergySummationFailures, 1u);
    EXPECT_EQ(s.cacheFileFailures, 1u);
    EXPECT_EQ(s.lastAttemptSeconds, 6000);
    EXPECT_EQ(s.lastSuccessSeconds, 3000.25);
    // From the failed run at 5000: a failure sets the duration too, and the run still going leaves
    // it alone.
    EXPECT_EQ(s.lastDurationSeconds, 4);
    EXPECT_NE(m.changes(), unchanged);
}

}  // namespace
}  // namespace solvik
