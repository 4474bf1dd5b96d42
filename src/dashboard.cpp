#include "src/dashboard.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <vector>

namespace solvik {
namespace {

views::Value floats(const std::vector<float>& values) {
    views::Value::List list;
    list.reserve(values.size());
    for (float v : values) list.emplace_back(v);
    return views::Value(std::move(list));
}

// How fresh the cache.json of the working directory is, for a dashboard that
// reads the file afresh.
Freshness freshnessOfCacheFile() {
    Freshness freshness;
    struct stat st {};
    if (::stat(kCacheFileName, &st) == 0) {
        const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        freshness.updatedAt = clocks::toLocal(clocks::Instant(since));
    }
    freshness.timeZone = clocks::localZoneName(freshness.updatedAt ? freshness.updatedAt->instant
                                                                   : clocks::systemClock().now());
    return freshness;
}

// A cache.json that cannot be read is an error the next refresh may mend:
// before the first data, a wall tablet comes back by itself.
web::HandlerResult cacheUnreadable(web::Response& res, std::string error) {
    res.setHeader("Refresh", std::to_string(kRetrySeconds));
    return std::unexpected(std::move(error));
}

}  // namespace

views::Value dashboardData(const Config& config, const CacheFile& cache,
                           const Freshness& freshness) {
    views::Value::List labels;
    std::vector<float> greenEnergyPercents;
    std::vector<float> greenEnergyConsumptionAbsolute;
    std::vector<float> energyConsumptions;
    // Every series has one element per day: one allocation each, not a
    // regrowth per doubling, on every dashboard request.
    labels.reserve(cache.size());
    greenEnergyPercents.reserve(cache.size());
    greenEnergyConsumptionAbsolute.reserve(cache.size());
    energyConsumptions.reserve(cache.size());
    for (const CacheEntry& e : cache) {
        labels.emplace_back(e.Date);
        greenEnergyPercents.push_back(e.GreenEnergyPercentage);
        greenEnergyConsumptionAbsolute.push_back(
            greenAmount(e.GreenEnergyPercentage, e.PolledSmartEnergySummation));
        energyConsumptions.push_back(e.PolledSmartEnergySummation);
    }
    const float perDayUsage = sevenDaysAverageExcludingCurrentDay(energyConsumptions);

    views::Value data;
    data.set("Defaults", getTemplateDefaults(config));
    data.set("Labels", views::Value(std::move(labels)));
    data.set("GreenEnergyPercents", floats(greenEnergyConsumptionAbsolute));
    data.set("EnergyConsumptions", floats(energyConsumptions));
    data.set("GreenEnergyPercent", sevenDaysAverageExcludingCurrentDay(greenEnergyPercents));
    data.set("PerDayUsage", perDayUsage);
    if (freshness.updatedAt) data.set("UpdatedAt", clocks::formatRfc3339(*freshness.updatedAt));
    if (!freshness.timeZone.empty()) data.set("TimeZone", freshness.timeZone);
    return data;
}

web::HandlerResult renderIndex(const PageContext& ctx, const web::Request&, web::Response& res) {
    if (!ctx.week) {
        // Taken before the entries are read: a file replaced in between shows
        // figures newer than the time, never older ones.
        const Freshness freshness = freshnessOfCacheFile();
        auto cache = readCache();
        if (!cache) return cacheUnreadable(res, std::move(cache.error()));
        return renderPage(ctx, "index", dashboardData(ctx.config, *cache, freshness), res);
    }
    auto week = ctx.week->current();
    if (!week) return cacheUnreadable(res, std::move(week.error()));
    const Week& w = **week;
    const auto& page = w.page.get([&]() -> std::expected<web::Response, std::string> {
        web::Response rendered;
        const Freshness freshness{w.updatedAt, w.timeZone};
        auto done =
            renderPage(ctx, "index", dashboardData(ctx.config, w.entries, freshness), rendered);
        if (!done) return std::unexpected(std::move(done.error()));
        return rendered;
    });
    if (!page) return std::unexpected(page.error());
    res = *page;
    return {};
}

}  // namespace solvik
