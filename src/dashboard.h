#pragma once
// The dashboard: the per-day series and the two averages that the theme's view
// "index" receives, and the handler that renders them from cache.json. Safe
// from any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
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

// How fresh the figures are, for the view "index".
struct Freshness {
    // When cache.json was last written, in the local zone; nullopt: unknown.
    std::optional<clocks::Time> updatedAt;
    // The zone the days are counted in (timeZoneName); empty: unknown.
    std::string timeZone;
};

// The view data of "index": Defaults; Labels (the dates); GreenEnergyPercents
// (each day's green amount, percentage / 100 x consumption, in the meter's
// unit); EnergyConsumptions; GreenEnergyPercent and PerDayUsage (the averages
// of the percentages and the consumptions over the finished days); and, when
// known, UpdatedAt (RFC 3339 text with its offset) and TimeZone.
views::Value dashboardData(const Config& config, const CacheFile& cache,
                           const Freshness& freshness = {});

// The local time of cache.json's last modification in `folder` (empty: the
// working directory); nullopt when the file cannot be examined.
std::optional<clocks::Time> cacheWrittenAt(const std::filesystem::path& folder = {});

// Where the local zone's name comes from: TZ (nullopt when unset), the
// system's zone setting (a symbolic link into the zone database), and the
// zone database's folder.
struct ZoneSources {
    std::optional<std::string_view> tz;
    std::filesystem::path localtime = "/etc/localtime";
    std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
};

// The name of the zone in which local days are counted: the zone database's
// name ("Europe/Berlin") when TZ names a zone of the database (":" in front and
// a path into the database allowed), or, with TZ unset, when the system's
// setting links into it; "UTC" for an empty TZ or no system setting at all;
// otherwise (a POSIX rule, an unknown name, a copied zone file) the offset
// from UTC at `now`, as "+01:00" or "-05:30".
std::string timeZoneName(const ZoneSources& sources, clocks::Instant now);
// The same for this process: TZ, /etc/localtime and TZDIR (when set) as the
// zone database's folder.
std::string timeZoneName(clocks::Instant now);

// How long a tablet that shows the dashboard's error waits before it asks
// again: the first refresh soon writes cache.json.
inline constexpr int kRetrySeconds = 60;

// The dashboard page from the cache.json in `folder` (empty: the working
// directory), read afresh; "index" inside "base". A cache.json that cannot be
// read or decoded is the error (nothing is rendered), with the header
// "Refresh: 60" set so that a browser asks again.
web::HandlerResult renderIndex(const PageContext& ctx, const std::filesystem::path& folder,
                               web::Response& res);
// The handler of "/" in normal mode: renderIndex on the working directory.
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);

}  // namespace solvik
