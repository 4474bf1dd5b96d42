#include "src/dashboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace solvik {
namespace {

// A double narrowed to float as the hardware does it, overflow giving an
// infinity (a plain cast of an out-of-range value is undefined behaviour).
float narrow(double d) {
    // FLT_MAX plus half its last unit: from here on, rounding gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= kOverflow) return d < 0 ? -kInfinity : kInfinity;
    return static_cast<float>(d);
}

views::Value floats(const std::vector<float>& values) {
    views::Value::List list;
    list.reserve(values.size());
    for (float v : values) list.emplace_back(v);
    return views::Value(std::move(list));
}

// A zone name as the zone database writes them: segments of letters, digits,
// "_", "-" and "+" separated by "/" ("America/Argentina/Buenos_Aires",
// "EST5EDT", "Etc/GMT+5"). Nothing else passes: no way out of the database's
// folder, no POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3").
bool isZoneName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    std::size_t segmentStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            std::string_view segment = name.substr(segmentStart, i - segmentStart);
            if (segment.empty()) return false;
            segmentStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
        if (!allowed) return false;
    }
    return true;
}

// The zone's name in a path into the zone database ("/usr/share/zoneinfo/
// Europe/Berlin", "../usr/share/zoneinfo/posix/Europe/Berlin"), or empty.
std::string nameInDatabasePath(std::string_view path) {
    constexpr std::string_view kMarker = "zoneinfo/";
    const std::size_t at = path.rfind(kMarker);
    if (at == std::string_view::npos) return {};
    std::string_view name = path.substr(at + kMarker.size());
    // The database's variants with and without leap seconds hold the same names.
    for (std::string_view variant : {"posix/", "right/"}) {
        if (name.starts_with(variant)) name.remove_prefix(variant.size());
    }
    return isZoneName(name) ? std::string(name) : std::string();
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string offsetText(std::chrono::seconds offset) {
    const long long minutes = std::chrono::abs(offset).count() / 60;
    std::string text(1, offset.count() < 0 ? '-' : '+');
    auto twoDigits = [&text](long long v) {
        text += static_cast<char>('0' + v / 10 % 10);
        text += static_cast<char>('0' + v % 10);
    };
    twoDigits(minutes / 60);  // zones lie within a day of UTC
    text += ':';
    twoDigits(minutes % 60);
    return text;
}

}  // namespace

std::string timeZoneName(const ZoneSources& sources, clocks::Instant now) {
    if (sources.tz) {
        std::string_view tz = *sources.tz;
        if (tz.empty()) return "UTC";
        if (tz.front() == ':') tz.remove_prefix(1);
        if (tz.starts_with('/')) {
            std::string name = nameInDatabasePath(tz);
            if (!name.empty() && isRegularFile(std::filesystem::path(tz))) return name;
        } else if (isZoneName(tz) && isRegularFile(sources.zoneinfo / tz)) {
            return std::string(tz);
        }
        return offsetText(clocks::localOffset(now));
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(sources.localtime, ec);
    if (!ec) {
        std::string name = nameInDatabasePath(target.string());
        if (!name.empty() && isRegularFile(sources.localtime)) return name;
    } else if (!std::filesystem::exists(sources.localtime, ec) && !ec) {
        return "UTC";  // no zone setting: the C library counts in UTC
    }
    return offsetText(clocks::localOffset(now));
}

std::string timeZoneName(clocks::Instant now) {
    ZoneSources sources;
    if (const char* tz = std::getenv("TZ")) sources.tz = tz;
    if (const char* dir = std::getenv("TZDIR"); dir && *dir) sources.zoneinfo = dir;
    return timeZoneName(sources, now);
}

std::optional<clocks::Time> cacheWrittenAt(const std::filesystem::path& folder) {
    struct stat st {};
    const std::filesystem::path path =
        folder.empty() ? std::filesystem::path(kCacheFileName) : folder / kCacheFileName;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return clocks::toLocal(clocks::Instant(since));
}

float sevenDaysAverageExcludingCurrentDay(std::span<const float> data) {
    // With no finished day there is nothing to average: show 0, not NaN.
    if (data.size() < 2) return 0;
    const std::span<const float> finished = data.first(data.size() - 1);
    float sum = 0;
    for (float v : finished) sum += v;
    const float avg = sum / static_cast<float>(finished.size());
    return narrow(std::floor(static_cast<double>(avg) * 100.0)) / 100.0f;
}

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
    if (freshness.updatedAt) data.set("UpdatedAt", clocks::formatRfc3339(*freshness.updatedAt));
    if (!freshness.timeZone.empty()) data.set("TimeZone", freshness.timeZone);
    return data;
}

web::HandlerResult renderIndex(const PageContext& ctx, const std::filesystem::path& folder,
                               web::Response& res) {
    // Taken before the entries are read: a file replaced in between shows
    // figures newer than the time, never older ones.
    const std::optional<clocks::Time> updatedAt = cacheWrittenAt(folder);
    auto cache = readCache(folder);
    if (!cache) {
        // Before the first data (or while the file is damaged) a wall tablet
        // comes back by itself once the refresh has written the file.
        res.setHeader("Refresh", std::to_string(kRetrySeconds));
        return std::unexpected(std::move(cache.error()));
    }
    const Freshness freshness{updatedAt, timeZoneName(clocks::systemClock().now())};
    return renderPage(ctx, "index", dashboardData(ctx.config, *cache, freshness), res);
}

web::HandlerResult renderIndex(const PageContext& ctx, const web::Request&, web::Response& res) {
    return renderIndex(ctx, std::filesystem::path(), res);
}

}  // namespace solvik
