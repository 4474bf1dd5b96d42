#include "lib/clock/clock.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace clocks {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Zone transitions lie far apart: within a day of any moment there is at most
// one, so the offsets a day before and a day after are the only candidates.
constexpr seconds kTransitionReach{86400};
// A local date's first instant lies within this distance of its midnight read
// as UTC (offsets stay below 26 hours).
constexpr seconds kOffsetReach{26 * 3600};
// Parse errors quote at most this much of the offending text.
constexpr std::size_t kQuoteLimit = 64;

std::chrono::year_month_day ymd(Date d) {
    return std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day};
}

Date fromYmd(std::chrono::year_month_day v) {
    return Date{static_cast<int>(v.year()), static_cast<unsigned>(v.month()),
                static_cast<unsigned>(v.day())};
}

// The zone lookup hands every instant to the C library whole: a 32-bit time_t
// would wrap in 2038 and give wrong offsets silently. The build asks for
// 64-bit time everywhere (_TIME_BITS=64, glibc 2.34 or later on 32-bit targets).
static_assert(sizeof(time_t) >= 8, "the zone lookup needs a 64-bit time_t (_TIME_BITS=64)");

seconds offsetAt(sys_seconds t) {
    time_t s = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    if (localtime_r(&s, &tm) == nullptr) return seconds{0};
    return seconds{tm.tm_gmtoff};
}

// The earliest instant whose local reading is exactly `local` (seconds of the
// local clock counted as if UTC), or nullopt when the clock skipped it.
std::optional<sys_seconds> exactLocal(sys_seconds local) {
    seconds before = offsetAt(local - kTransitionReach);
    seconds after = offsetAt(local + kTransitionReach);
    std::optional<sys_seconds> best;
    for (seconds o : {before, after}) {
        sys_seconds t = local - o;
        if (offsetAt(t) == o && (!best || t < *best)) best = t;
    }
    return best;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    std::size_t n = std::min(text.size(), kQuoteLimit);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size()) out += "...";
    out += '"';
    return out;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

void reloadZone() {
    tzset();
}

seconds localOffset(Instant instant) {
    return offsetAt(floor<seconds>(instant));
}

Time toLocal(Instant instant) {
    return Time{instant, localOffset(instant)};
}

CivilTime civil(const Time& t) {
    Instant local = t.instant + t.offset;
    sys_days day = floor<days>(local);
    microseconds rest = local - day;
    CivilTime c;
    c.date = fromYmd(std::chrono::year_month_day{day});
    auto h = duration_cast<std::chrono::hours>(rest);
    rest -= h;
    auto m = duration_cast<std::chrono::minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    c.hour = static_cast<int>(h.count());
    c.minute = static_cast<int>(m.count());
    c.second = static_cast<int>(s.count());
    c.microsecond = static_cast<int>(rest.count());
    return c;
}

Date addDays(Date d, int n) {
    return fromYmd(sys_days{ymd(d)} + days{n});
}

int daysBetween(Date from, Date to) {
    return static_cast<int>((sys_days{ymd(to)} - sys_days{ymd(from)}).count());
}

