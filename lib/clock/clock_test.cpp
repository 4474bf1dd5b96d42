/*
 * Checks the clock library with tables of zones and instants whose expected results are worked out
 * by hand. A typical case builds an instant in UTC, puts a zone in force with a ScopedZone and
 * compares the library's answer, often as RFC 3339 text, so that instant, offset and formatting
 * are checked together. The ScopedZone has to exist before the call under test and outlive it.
 * Parsing, date arithmetic and the log prefix are tested without setting a zone. The last tests
 * cover sleeping, which ends either at its deadline or on a stop request.
 */
#include "lib/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/support/scoped_zone.h"

namespace clocks {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

using testsupport::ScopedZone;

// Goes through sys_days, which counts in UTC, so the result does not depend on the zone a test has
// in force.
Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hh} +
           std::chrono::minutes{mm} + std::chrono::seconds{ss};
}

TEST(Zone, FollowsTzAndTakesUtcForEmptyOrUnknownNames) {
    Instant winter = utc(2024, 1, 15, 12);
    Instant summer = utc(2024, 7, 15, 12);
    struct Case {
        const char* tz;
        // Winter and summer are the northern ones: Adelaide's January offset (+10:30) is therefore
        // the larger of its two.
        std::chrono::seconds winter, summer;
    } cases[] = {
        {"", 0s, 0s},
        {"UTC", 0s, 0s},
        {"Europe/Berlin", 1h, 2h},
        {"America/New_York", -5h, -4h},
        {"Australia/Adelaide", 10h + 30min, 9h + 30min},
        {"Asia/Kathmandu", 5h + 45min, 5h + 45min},
        {"No/Such_Zone", 0s, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedZone zone(c.tz);
        EXPECT_EQ(localOffset(winter), c.winter);
        EXPECT_EQ(localOffset(summer), c.summer);
        // The offset stored in the Time has to agree with the one localOffset gives for the same
        // instant.
        EXPECT_EQ(toLocal(summer).offset, c.summer);
    }
}

// Times that do not fit in 32 bits of seconds (before 1901-12-13T20:45:52Z,
// after 2038-01-19T03:14:07Z) keep their zone's offset on every target.
TEST(Zone, KnowsOffsetsBeyondThe32BitRangeOfSeconds) {
    // The first two rows sit on either side of the signed limit, one second apart. The Berlin rows
    // of 31 October 2038 straddle the end of summer time at 01:00 UTC: 02:59:59+02:00 is followed
    // by 02:00:00+01:00. The 2106 row lies past the unsigned 32-bit limit too, and the 1900 row
    // before the signed lower one.
    struct Case {
        const char* tz;
        Instant at;
        std::chrono::seconds offset;
        const char* local;
    } cases[] = {
        {"Europe/Berlin", utc(2038, 1, 19, 3, 14, 7), 1h, "2038-01-19T04:14:07+01:00"},
        {"Europe/Berlin", utc(2038, 1, 19, 3, 14, 8), 1h, "2038-01-19T04:14:08+01:00"},
        {"Europe/Berlin", utc(2038, 6, 1), 2h, "2038-06-01T02:00:00+02:00"},
        {"Europe/Berlin", utc(2038, 10, 31, 0, 59, 59), 2h, "2038-10-31T02:59:59+02:00"},
        {"Europe/Berlin", utc(2038, 10, 31, 1), 1h, "2038-10-31T02:00:00+01:00"},
        {"America/New_York", utc(2100, 7, 1, 12), -4h, "2100-07-01T08:00:00-04:00"},
        {"Australia/Adelaide", utc(2106, 2, 8), 10h + 30min, "2106-02-08T10:30:00+10:30"},
        {"Europe/Berlin", utc(1900, 6, 1), 1h, "1900-06-01T01:00:00+01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        ScopedZone zone(c.tz);
        EXPECT_EQ(localOffset(c.at), c.offset);
        EXPECT_EQ(formatRfc3339(toLocal(c.at)), c.local);
    }
    ScopedZone zone("Europe/Berlin");
    EXPECT_EQ(formatRfc3339(startOfDay(Date{2038, 6, 1})), "2038-06-01T00:00:00+02:00");
    // 22:30 UTC is 00:30 at +02:00, so the local date is already the next day; with the winter
    // offset it would still be 1 June.
    EXPECT_EQ(localDate(utc(2038, 6, 1, 22, 30)), (Date{2038, 6, 2}));
}

TEST(ZoneName, IsTheDatabaseNameWhenTzGivesOneElseTheOffset) {
    // A summer instant, so that the rule string with a daylight part gives +02:00 and not its
    // standard +01:00.
    Instant summer = utc(2024, 7, 15, 12);
    // POSIX rule strings count their offsets westwards, so the sign flips: "<-0330>3:30" is three
    // and a half hours behind UTC and comes out as -03:30.
    struct Case {
        const char* tz;
        const char* want;
    } cases[] = {
        {"", "UTC"},
        {"Europe/Oslo", "Europe/Oslo"},
        {":Asia/Tokyo", "Asia/Tokyo"},
        {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
        {"/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"},
        {"Asia/Kathmandu", "Asia/Kathmandu"},
        // Not a name of the database: the offset in force.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "+02:00"},
        {"<-0330>3:30", "-03:30"},
        {"No/Such_Zone", "+00:00"},
        {"../../../etc/passwd", "+00:00"},
        {"Europe", "+00:00"},  // a folder of the database, not a zone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedZone zone(c.tz);
        EXPECT_EQ(localZoneName(summer), c.want);
    }
}

TEST(Format, WritesTheOwnOffsetWithoutFractions) {
    // Fractions are cut, not rounded: 999999us past midnight still prints 00:00:00. "Z" stands for
    // a zero offset in whatever zone, as the London row shows, and St John's at -03:30 puts
    // midnight UTC at 20:30 the day before.
    struct Case {
        const char* tz;
        Instant at;
        const char* want;
    } cases[] = {
        {"UTC", utc(2022, 11, 1), "2022-11-01T00:00:00Z"},
        {"", utc(2022, 11, 8, 10, 15, 30), "2022-11-08T10:15:30Z"},
        {"Europe/Berlin", utc(2022, 11, 6, 23), "2022-11-07T00:00:00+01:00"},
        {"Europe/Berlin", utc(2022, 11, 6, 23) + 750ms, "2022-11-07T00:00:00+01:00"},
        {"America/New_York", utc(2022, 11, 7, 5) + 999999us, "2022-11-07T00:00:00-05:00"},
        {"Asia/Kathmandu", utc(2022, 11, 7), "2022-11-07T05:45:00+05:45"},
        {"America/St_Johns", utc(2022, 11, 7), "2022-11-06T20:30:00-03:30"},
        {"Europe/London", utc(2022, 11, 7), "2022-11-07T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedZone zone(c.tz);
        EXPECT_EQ(formatRfc3339(toLocal(c.at)), c.want);
    }
}

TEST(Parse, AcceptsZonesAndFractionsOfAnyLength) {
    // The wanted instant is the written time minus its offset: 15:23:19 at -05:30 is 20:53:19 UTC.
    // Digits past the microsecond are dropped, so .123456789 gives 123456us.
    struct Case {
        const char* text;
        Instant want;
        std::chrono::seconds offset;
    } cases[] = {
        {"2022-11-07T15:23:19Z", utc(2022, 11, 7, 15, 23, 19), 0s},
        {"2022-11-07T15:23:19.123456+00:00", utc(2022, 11, 7, 15, 23, 19) + 123456us, 0s},
        {"2022-11-07T15:23:19.5+01:00", utc(2022, 11, 7, 14, 23, 19) + 500ms, 1h},
        {"2022-11-07T15:23:19.123456789-05:30", utc(2022, 11, 7, 20, 53, 19) + 123456us,
         -(5h + 30min)},
        {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59), 0s},
        {"0001-01-01T00:00:00Z", kZeroInstant, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseRfc3339(c.text);
        // Fatal, since the lines below read the value, which a failed parse does not have. The
        // message is evaluated only on failure, so error() is not called on a parsed time.
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->instant, c.want);
        EXPECT_EQ(t->offset, c.offset);
    }
}

TEST(Parse, RejectsEverythingElse) {
    // Rows spoil a good text in one spot, such as a separator, a field's width or its range, so
    // the trace points at the rule that was broken. 29 February is refused here because 2022 is no
    // leap year, and second 60 is refused as well.
    const char* cases[] = {
        "",
        "2022-11-07T15:23:19",
        "2022-11-07t15:23:19Z",
        "2022-11-07T15:23:19z",
        "2022-11-07 15:23:19Z",
        "2022-11-07T15:23:19.Z",
        "2022-11-07T15:23:19+0100",
        "2022-11-07T15:23:19+01",
        "2022-11-07T15:23:19+01:00 ",
        " 2022-11-07T15:23:19Z",
        "2022-11-07T15:23Z",
        "2022-13-07T15:23:19Z",
        "2022-02-29T15:23:19Z",
        "2022-11-00T15:23:19Z",
        "2022-11-07T24:00:00Z",
        "2022-11-07T15:60:00Z",
        "2022-11-07T15:23:60Z",
        "2022-11-07T15:23:19+24:00",
        "22-11-07T15:23:19Z",
        "2022-11-07T15:23:19,5Z",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parseRfc3339(c).has_value());
    }
    EXPECT_EQ(parseRfc3339("2022-11-07T15:23:19").error(),
              "parsing time \"2022-11-07T15:23:19\": missing zone");
}

TEST(Dates, StepByCalendarDate) {
    EXPECT_EQ(nextDate({2024, 2, 28}), (Date{2024, 2, 29}));
    EXPECT_EQ(nextDate({2023, 2, 28}), (Date{2023, 3, 1}));
    EXPECT_EQ(nextDate({2023, 12, 31}), (Date{2024, 1, 1}));
    // Going back seven days from 2 March crosses the leap day: two days reach 29 February, five
    // more the 24th.
    EXPECT_EQ(addDays({2024, 3, 2}, -7), (Date{2024, 2, 24}));
    // The count is the second date minus the first: six days to 31 December and two more to 2
    // January. Swapping the arguments flips the sign.
    EXPECT_EQ(daysBetween({2023, 12, 25}, {2024, 1, 2}), 8);
    EXPECT_EQ(daysBetween({2024, 1, 2}, {2023, 12, 25}), -8);
}

TEST(Dates, LocalDateFollowsTheZone) {
    ScopedZone zone("Europe/Berlin");
    EXPECT_EQ(localDate(utc(2022, 11, 7, 23, 30)), (Date{2022, 11, 8}));
    // 23:30 UTC is 00:30 at +01:00, so the hour wraps to 0 together with the change of date.
    CivilTime c = civil(toLocal(utc(2022, 11, 7, 23, 30)));
    EXPECT_EQ(c.hour, 0);
    EXPECT_EQ(c.minute, 30);
}

TEST(StartOfDay, IsLocalMidnightOrTheFirstInstantAfterASkippedOne) {
    // In Berlin and Adelaide the clock changes after midnight, so the day still starts with the
    // old offset. In São Paulo and Havana the change skips midnight itself, and the day starts at
    // 01:00 with the new offset.
    struct Case {
        const char* tz;
        Date date;
        const char* want;
    } cases[] = {
        {"UTC", {2024, 3, 31}, "2024-03-31T00:00:00Z"},
        {"Europe/Berlin", {2024, 3, 31}, "2024-03-31T00:00:00+01:00"},
        {"Europe/Berlin", {2024, 4, 1}, "2024-04-01T00:00:00+02:00"},
        {"Europe/Berlin", {2024, 10, 27}, "2024-10-27T00:00:00+02:00"},
        {"Australia/Adelaide", {2024, 4, 7}, "2024-04-07T00:00:00+10:30"},
        {"America/Sao_Paulo", {2018, 11, 4}, "2018-11-04T01:00:00-02:00"},
        {"America/Sao_Paulo", {2018, 11, 5}, "2018-11-05T00:00:00-02:00"},
        {"America/Havana", {2024, 3, 10}, "2024-03-10T01:00:00-04:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedZone zone(c.tz);
        Time t = startOfDay(c.date);
        EXPECT_EQ(formatRfc3339(t), c.want);
        EXPECT_EQ(dateOf(t), c.date);
        // One microsecond earlier must belong to an earlier date; this proves that the result is
        // the first instant of the day and not merely one within it.
        EXPECT_LT(localDate(t.instant - 1us), c.date);
    }
}

TEST(StartOfDay, DaysAroundClockChangesHaveTheirOwnLengths) {
    ScopedZone zone("Europe/Berlin");
    // Subtracts instants, not local times, so an hour skipped or repeated in between shows in the
    // result.
    auto hours = [](Date d) {
        return std::chrono::duration_cast<std::chrono::hours>(startOfDay(nextDate(d)).instant -
                                                              startOfDay(d).instant)
            .count();
    };
    EXPECT_EQ(hours({2024, 3, 30}), 24);
    // From 23:00 UTC on the 30th (midnight at +01:00) to 22:00 UTC on the 31st (midnight at
    // +02:00) is 23 hours.
    EXPECT_EQ(hours({2024, 3, 31}), 23);
    EXPECT_EQ(hours({2024, 10, 27}), 25);
}

TEST(AtLocal, MovesSkippedTimesForwardAndTakesTheEarlierOfRepeatedOnes) {
    ScopedZone zone("Europe/Berlin");
    // 02:30 does not exist on this day. Read with the offset before the change it is 01:30 UTC,
    // which the clock shows as 03:30+02:00.
    EXPECT_EQ(formatRfc3339(atLocal({2024, 3, 31}, 2h + 30min)), "2024-03-31T03:30:00+02:00");
    EXPECT_EQ(formatRfc3339(atLocal({2024, 10, 27}, 2h + 30min)), "2024-10-27T02:30:00+02:00");
    EXPECT_EQ(formatRfc3339(atLocal({2024, 7, 1}, 12h + 250ms)), "2024-07-01T12:00:00+02:00");
    // The formatted text above drops the 250ms, so this checks that the Time itself keeps them.
    EXPECT_EQ(timeOfDay(atLocal({2024, 7, 1}, 12h + 250ms)), 12h + 250ms);
    // Takes over from Berlin while that object is still alive; being declared later, it is
    // destroyed first.
    ScopedZone brazil("America/Sao_Paulo");
    EXPECT_EQ(formatRfc3339(atLocal({2018, 11, 4}, 30min)), "2018-11-04T01:30:00-02:00");
}

TEST(LogPrefix, UsesSlashesAndColons) {
    // Carries its own offset, and no zone is set here: 08:05:07 UTC becomes 09:05:07 through the
    // 1h in the Time.
    Time t{utc(2024, 3, 9, 8, 5, 7) + 900ms, 1h};
    EXPECT_EQ(logPrefix(t), "2024/03/09 09:05:07 ");
}

TEST(SettableClock, WakesSleepersWhenMovedPastTheirDeadline) {
    SettableClock clock(utc(2024, 1, 1));
    std::stop_source stop;
    bool woke = false;
    std::thread sleeper([&] { woke = clock.sleepUntil(utc(2024, 1, 1, 1), stop.get_token()); });
    // The first step leaves the clock at 00:30, short of the deadline; the second lands exactly on
    // 01:00, which counts as reached. The sleeper may start before, between or after the steps,
    // and the outcome must be the same.
    clock.advance(30min);
    clock.advance(30min);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.now(), utc(2024, 1, 1, 1));

    // The flag is still true from the first sleeper, and the clock never gets to 2030, so only a
    // sleep ended by the stop can make it false.
    std::thread stopped([&] { woke = clock.sleepUntil(utc(2030, 1, 1), stop.get_token()); });
    stop.request_stop();
    stopped.join();
    EXPECT_FALSE(woke);
}

TEST(SystemClock, SleepEndsOnStop) {
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested beforehand, so this has to return at once instead of waiting out the
    // hour.
    EXPECT_FALSE(systemClock().sleepUntil(systemClock().now() + 1h, stop.get_token()));
    // A deadline already past counts as reached. The default token has no stop state and can never
    // end a sleep.
    EXPECT_TRUE(systemClock().sleepUntil(systemClock().now() - 1s, std::stop_token{}));
}

}  // namespace
}  // namespace clocks
