/*
 * Converts between time_t and the text of HTTP dates. parseHttpDate() tries three parsers in turn,
 * each with its own Reader over the full text, so a failed attempt cannot disturb the next. Each
 * parser fills a std::tm, which toTime() checks and converts as UTC. formatHttpDate() writes one
 * form only, and currentHttpDate() keeps its latest result per thread.
 */
#include "lib/web/http_date.h"

#include <array>
#include <cstdio>

namespace web {
namespace {

// The order follows tm_wday, where 0 is Sunday, because formatHttpDate() uses that field as the
// index. kMonths follows tm_mon in the same way.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every reader consumes on success only.
struct Reader {
    std::string_view s;

    bool literal(std::string_view lit) {
        if (!s.starts_with(lit)) return false;
        s.remove_prefix(lit.size());
        return true;
    }
    // Exactly `width` decimal digits.
    std::optional<int> digits(std::size_t width) {
        // The length is checked first because the loop indexes without a check. The digits are
        // removed only once all have passed, so " 6" with width 2 fails and leaves the text
        // untouched.
        if (s.size() < width) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(width);
        return v;
    }
    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return std::nullopt;
    }
    // "HH:MM:SS"
    bool clock(std::tm& tm) {
        auto h = digits(2);
        if (!h || !literal(":")) return false;
        auto m = digits(2);
        if (!m || !literal(":")) return false;
        auto sec = digits(2);
        if (!sec) return false;
        tm.tm_hour = *h;
        tm.tm_min = *m;
        tm.tm_sec = *sec;
        return true;
    }
};

std::optional<std::time_t> toTime(std::tm tm) {
    // digits() accepts no sign, so only the day needs a lower bound. Second 60 is let through for
    // leap seconds.
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    // timegm() reads the fields as UTC, where mktime() would shift them by the local time zone.
    std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

std::optional<std::time_t> parseFixdate(Reader r) {
    std::tm tm{};
    if (!r.name(kDays) || !r.literal(", ")) return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal(" ")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    auto year = r.digits(4);
    // The final check refuses text with anything after "GMT".
    if (!year || !r.literal(" ") || !r.clock(tm) || !r.literal(" GMT") || !r.s.empty()) {
        return std::nullopt;
    }
    tm.tm_mday = *day;
    tm.tm_mon = *month;
    // tm_year counts from 1900, so 1994 is stored as 94.
    tm.tm_year = *year - 1900;
    return toTime(tm);
}

std::optional<std::time_t> parseRfc850(Reader r) {
    std::tm tm{};
    if (!r.name(kLongDays) || !r.literal(", ")) return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal("-")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal("-")) return std::nullopt;
    // "94" is stored as 94, meaning 1994, and "06" becomes 106, meaning 2006.
    auto year = r.digits(2);
    if (!year || !r.literal(" ") || !r.clock(tm) || !r.literal(" GMT") || !r.s.empty()) {
        return std::nullopt;
    }
    tm.tm_mday = *day;
    tm.tm_mon = *month;
    // Two-digit years: 70-99 are the last century, the rest this one.
    tm.tm_year = *year >= 70 ? *year : *year + 100;
    return toTime(tm);
}

std::optional<std::time_t> parseAsctime(Reader r) {
    std::tm tm{};
    if (!r.name(kDays) || !r.literal(" ")) return std::nullopt;
    auto month = r.name(kMonths);
    if (!month || !r.literal(" ")) return std::nullopt;
    std::optional<int> day;
    // This form pads a one-digit day with a space. In "Nov  6" the second space is taken here and
    // one digit follows, while "Nov 16" goes to the two-digit branch.
    if (r.literal(" ")) {
        day = r.digits(1);
    } else {
        day = r.digits(2);
    }
    if (!day || !r.literal(" ") || !r.clock(tm) || !r.literal(" ")) return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.s.empty()) return std::nullopt;
    tm.tm_mday = *day;
    tm.tm_mon = *month;
    tm.tm_year = *year - 1900;
    return toTime(tm);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The text is 29 characters for a four-digit year, plus the final NUL.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// What follows the weekday tells the forms apart ("Sun,", "Sunday,", "Sun "), so at most one
// parser can accept a text.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    if (auto t = parseFixdate(Reader{text})) return t;
    if (auto t = parseRfc850(Reader{text})) return t;
    return parseAsctime(Reader{text});
}

// The view points at this thread's cached string, which a call in a later second overwrites, so a
// caller that keeps the text must copy it.
std::string_view currentHttpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        // The text is set before the second it belongs to, so if formatting throws, the next call
        // tries again.
        cached = formatHttpDate(now);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace web
