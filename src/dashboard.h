#pragma once
// The dashboard: the per-day series and the two averages that the theme's view
// "index" receives, and the handler that renders them from cache.json. Safe
// from any thread.

#include <span>

#include "lib/views/engine.h"
#include "src/cache.h"
#include "src/config.h"
#include "src/pages.h"
#include "src/week.h"

namespace solvik {

// The two averages (sevenDaysAverageExcludingCurrentDay) and the green
// amount (greenAmount) are the week's own figures: src/week.h.

// The view data of "index": Defaults; Labels (the dates); GreenEnergyPercents
// (each day's green amount, percentage / 100 x consumption, in the meter's
// unit); EnergyConsumptions; GreenEnergyPercent and PerDayUsage (the averages
// of the percentages and the consumptions over the finished days).
views::Value dashboardData(const Config& config, const CacheFile& cache);

// The dashboard page: "index" inside "base" from cache.json. With a week
// store in the context the page is rendered once per version of the file and
// its stored answer sent again (it depends only on the file, the settings and
// the theme, and the last two never change while the server runs); without
// one, cache.json is read afresh. A cache.json that cannot be read is the
// error, and nothing is rendered.
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);

}  // namespace solvik
