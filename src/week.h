#pragma once
// The week as the pages and the data routes read it: cache.json parsed once,
// with the dashboard's own figures, the calendar date of every day, and the
// time of the file, kept in memory until the file changes. Plain data: the
// answers made from it live with the routes that make them (src/week_memo.h).

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/files/files.h"
#include "src/cache.h"

namespace solvik {

// What tells one version of a file from another without reading it. A
// writer that replaces cache.json makes a new inode or a new modification
// time; only content changed with size and time set back goes unnoticed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970 (UTC)
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const struct stat& st);

// The average of every element but the last (the current, unfinished day), in
// 32-bit steps: the sum rounded after each addition, divided by the count,
// then cut down (never rounded up) to hundredths. 0 for no elements, and for
// one element (no finished day).
float sevenDaysAverageExcludingCurrentDay(std::span<const float> data);

// The green part of a day's consumption as the dashboard computes it:
// percentage / 100, rounded to 32 bits, times the consumption.
float greenAmount(float greenEnergyPercentage, float consumption);

// The calendar date of each entry as ISO 8601 text ("2026-12-27"), or the
// entry's label as it is where the label does not fit. The last entry is the
// date with the last label's day and month nearest to `fileDate` (the local
// date of the file's time), normally `fileDate` itself, also across a New
// Year or for a refresh that wrote the file just after midnight; each entry
// before it is one calendar day earlier. A last label that names no date
// within half a year of `fileDate` leaves `fileDate` itself as the last day.
std::vector<std::string> isoDates(std::span<const CacheEntry> entries, clocks::Date fileDate);

// One day of the week.
struct WeekDay {
    std::string label;            // the entry's "date": two-digit day, "/", two-digit month
    std::string date;             // ISO 8601, or the label where it does not fit (isoDates)
    float consumption = 0;        // PolledSmartEnergySummation, in the meter's unit
    float greenSharePercent = 0;  // GreenEnergyPercentage
    float greenAmount = 0;        // the dashboard's green amount, in the meter's unit
    bool partial = false;         // the last entry: the day the refresh ran, unfinished
};

// One version of cache.json with the figures made from it. Immutable once
// made; safe to share between threads.
struct Week {
    FileIdentity identity;
    CacheFile entries;
    std::vector<WeekDay> days;     // one per entry, in file order
    float perDayUsage = 0;         // average consumption of the finished days
    float greenEnergyPercent = 0;  // average green share of the finished days
    clocks::Time updatedAt;        // the file's modification time, in the local zone
    std::string updatedAtText;     // RFC 3339 of updatedAt: "2026-12-20T10:15:30+01:00"
    std::string timeZone;          // clocks::localZoneName at updatedAt
};

// The week of `entries`, read from a file of `identity`.
std::shared_ptr<const Week> makeWeek(CacheFile entries, const FileIdentity& identity);

// The looks that the store takes at cache.json: the system's stat and fstat,
// or a test's.
struct StatCalls {
    int (*stat)(const char* path, struct stat* st);
    int (*fstat)(int fd, struct stat* st);
};
const StatCalls& systemStatCalls();

// cache.json of one folder as a Week, parsed again only when the identity of
// the file differs from the last one parsed. A request looks at the file once
// (a stat): while the file's identity and its change time are those seen just
// before this thread last opened it, the file is still readable and the week
// is taken as it is. Any change of the file, also of its permission bits,
// owner or ACL (which move the change time, and cannot set it back), makes
// the request open the file again: the open decides whether it may be read,
// the open file's identity whether to parse it. Safe to share between
// threads; a version is read once however many requests ask for it at once.
class WeekStore {
  public:
    // `folder` holds cache.json; empty means the working directory. `calls`
    // is the seam for tests; callers leave it out.
    explicit WeekStore(std::filesystem::path folder = {},
                       const StatCalls& calls = systemStatCalls());

    // The week of the file as it is now, or readCache's error ("open
    // cache.json: permission denied", a decoding error), which is never kept:
    // the next call tries again.
    std::expected<std::shared_ptr<const Week>, std::string> current() const;

  private:
    std::expected<std::shared_ptr<const Week>, std::string> open() const;
    std::expected<std::shared_ptr<const Week>, std::string> reload(const files::Fd& fd,
                                                                   const FileIdentity& seen) const;

    std::string path_;
    const StatCalls& calls_;
    std::uint64_t id_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Week> latest_;
};

}  // namespace solvik
