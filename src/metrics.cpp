/*
 * Writes the metrics page in the Prometheus text format, from a parsed week, the refresh counters
 * and figures of the running process. weekMetrics() renders the week's gauges into a text of their
 * own, which metricsText() sets between the build information and the refresh figures. The process
 * figures come from /proc through ProcessSampler, which keeps the last reading under a mutex and
 * renews it once its interval has passed. A figure that cannot be read becomes 0, so the page is
 * still written.
 */
#include "src/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "lib/files/files.h"
#include "lib/numbers/numbers.h"

namespace solvik {
namespace {

double unixSeconds(clocks::Instant t) {
    // The count is taken as microseconds: 1766225730500000 becomes 1766225730.5. Present-day
    // values are below 2^53, so the conversion to double loses nothing before the division.
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

// A sample value as the text format writes it: the shortest digits that read
// back as the same double ("1766225730.5", "0", "1e+21").
std::string sampleValue(double v) {
    char buf[32];
    // Without a format argument to_chars picks the shortest form that reads back the same, and it
    // ignores the locale, so the decimal sign is always a point. The longest double takes 24
    // characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // the buffer always suffices
    // to_chars writes no terminating null; `end` alone marks where the text stops.
    return std::string(buf, end);
}

// A 32-bit figure: its shortest digits, or "NaN", "+Inf", "-Inf", which the
// format spells as numbers::shortForm does.
std::string sampleValue(float v) {
    // The value must stay a float up to here: widened to double, 0.1f would print as
    // 0.10000000149011612. shortForm() steps in when jsonForm() has no text for the value.
    auto text = numbers::jsonForm(v);
    return text ? std::move(*text) : numbers::shortForm(v);
}

// Opens a metric family. It has to come once per name and before the samples of that name. `help`
// is written unescaped, so it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// For samples without labels. The value arrives as text, so that the caller picks the number
// format.
void sample(std::string& out, std::string_view name, const std::string& value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

// A label value with \, " and line feeds escaped as the format asks.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A raw line feed would end the sample halfway, so it becomes a backslash and the
            // letter n.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Without a value the family is still declared but has no sample: a missing day then reads as
// absent, not as a consumption of 0.
void gauge(std::string& out, std::string_view name, std::string_view help,
           const std::optional<std::string>& value) {
    family(out, name, "gauge", help);
    if (value) sample(out, name, *value);
}

// A whole number's text; 0 for anything else.
unsigned long long wholeNumber(std::string_view text) {
    unsigned long long v = 0;
    // from_chars takes neither leading blanks nor a sign, and reports a number too large for the
    // type as an error, which gives 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc{} ? v : 0;
}

// The process's start: its start in clock ticks after boot (field 22 of
// /proc/self/stat) plus the boot time (btime of /proc/stat).
double readStartTime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name (field 2) may hold blanks and parentheses: count
    // from the last ")".
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // The rest of the line begins with field 3, which is why the count below starts at 3 and not
    // at 1.
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) ticks = wholeNumber(field);
    }
    std::ifstream system("/proc/stat");
    unsigned long long boot = 0;
    while (std::getline(system, line)) {
        // "btime " with its blank is six characters long, so the number starts at index 6.
        if (line.starts_with("btime ")) boot = wholeNumber(std::string_view(line).substr(6));
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot == 0 || hz <= 0) return 0;
    // Ticks are divided as doubles to keep the fraction: boot 1766000000 and 12345 ticks at 100
    // per second give 1766000123.45. Without a boot time the sum would be no Unix time, hence the
    // 0 above.
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

std::uint64_t readResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // statm counts in pages, the total size first. `size` is read only to reach the second field;
    // 2500 resident pages of 4096 bytes make 10240000.
    if (!(statm >> size >> resident)) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<unsigned long long>(page) : 0;
}

std::uint64_t countOpenFds() {
    const files::Dir dir(::opendir("/proc/self/fd"));
    if (!dir) return 0;
    std::uint64_t n = 0;
    while (dirent* e = ::readdir(dir.get())) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (e->d_name[0] != '.') ++n;
    }
    // With 0, 1 and 2 open the listing shows four entries, as reading the folder opens one more,
    // and 3 is returned. The test keeps an unsigned 0 from wrapping round.
    return n > 0 ? n - 1 : 0;  // the folder's own descriptor
}

}  // namespace

ProcessFigures readProcessFigures() {
    // The start does not move: read it once.
    static const double startTime = readStartTime();
    return ProcessFigures{readResidentBytes(), countOpenFds(), startTime};
}

ProcessFigures ProcessSampler::get() {
    // Taken before the lock, so a thread that had to wait may hold a time older than readAt_. The
    // difference is then negative, which is below the interval, and it gets the reading just made.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // readAt_ is empty until the first call, which therefore always reads. The lock is held during
    // the reading, so callers at the same moment share one pass over /proc.
    if (!readAt_ || now - *readAt_ >= interval_) {
        last_ = readProcessFigures();
        readAt_ = now;
    }
    return last_;
}