Time startOfDay(Date d) {
    sys_seconds local{sys_days{ymd(d)}};
    if (auto t = exactLocal(local)) return toLocal(*t);
    // Midnight was skipped: the day begins at the clock change, the first
    // instant whose local date is d. Local dates only grow around a gap.
    sys_seconds lo = local - kOffsetReach;  // surely before d
    sys_seconds hi = local + kOffsetReach;  // surely on or after d
    while (hi - lo > seconds{1}) {
        sys_seconds mid = lo + (hi - lo) / 2;
        if (localDate(mid) >= d) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return toLocal(hi);
}

Time atLocal(Date d, microseconds tod) {
    microseconds whole = floor<seconds>(tod);
    microseconds fraction = tod - whole;
    sys_seconds local = sys_seconds{sys_days{ymd(d)}} + duration_cast<seconds>(whole);
    Instant result;
    if (auto t = exactLocal(local)) {
        result = *t + fraction;
    } else {
        // Skipped by a clock change: read it with the offset in force before
        // the change, which moves it forward by the length of the gap.
        result = local - offsetAt(local - kTransitionReach) + fraction;
    }
    Time t = toLocal(result);
    Date got = dateOf(t);
    if (got < d) return startOfDay(d);
    if (got > d) return toLocal(startOfDay(nextDate(d)).instant - microseconds{1});
    return t;
}

microseconds timeOfDay(const Time& t) {
    Instant local = t.instant + t.offset;
    return local - floor<days>(local);
}

namespace {

// The folder of the system's zone database, where the C library looks.
std::string zoneFolder() {
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// `name` when it names a zone file of the database: a relative path of
// letters, digits and "/_-+" (no "." segment can climb out of the folder).
std::optional<std::string> knownZone(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '_' || c == '-' || c == '+';
        if (!ok) return std::nullopt;
    }
    std::string path = zoneFolder() + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::string(name);
}

// The zone that a path into a zoneinfo folder names: what follows the last
// "zoneinfo/", without the database's "posix/" and "right/" variants.
std::optional<std::string> zoneOfPath(std::string_view path) {
    constexpr std::string_view kMarker = "zoneinfo/";
    std::size_t at = path.rfind(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view name = path.substr(at + kMarker.size());
    for (std::string_view variant : {"posix/", "right/"}) {
        if (name.starts_with(variant)) name.remove_prefix(variant.size());
    }
    return knownZone(name);
}

std::optional<std::string> zoneOfSystemSetting() {
    char target[4096];
    ssize_t n = ::readlink("/etc/localtime", target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        if (auto zone = zoneOfPath(std::string_view(target, static_cast<std::size_t>(n)))) {
            return zone;
        }
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (std::getline(file, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (auto zone = knownZone(line)) return zone;
    }
    // Without /etc/localtime the C library counts in UTC.
    struct stat st {};
    if (::stat("/etc/localtime", &st) != 0 && errno == ENOENT) return "UTC";
    return std::nullopt;
}

std::string offsetName(seconds offset) {
    long long minutes = offset.count() / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, minutes / 60, minutes % 60);
    return buf;
}

}  // namespace

std::string localZoneName(Instant at) {
    std::optional<std::string> zone;
    if (const char* tz = std::getenv("TZ")) {
        std::string_view name = tz;
        if (name.empty()) return "UTC";
        if (name.front() == ':') name.remove_prefix(1);
        zone = name.starts_with('/') ? zoneOfPath(name) : knownZone(name);
    } else {
        zone = zoneOfSystemSetting();
    }
    return zone ? *zone : offsetName(localOffset(at));
}

std::string formatRfc3339(const Time& t) {
    CivilTime c = civil(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", c.date.year,
                          c.date.month, c.date.day, c.hour, c.minute, c.second);
    std::string out(buf, static_cast<std::size_t>(n));
    long long off = t.offset.count() / 60;  // whole minutes; odd seconds are not written
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, off / 60, off % 60);
        out += buf;
    }
    return out;
}

std::expected<Time, std::string> parseRfc3339(std::string_view s) {
    auto fail = [&](std::string_view why) {
        return std::unexpected("parsing time " + quote(s) + ": " + std::string(why));
    };
    constexpr std::string_view kShape = "not of the form 2006-01-02T15:04:05Z07:00";
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' ||
        !digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
        s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
        return fail(kShape);
    }
    std::size_t i = 19;
    microseconds fraction{0};
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t begin = i;
        long long us = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (i - begin < 6) us = us * 10 + (s[i] - '0');
            ++i;
        }
        if (i == begin) return fail(kShape);
        for (std::size_t k = i - begin; k < 6; ++k) us *= 10;
        fraction = microseconds{us};
    }
    if (i == s.size()) return fail("missing zone");
    seconds offset{0};
    if (s[i] == 'Z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om)) {
            return fail("bad zone");
        }
        if (oh > 23 || om > 59) return fail("zone offset out of range");
        offset = seconds{oh * 3600 + om * 60};
        if (s[i] == '-') offset = -offset;
        i += 6;
    } else {
        return fail("bad zone");
    }
    if (i != s.size()) return fail("extra text after the zone");
    if (month < 1 || month > 12) return fail("month out of range");
    auto date = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                std::chrono::day{static_cast<unsigned>(day)};
    if (day < 1 || !date.ok()) return fail("day out of range");
    if (hour > 23) return fail("hour out of range");
    if (minute > 59) return fail("minute out of range");
    if (second > 59) return fail("second out of range");
    Instant local = sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                    seconds{second} + fraction;
    return Time{local - offset, offset};
}

std::string logPrefix(const Time& t) {
    CivilTime c = civil(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d ", c.date.year, c.date.month,
                  c.date.day, c.hour, c.minute, c.second);
    return buf;
}

namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override { return floor<microseconds>(std::chrono::system_clock::now()); }
    bool sleepUntil(Instant deadline, std::stop_token stop) const override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Wait again when woken early: the system clock may have been set back.
        while (now() < deadline) {
            cv.wait_until(lock, stop, deadline, [] { return false; });
            if (stop.stop_requested()) return false;
        }
        return true;
    }
};

}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

Instant SettableClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool SettableClock::sleepUntil(Instant deadline, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return moved_.wait(lock, stop, [&] { return now_ >= deadline; });
}

void SettableClock::set(Instant t) {
    {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    moved_.notify_all();
}

void SettableClock::advance(microseconds by) {
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    moved_.notify_all();
}

Time localTime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return atLocal(Date{year, month, day},
                   std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second});
}

}  // namespace clocks
