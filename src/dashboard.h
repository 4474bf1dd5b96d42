#pragma once
// The dashboard: the per-day series and the two averages that the theme's view
// "index" receives, and the handler that renders them from cache.json. Safe
// from any thread.

#include <optional>
#include <span>
#include <string>

#include "lib/clock/clock.h"
#include "lib/views/engine.h"
#include "src/cache.h"
#include "src/config.h"
#include "src/pages.h"
#include "src/week.h"

namespace solvik {

// The two averages (sevenDaysAverageExcludingCurrentDay) and the green
// amount (greenAmount) are the week's own figures: src/week.h.

// How fresh the figures are, for the view "index".
struct Freshness {
    // When cache.json was last written, in the local zone; nullopt: unknown.
    std::optional<clocks::Time> updatedAt;
    // The zone the days are counted in (clocks::localZoneName); empty: unknown.
    std::string timeZone;
};

// The view data of "index": Defaults; Labels (the dates); GreenEnergyPercents
// (each day's green amount, percentage / 100 x consumption, in the meter's
// unit); EnergyConsumptions; GreenEnergyPercent and PerDayUsage (the averages
// of the percentages and the consumptions over the finished days); and, when
// known, UpdatedAt (RFC 3339 text with its offset) and TimeZone.
views::Value dashboardData(const Config& config, const CacheFile& cache,
                           const Freshness& freshness = {});

// How long a browser that shows the dashboard's error waits before it asks
// again: before the first data, the first refresh soon writes cache.json.
inline constexpr int kRetrySeconds = 60;

// The dashboard page: "index" inside "base" from cache.json. With a week
// store in the context the page is rendered once per version of the file and
// its stored answer sent again (it depends only on the file, the settings and
// the theme, and the last two never change while the server runs); without
// one, cache.json is read afresh. A cache.json that cannot be read or decoded
// is the error (nothing is rendered), with the header "Refresh: 60" so that a
// wall tablet asks again by itself.
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);

}  // namespace solvik
