#include "src/dashboard.h"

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

}  // namespace

views::Value dashboardData(const Config& config, const CacheFile& cache) {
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
    return data;
}

web::HandlerResult renderIndex(const PageContext& ctx, const web::Request&, web::Response& res) {
    if (!ctx.week) {
        auto cache = readCache();
        if (!cache) return std::unexpected(std::move(cache.error()));
        return renderPage(ctx, "index", dashboardData(ctx.config, *cache), res);
    }
    auto week = ctx.week->current();
    if (!week) return std::unexpected(std::move(week.error()));
    const Week& w = **week;
    const auto& page = w.page.get([&]() -> std::expected<web::Response, std::string> {
        web::Response rendered;
        auto done = renderPage(ctx, "index", dashboardData(ctx.config, w.entries), rendered);
        if (!done) return std::unexpected(std::move(done.error()));
        return rendered;
    });
    if (!page) return std::unexpected(page.error());
    res = *page;
    return {};
}

}  // namespace solvik
