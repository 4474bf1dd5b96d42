#include "src/dashboard.h"

#include <cmath>
#include <limits>
#include <vector>

namespace solvik {
namespace {

// A double narrowed to float as the hardware does it, overflow giving an
// infinity (a plain cast of an out-of-range value is undefined behaviour).
float narrow(double d) {
    // FLT_MAX plus half its last unit: from here on, rounding gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
    return static_cast<float>(d);
}

views::Value floats(const std::vector<float>& values) {
    views::Value::List list;
    list.reserve(values.size());
    for (float v : values) list.emplace_back(v);
    return views::Value(std::move(list));
}

}  // namespace

float sevenDaysAverageExcludingCurrentDay(std::span<const float> data) {
    // With no finished day there is nothing to average: show 0, not NaN.
    if (data.size() < 2) return 0;
    const std::span<const float> finished = data.first(data.size() - 1);
    float sum = 0;
    for (float v : finished) sum += v;
    const float avg = sum / static_cast<float>(finished.size());
    return narrow(std::floor(static_cast<double>(avg) * 100.0)) / 100.0f;
}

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
        const float share = e.GreenEnergyPercentage / 100.0f;
        greenEnergyConsumptionAbsolute.push_back(share * e.PolledSmartEnergySummation);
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
    auto cache = readCache();
    if (!cache) return std::unexpected(std::move(cache.error()));
    return renderPage(ctx, "index", dashboardData(ctx.config, *cache), res);
}

}  // namespace solvik
