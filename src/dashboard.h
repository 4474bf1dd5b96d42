#pragma once
// The dashboard: the per-day series and the two averages that the theme's view
// "index" receives, and the handler that renders them from cache.json. Safe
// from any thread.

#include <span>

#include "lib/views/engine.h"
#include "src/cache.h"
#include "src/config.h"
#include "src/pages.h"

namespace solvik {

// The average of every element but the last (the current, unfinished day), in
// 32-bit steps: the sum rounded after each addition, divided by the count,
// then cut down (never rounded up) to hundredths. 0 for no elements, and for
// one element (no finished day).
float sevenDaysAverageExcludingCurrentDay(std::span<const float> data);

// The view data of "index": Defaults; Labels (the dates); GreenEnergyPercents
// (each day's green amount, percentage / 100 x consumption, in the meter's
// unit); EnergyConsumptions; GreenEnergyPercent and PerDayUsage (the averages
// of the percentages and the consumptions over the finished days).
views::Value dashboardData(const Config& config, const CacheFile& cache);

// The dashboard page: reads cache.json afresh and renders "index" inside
// "base". A cache.json that cannot be read is the error, and nothing is rendered.
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);

}  // namespace solvik