std::string weekMetrics(const Week& week) {
    const std::size_t n = week.days.size();
    // Days are in order of time with the current one last. A week of one day has no yesterday, and
    // an empty week has neither; the null pointers become gauges without a sample.
    const WeekDay* today = n >= 1 ? &week.days[n - 1] : nullptr;
    const WeekDay* yesterday = n >= 2 ? &week.days[n - 2] : nullptr;
    auto consumption = [](const WeekDay* d) -> std::optional<std::string> {
        if (!d) return std::nullopt;
        return sampleValue(d->consumption);
    };
    auto ratio = [](const WeekDay* d) -> std::optional<std::string> {
        if (!d) return std::nullopt;
        // 100.0f and not 100.0: the quotient stays a float and takes the float overload of
        // sampleValue(). 42.5 percent gives 0.425.
        return sampleValue(d->greenSharePercent / 100.0f);
    };
    std::string out;
    out.reserve(2048);
    gauge(out, "solvik_consumption_today_kwh",
          "Consumption of the current day so far (the last day of cache.json), in kWh.",
          consumption(today));
    gauge(out, "solvik_consumption_yesterday_kwh",
          "Consumption of the day before the current day, in kWh.", consumption(yesterday));
    gauge(out, "solvik_consumption_average_kwh",
          "Average daily consumption over the finished days, cut down to hundredths, in kWh.",
          sampleValue(week.perDayUsage));
    gauge(out, "solvik_green_share_today_ratio",
          "Non-fossil share of the electricity of the current day so far, from 0 to 1.",
          ratio(today));
    gauge(out, "solvik_green_share_yesterday_ratio",
          "Non-fossil share of the electricity of the day before the current day, from 0 to 1.",
          ratio(yesterday));
    gauge(out, "solvik_green_share_average_ratio",
          "Average non-fossil share over the finished days (the dashboard's percentage / 100), "
          "from 0 to 1.",
          sampleValue(week.greenEnergyPercent / 100.0f));
    gauge(out, "solvik_cache_updated_timestamp_seconds",
          "When cache.json was last written, in Unix seconds.",
          sampleValue(unixSeconds(week.updatedAt.instant)));
    return out;
}

// `weekPart` goes in as it is, so it must be empty or end with a line feed; otherwise the next
// HELP line would run into its last sample.
std::string metricsText(std::string_view version, std::string_view weekPart,
                        const RefreshMetrics::Snapshot& refresh, const ProcessFigures& process) {
    std::string out;
    out.reserve(weekPart.size() + 2048);
    family(out, "solvik_build_info", "gauge", "Solvik's version, as a label; the value is 1.");
    // Written by hand because sample() has no place for labels.
    out += "solvik_build_info{version=\"";
    out += labelValue(version);
    out += "\"} 1\n";
    out += weekPart;

    // One family with two samples, told apart by the label, so HELP and TYPE are written once. The
    // second literal starts with the line feed that ends the first sample.
    family(out, "solvik_refresh_failures_total", "counter",
           "Refresh runs that gave up because a sensor's series could not be had, by series.");
    out += "solvik_refresh_failures_total{series=\"fossil_percentage\"} ";
    // to_string keeps counts as plain digits, where the double form would turn 100000 into 1e+05.
    out += std::to_string(refresh.fossilPercentageFailures);
    out += "\nsolvik_refresh_failures_total{series=\"polled_smart_energy_summation\"} ";
    out += std::to_string(refresh.polledSmartEnergySummationFailures);
    out += '\n';
    family(out, "solvik_cache_write_failures_total", "counter",
           "Refresh runs that could not replace cache.json.");
    sample(out, "solvik_cache_write_failures_total", std::to_string(refresh.cacheFileFailures));
    gauge(out, "solvik_refresh_last_attempt_timestamp_seconds",
          "When the last refresh run started, in Unix seconds; 0 before the first.",
          sampleValue(refresh.lastAttemptSeconds));
    gauge(out, "solvik_refresh_last_success_timestamp_seconds",
          "When the last successful refresh run of this process ended, in Unix seconds; 0 "
          "before the first.",
          sampleValue(refresh.lastSuccessSeconds));
    gauge(out, "solvik_refresh_duration_seconds",
          "How long the refresh run that ended last took, in seconds.",
          sampleValue(refresh.lastDurationSeconds));

    // These three carry the names that Prometheus client libraries use for process figures,
    // without the solvik_ prefix, so that common dashboards find them.
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          std::to_string(process.residentBytes));
    gauge(out, "process_start_time_seconds", "Start time of the process, in Unix seconds.",
          sampleValue(process.startTimeSeconds));
    gauge(out, "process_open_fds", "Number of open file descriptors.",
          std::to_string(process.openFds));
    return out;
}

}  // namespace solvik
