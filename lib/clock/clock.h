#pragma once
// Time for the whole program: instants, the process's local zone, local
// calendar dates, RFC 3339 text, and the Clock seam that tests set by hand.
//
// The namespace is `clocks` because the C library already owns the global name
// `clock`.
//
// The local zone is the C library's: TZ when set (an empty TZ means UTC), else
// the system's zone setting (/etc/localtime), else UTC. Every function here is
// thread-safe. A test that changes TZ (setenv) must call reloadZone() before
// the next call, while no other thread uses this module.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace clocks {

// An instant, to the microsecond, counted in UTC.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The zero point in time: 0001-01-01T00:00:00Z, the value of a time never set.
inline constexpr Instant kZeroInstant{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// A point in time together with the offset from UTC of the zone it is
// expressed in. The offset decides only how the time is written and which
// calendar date and clock time it shows; two Times with the same instant and
// different offsets are the same moment but do not compare equal.
struct Time {
    Instant instant = kZeroInstant;
    std::chrono::seconds offset{0};

    bool isZero() const { return instant == kZeroInstant; }
    bool operator==(const Time&) const = default;
};

// A calendar date (proleptic Gregorian), ordered by time.
struct Date {
    int year = 1;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    auto operator<=>(const Date&) const = default;
};

// A time's calendar fields as its own offset shows them.
struct CivilTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

// Re-reads TZ (tzset). Call it after changing TZ in this process.
void reloadZone();

// The offset from UTC of the local zone at `instant`.
std::chrono::seconds localOffset(Instant instant);

// `instant` expressed in the local zone.
Time toLocal(Instant instant);

// The name of the local zone as people know it: the IANA name that TZ gives
// ("Europe/Oslo", also written ":Europe/Oslo" or as a path into a zoneinfo
// folder; "UTC" for an empty TZ) or, with TZ unset, the one /etc/localtime
// links to or /etc/timezone names. Where none of these names a zone of the
// system's database (a POSIX rule such as "CET-1CEST", an unknown name), the
// offset at `at` in RFC 3339 form: "+01:00", "-05:30", "+00:00".
std::string localZoneName(Instant at);

// The calendar fields of `t` in its own offset (no zone lookup).
CivilTime civil(const Time& t);
inline Date dateOf(const Time& t) {
    return civil(t).date;
}

// The local calendar date of `instant`.
inline Date localDate(Instant instant) {
    return dateOf(toLocal(instant));
}

// The calendar date `days` days after `d` (before it when negative); a date
// is a date, however many hours the local day has.
Date addDays(Date d, int days);
inline Date nextDate(Date d) {
    return addDays(d, 1);
}
// How many dates lie from `from` to `to`: addDays(from, daysBetween(from, to)) == to.
int daysBetween(Date from, Date to);

// The first instant of the local date `d`, in the local zone: normally 00:00
// local time; where midnight was skipped by a clock change, the first clock
// time that exists that day (e.g. 01:00 in America/Sao_Paulo on 2018-11-04).
Time startOfDay(Date d);

// The local time on date `d` at clock time `timeOfDay` (from 00:00). A clock
// time that a change of the clock skipped is moved forward by the length of
// the gap; one that occurred twice gives the earlier instant. The result
// always lies on date `d`.
Time atLocal(Date d, std::chrono::microseconds timeOfDay);

// The clock time of `t` in its own offset, from 00:00 of its date.
std::chrono::microseconds timeOfDay(const Time& t);

// RFC 3339 without fractional seconds, in the time's own offset:
// "2022-11-07T00:00:00+01:00", "2022-11-07T10:15:30Z" (Z whenever the offset
// is zero, -05:00 for negative offsets). Fractions are dropped, not rounded.
std::string formatRfc3339(const Time& t);

// Parses an RFC 3339 date and time: YYYY-MM-DD, a literal "T", hh:mm:ss,
// optional fractional seconds of any length (kept to the microsecond, the
// rest dropped), and "Z" or a signed offset ±hh:mm. The result keeps the
// written offset. Anything else, including out-of-range fields, is an error
// naming the text, e.g. `parsing time "2022-11-07T15:23:19": missing zone`.
std::expected<Time, std::string> parseRfc3339(std::string_view text);

// The standard logger's prefix of a line written at `t`:
// "2024/03/09 12:00:05 " (its own offset's date and clock time, then a blank).
std::string logPrefix(const Time& t);

// The source of "now". Implementations are safe to share between threads.
class Clock {
  public:
    virtual ~Clock() = default;
    // The current instant.
    virtual Instant now() const = 0;
    // Blocks until now() has reached `deadline` (true) or `stop` was requested
    // (false).
    virtual bool sleepUntil(Instant deadline, std::stop_token stop) const = 0;
};

// The current time in the local zone.
inline Time localNow(const Clock& clock) {
    return toLocal(clock.now());
}

// The system's real-time clock (std::chrono::system_clock), one per process.
const Clock& systemClock();

// A clock that stands still until a test moves it. Sleepers wake as soon as
// set() or advance() moves the time to or past their deadline.
class SettableClock final : public Clock {
  public:
    explicit SettableClock(Instant start = Instant{}) : now_(start) {}
    Instant now() const override;
    bool sleepUntil(Instant deadline, std::stop_token stop) const override;
    void set(Instant t);
    void advance(std::chrono::microseconds by);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any moved_;
    Instant now_;
};

// The instant of local civil time y-m-d h:m:s in the local zone, resolved as
// atLocal does; a convenience for tests and examples.
Time localTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
               int second = 0);

}  // namespace clocks
