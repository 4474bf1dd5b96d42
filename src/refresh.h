#pragma once
// The cache refresh: one run fetches the week of both sensors, joins the two
// daily series and replaces cache.json; the hourly job repeats it. A run keeps
// nothing between runs and may overlap another run: each replaces the whole
// file in one step.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/clock/scheduler.h"
#include "lib/fetch/fetch.h"
#include "src/config.h"
#include "src/refresh_metrics.h"

namespace solvik {

// What a run depends on besides the settings; the defaults are the real ones.
struct RefreshOptions {
    const clocks::Clock* clock = &clocks::systemClock();
    std::filesystem::path folder;  // holds cache.json; empty: the working directory
    fetch::Options fetch;
    std::FILE* log = stdout;  // where a failed run prints its one line
    // Where each run records its times and failures (for /metrics); null: nowhere.
    RefreshMetrics* metrics = &refreshMetrics();
};

// One refresh run. It reports a failure only by printing one line to
// options.log, a fixed context ending in " -" followed directly by the error:
//   "Error updating cached data for FossilPercentage -<error>" (the meter is not asked),
//   "Error updating cached data for PolledSmartEnergySummation -<error>",
//   "Error saving cached data to file -<error>".
// In each case cache.json keeps its previous content. A successful run prints nothing.
// Its start, end and failure go to options.metrics.
void updateCache(const Config& config, const RefreshOptions& options = {});

// Creates and starts the hourly job of updateCache on its own copy of `config`.
std::unique_ptr<clocks::HourlyScheduler> startHourlyRefresh(const Config& config,
                                                            RefreshOptions options = {});

}  // namespace solvik
