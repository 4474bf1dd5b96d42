#include "src/refresh.h"

#include <cstdio>
#include <optional>
#include <string>

#include "src/api.h"
#include "src/cache.h"

namespace solvik {
namespace {

// Prints one whole line and flushes it: the log is a container's log.
void printLine(std::FILE* out, const std::string& context, const std::string& error) {
    std::string line = context + error + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// The day's label: two-digit day, "/", two-digit month, in the day's own zone.
std::string dateLabel(const clocks::Time& t) {
    clocks::Date d = clocks::dateOf(t);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u/%02u", d.day % 100, d.month % 100);
    return buf;
}

// One run of updateCache: the step that failed (after its line), or nullopt.
std::optional<RefreshFailure> refreshRun(const Config& config, const RefreshOptions& options) {
    const clocks::Clock& clock = *options.clock;
    clocks::Time endTime = clocks::localNow(clock);
    clocks::Time startTime = clocks::startOfDay(clocks::addDays(clocks::dateOf(endTime), -7));

    auto green = historyAverageAndConvertToGreen(config, config.Sensors.FossilPercentage, startTime,
                                                 endTime, clock, options.fetch);
    if (!green) {
        printLine(options.log, "Error updating cached data for FossilPercentage -", green.error());
        return RefreshFailure::FossilPercentage;
    }
    auto meter = historyDelta(config, config.Sensors.PolledSmartEnergySummation, startTime, endTime,
                              clock, options.fetch);
    if (!meter) {
        printLine(options.log, "Error updating cached data for PolledSmartEnergySummation -",
                  meter.error());
        return RefreshFailure::PolledSmartEnergySummation;
    }
    // Both series hold eight days or none; a meter without a usable reading
    // has nothing to join the green days with.
    if (meter->size() < green->size()) {
        printLine(options.log, "Error updating cached data for PolledSmartEnergySummation -",
                  "no usable readings for " + config.Sensors.PolledSmartEnergySummation);
        return RefreshFailure::PolledSmartEnergySummation;
    }

    CacheFile entries;
    entries.reserve(green->size());
    for (std::size_t i = 0; i < green->size(); ++i) {
        entries.push_back({dateLabel((*green)[i].DayTime), (*green)[i].Value, (*meter)[i].Value});
    }
    if (auto written = writeCache(entries, options.folder); !written) {
        printLine(options.log, "Error saving cached data to file -", written.error());
        return RefreshFailure::CacheWrite;
    }
    return std::nullopt;
}

}  // namespace

void updateCache(const Config& config, const RefreshOptions& options) {
    const clocks::Instant started = options.clock->now();
    if (options.metrics) options.metrics->started(started);
    const std::optional<RefreshFailure> failure = refreshRun(config, options);
    if (options.metrics) options.metrics->finished(started, options.clock->now(), failure);
}

std::unique_ptr<clocks::HourlyScheduler> startHourlyRefresh(const Config& config,
                                                            RefreshOptions options) {
    const clocks::Clock& clock = *options.clock;
    auto scheduler = std::make_unique<clocks::HourlyScheduler>(
        clock, [config, options] { updateCache(config, options); });
    scheduler->start();
    return scheduler;
}

}  // namespace solvik
