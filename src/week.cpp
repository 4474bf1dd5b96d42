#include "src/week.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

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

struct DayMonth {
    unsigned day = 0;
    unsigned month = 0;
};

// "09/04" as day 9, month 4; nullopt for anything but two digits, "/", two digits.
std::optional<DayMonth> parseLabel(std::string_view label) {
    auto digit = [&](std::size_t i) { return label[i] >= '0' && label[i] <= '9'; };
    if (label.size() != 5 || label[2] != '/' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
        return std::nullopt;
    }
    auto two = [&](std::size_t i) {
        return static_cast<unsigned>((label[i] - '0') * 10 + (label[i + 1] - '0'));
    };
    return DayMonth{two(0), two(3)};
}

bool isCalendarDate(int year, DayMonth dm) {
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{dm.month},
                                       std::chrono::day{dm.day}}
        .ok();
}

// The label the refresh writes for `d`.
std::string labelOf(clocks::Date d) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u/%02u", d.day % 100, d.month % 100);
    return buf;
}

std::string isoText(clocks::Date d) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
    return buf;
}

// Every day and month lies within half a year of any date, in one of three
// years; only 29/02 may lie farther, and then it names no nearby date.
constexpr int kNearestReach = 183;

// The date of the last entry: its label's day and month in the year nearest
// to the file's date; the file's date itself for a label that names none.
clocks::Date lastDay(std::string_view label, clocks::Date fileDate) {
    auto dm = parseLabel(label);
    if (!dm) return fileDate;
    std::optional<clocks::Date> best;
    int bestDistance = 0;
    for (int year = fileDate.year - 1; year <= fileDate.year + 1; ++year) {
        if (!isCalendarDate(year, *dm)) continue;
        clocks::Date candidate{year, dm->month, dm->day};
        int distance = std::abs(clocks::daysBetween(fileDate, candidate));
        if (distance > kNearestReach) continue;
        if (!best || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best.value_or(fileDate);
}

// Nanoseconds since 1970 as an instant, rounded down to the microsecond.
clocks::Instant instantOfNs(std::int64_t ns) {
    std::int64_t us = ns / 1000;
    if (ns % 1000 < 0) --us;
    return clocks::Instant{std::chrono::microseconds{us}};
}

// Each WeekStore's key in the threads' slots, never reused within a process:
// the answers kept with a week belong to the users of its store (their
// settings and theme), even where two stores read the same file.
std::atomic<std::uint64_t> nextStoreId{1};

// What a look at the file shows: its identity, and when its inode last
// changed (content, permission bits, owner, ACL, links), in nanoseconds.
struct Look {
    FileIdentity identity;
    std::int64_t changedNs = 0;
    bool operator==(const Look&) const = default;
};

Look lookOf(const struct stat& st) {
    return Look{identityOf(st), static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                                    static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// The week that this thread answered from last, whose store it came from, and
// the look at the file taken just before the open that gave it: while the file
// looks the same, a request takes the week with one stat and without any lock.
struct ThreadSlot {
    std::uint64_t store = 0;
    std::shared_ptr<const Week> week;
    Look opened;
};
thread_local ThreadSlot threadSlot;

}  // namespace

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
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

float greenAmount(float greenEnergyPercentage, float consumption) {
    const float share = greenEnergyPercentage / 100.0f;
    return share * consumption;
}

std::vector<std::string> isoDates(std::span<const CacheEntry> entries, clocks::Date fileDate) {
    std::vector<std::string> out;
    if (entries.empty()) return out;
    out.reserve(entries.size());
    const clocks::Date last = lastDay(entries.back().Date, fileDate);
    const int n = static_cast<int>(entries.size());
    for (int i = 0; i < n; ++i) {
        const clocks::Date date = clocks::addDays(last, i - (n - 1));
        const std::string& label = entries[static_cast<std::size_t>(i)].Date;
        out.push_back(labelOf(date) == label ? isoText(date) : label);
    }
    return out;
}

std::shared_ptr<const Week> makeWeek(CacheFile entries, const FileIdentity& identity) {
    auto week = std::make_shared<Week>();
    week->identity = identity;
    const clocks::Instant modified = instantOfNs(identity.modifiedNs);
    week->updatedAt = clocks::toLocal(modified);
    week->updatedAtText = clocks::formatRfc3339(week->updatedAt);
    week->timeZone = clocks::localZoneName(modified);

    std::vector<std::string> dates = isoDates(entries, clocks::dateOf(week->updatedAt));
    std::vector<float> consumptions;
    std::vector<float> percents;
    consumptions.reserve(entries.size());
    percents.reserve(entries.size());
    week->days.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CacheEntry& e = entries[i];
        week->days.push_back(WeekDay{
            e.Date, std::move(dates[i]), e.PolledSmartEnergySummation, e.GreenEnergyPercentage,
            greenAmount(e.GreenEnergyPercentage, e.PolledSmartEnergySummation),
            i + 1 == entries.size()});
        consumptions.push_back(e.PolledSmartEnergySummation);
        percents.push_back(e.GreenEnergyPercentage);
    }
    week->perDayUsage = sevenDaysAverageExcludingCurrentDay(consumptions);
    week->greenEnergyPercent = sevenDaysAverageExcludingCurrentDay(percents);
    week->entries = std::move(entries);
    return week;
}

const StatCalls& systemStatCalls() {
    static constexpr StatCalls kSystem = {::stat, ::fstat};
    return kSystem;
}

WeekStore::WeekStore(std::filesystem::path folder, const StatCalls& calls)
    : path_(folder.empty() ? std::string(kCacheFileName) : (folder / kCacheFileName).string()),
      calls_(calls),
      id_(nextStoreId.fetch_add(1)) {}

std::expected<std::shared_ptr<const Week>, std::string> WeekStore::current() const {
    ThreadSlot& slot = threadSlot;
    struct stat st {};
    const bool looked = calls_.stat(path_.c_str(), &st) == 0;
    if (looked && slot.store == id_ && slot.week && slot.opened == lookOf(st)) return slot.week;
    // A file that cannot be looked at answers with the open's own words.
    const Look before = looked ? lookOf(st) : Look{};
    auto week = open();
    if (week) slot = ThreadSlot{id_, *week, before};
    return week;
}

std::expected<std::shared_ptr<const Week>, std::string> WeekStore::open() const {
    // The open decides whether the file may be read; the identity of the open
    // file, whether to parse it.
    auto fd = files::openForReading(path_.c_str(), kCacheFileName);
    if (!fd) return std::unexpected(std::move(fd.error().text));
    struct stat st {};
    if (calls_.fstat(fd->get(), &st) != 0) {
        return std::unexpected(files::fileError("read", kCacheFileName, errno));
    }
    const FileIdentity seen = identityOf(st);
    const ThreadSlot& slot = threadSlot;
    if (slot.store == id_ && slot.week && slot.week->identity == seen) return slot.week;
    return reload(*fd, seen);
}

std::expected<std::shared_ptr<const Week>, std::string> WeekStore::reload(
    const files::Fd& fd, const FileIdentity& seen) const {
    // One reader per change: requests that arrive meanwhile wait for its week.
    std::lock_guard lock(mutex_);
    if (latest_ && latest_->identity == seen) return latest_;
    auto text = files::readAll(fd, kCacheFileName);
    if (!text) return std::unexpected(std::move(text.error().text));
    auto cache = parseCache(*text);
    if (!cache) return std::unexpected(std::move(cache.error()));
    auto week = makeWeek(std::move(*cache), seen);
    // Kept only when the file is still as it was seen before the read: a file
    // rewritten in place meanwhile answers this request, and the next one
    // reads again. (A replaced file does not matter: the descriptor holds the
    // one that was seen.)
    struct stat after {};
    if (calls_.fstat(fd.get(), &after) == 0 && identityOf(after) == seen) latest_ = week;
    return week;
}

}  // namespace solvik
