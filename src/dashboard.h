#pragma once
// The dashboard: the per-day series and the two averages that the theme's view
// "index" receives, and the handler that renders them from cache.json. Safe
// from any thread.

#include "lib/views/engine.h"
#include "src/config.h"
#include "src/pages.h"
#include "src/week.h"

namespace solvik {

// The two averages (sevenDaysAverageExcludingCurrentDay) and the green
// amount (greenAmount) are the week's own figures: src/week.h.

// The view data of "index": Defaults; Labels (the dates); GreenEnergyPercents
// (each day's green amount, percentage / 100 x consumption, in the meter's
// unit); EnergyConsumptions; GreenEnergyPercent and PerDayUsage (the averages
// of the percentages and the consumptions over the finished days); UpdatedAt
// (when cache.json was written, RFC 3339 text with its offset) and TimeZone.
views::Value dashboardData(const Config& config, const Week& week);

// How long a browser that shows the dashboard's error waits before it asks
// again: before the first data, the first refresh soon writes cache.json.
inline constexpr int kRetrySeconds = 60;

// The dashboard page: "index" inside "base" from the week that ctx.week holds
// (which must be set), in the request's language (pageLanguage). The page is
// rendered once per version of cache.json and language and kept in
// ctx.dashboard: it depends only on the file, the language, the settings and
// the theme, and the last two never change while the server runs; its bytes go
// out as res.sharedBody, never copied per request. A cache.json
// that cannot be read or decoded is the error (nothing is rendered), with the
// header "Refresh: 60" so that a wall tablet asks again by itself.
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);

}  // namespace solvik
