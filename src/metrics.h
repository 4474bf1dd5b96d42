#pragma once
// /metrics in the Prometheus text exposition format 0.0.4: the week's figures,
// what the refresh runs did, the build, and the standard process figures.
// Every family has # HELP and # TYPE; names carry their unit; counters end in
// _total; no label takes a value per date, so the set of series never grows.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "src/refresh_metrics.h"
#include "src/week.h"

namespace solvik {

// The Content-Type of the text format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard process figures, read from /proc/self.
struct ProcessFigures {
    std::uint64_t residentBytes = 0;
    std::uint64_t openFds = 0;    // without the one that counting them takes
    double startTimeSeconds = 0;  // Unix seconds
    bool operator==(const ProcessFigures&) const = default;
};

// Reads them now; a figure that cannot be read is 0.
ProcessFigures readProcessFigures();

// The process figures read at most once per `interval`, so that a scrape costs
// no more than a page: between two reads, callers get the last one. Safe to
// share between threads.
class ProcessSampler {
  public:
    explicit ProcessSampler(std::chrono::milliseconds interval = std::chrono::seconds(1))
        : interval_(interval) {}
    ProcessFigures get();
    std::chrono::milliseconds interval() const { return interval_; }

  private:
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> readAt_;
    ProcessFigures last_;
};

// The week's families: today's and yesterday's consumption, the green share of
// both as ratios, the two averages of the finished days (the dashboard's), and
// the file's modification time. A day that the week lacks has no sample.
std::string weekMetrics(const Week& week);

// The whole exposition: solvik_build_info{version=...}, `weekPart` (from
// weekMetrics), the refresh families and the process families.
std::string metricsText(std::string_view version, std::string_view weekPart,
                        const RefreshMetrics::Snapshot& refresh, const ProcessFigures& process);

}  // namespace solvik
