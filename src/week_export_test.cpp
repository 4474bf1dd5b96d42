/*
 * Compares the CSV, file name and JSON of a week with texts written out by hand, in full or in
 * part. The weeks come from makeWeek with entries and a file identity built in memory, so no
 * cache.json is read, yet dates, green amounts and averages are really computed. Dates hang on the
 * local zone: a test that checks them sets its ScopedZone before making any time or week.
 */
#include "src/week_export.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/json/json.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

// Instants count microseconds, hence the factor 1000; makeWeek divides it out again, so the time
// comes back unchanged.
std::int64_t nsOf(const clocks::Time& t) {
    return static_cast<std::int64_t>(t.instant.time_since_epoch().count()) * 1000;
}

// Three days over New Year, written at 10:15:30 Oslo time on 2 January.
std::shared_ptr<const Week> newYear() {
    // Read in the zone in force at the call: the caller's ScopedZone has to exist first.
    const clocks::Time written = clocks::localTime(2027, 1, 2, 10, 15, 30);
    // Each entry is label, green percentage, consumption. The last label matches the file's date,
    // so isoDates counts back from 2 January 2027 and puts "31/12" in 2026.
    return makeWeek({{"31/12", 60, 10}, {"01/01", 62.5f, 12.5f}, {"02/01", 90, 4.2f}},
                    FileIdentity{1, 2, 3, nsOf(written)});
}

TEST(WeekCsv, OneRowPerDayOldestFirst) {
    // 90 / 100 x 4.2 in 32 bits is 3.7799997, as the dashboard has it.
    testsupport::ScopedZone zone("Europe/Oslo");
    EXPECT_EQ(weekCsv(*newYear()),
              "date,consumption_kwh,green_share_percent,green_kwh,partial\r\n"
              "2026-12-31,10,60,6,false\r\n"
              "2027-01-01,12.5,62.5,7.8125,false\r\n"
              "2027-01-02,4.2,90,3.7799997,true\r\n");
    EXPECT_EQ(weekCsvFileName(*newYear()), "solvik-week-2027-01-02.csv");
}

TEST(WeekCsv, NumbersInTheCacheFormAndLabelsQuotedWhereNeeded) {
    struct Case {
        const char* name;
        // The only entry of its week, so also the last: each expected row ends in "true".
        CacheEntry entry;
        const char* row;
        const char* fileName;
    } cases[] = {
        {"shortest float digits",
         {"20/12", 33.3f, 0.1f},
         "2026-12-20,0.1,33.3,0.0333,true",
         "solvik-week-2026-12-20.csv"},
        {"large values stay plain",
         {"20/12", 0, 1234567},
         "2026-12-20,1234567,0,0,true",
         "solvik-week-2026-12-20.csv"},
        {"tiny values take an exponent",
         {"20/12", 100, 1e-7f},
         "2026-12-20,1e-7,100,1e-7,true",
         "solvik-week-2026-12-20.csv"},
        {"negative zero",
         {"20/12", -0.0f, 5},
         "2026-12-20,5,-0,-0,true",
         "solvik-week-2026-12-20.csv"},
        {"an overflowing green amount",
         {"20/12", 200, 3e38f},
         "2026-12-20,3e+38,200,+Inf,true",
         "solvik-week-2026-12-20.csv"},
        {"a label with a comma", {"1,2", 50, 2}, "\"1,2\",2,50,1,true", "solvik-week-1-2.csv"},
        {"a label with quotes",
         {"a\"b\"", 50, 2},
         "\"a\"\"b\"\"\",2,50,1,true",
         "solvik-week-a-b-.csv"},
        {"a label with a line break",
         {"a\r\nb", 50, 2},
         "\"a\r\nb\",2,50,1,true",
         "solvik-week-a--b.csv"},
        {"a label that is not a date",
         {"20.12", 50, 2},
         "20.12,2,50,1,true",
         "solvik-week-20-12.csv"},
        // A spreadsheet takes a cell that begins with one of = + - @ TAB CR
        // for a formula: such a text gets a leading ' (numbers never do).
        {"a label that starts a formula",
         {"=HYPERLINK(1)", 50, 2},
         "'=HYPERLINK(1),2,50,1,true",
         "solvik-week--HYPERLINK-1-.csv"},
        {"a label that starts with a plus", {"+1", 50, 2}, "'+1,2,50,1,true", "solvik-week--1.csv"},
        {"a label that starts with a minus",
         {"-1", 50, 2},
         "'-1,2,50,1,true",
         "solvik-week--1.csv"},
        {"a label that starts with an at", {"@x", 50, 2}, "'@x,2,50,1,true", "solvik-week--x.csv"},
        {"a label that starts with a tab",
         {"\tx", 50, 2},
         "'\tx,2,50,1,true",
         "solvik-week--x.csv"},
        {"a label that starts with a carriage return, quoted too",
         {"\rx", 50, 2},
         "\"'\rx\",2,50,1,true",
         "solvik-week--x.csv"},
        {"a formula sign later in the label",
         {"1=1", 50, 2},
         "1=1,2,50,1,true",
         "solvik-week-1-1.csv"},
        {"negative numbers stay numbers",
         {"20/12", -50, -2},
         "2026-12-20,-2,-50,1,true",
         "solvik-week-2026-12-20.csv"},
    };
    testsupport::ScopedZone zone("UTC");
    // Makes "20/12" the file's own date, written as ISO; a label that parseLabel refuses, such as
    // "20.12", becomes the day's date unchanged.
    const clocks::Time written = clocks::localTime(2026, 12, 20, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto week = makeWeek({c.entry}, FileIdentity{1, 2, 3, nsOf(written)});
        EXPECT_EQ(weekCsv(*week), std::string(kWeekCsvHeader) + "\r\n" + c.row + "\r\n");
        // One "-" for each replaced character: "a\r\nb" gives "a--b". The leading ' belongs to the
        // CSV cell alone, so "+1" gives "-1".
        EXPECT_EQ(weekCsvFileName(*week), c.fileName);
    }
}

TEST(WeekCsv, NoDaysIsTheHeaderAlone) {
    // No zone is set: without days, neither text depends on the time.
    auto week = makeWeek({}, {});
    EXPECT_EQ(weekCsv(*week), std::string(kWeekCsvHeader) + "\r\n");
    EXPECT_EQ(weekCsvFileName(*week), "solvik-week.csv");
}

TEST(WeekJson, HoldsTheDaysTheAveragesAndTheFileTime) {
    testsupport::ScopedZone zone("Europe/Oslo");
    // The averages leave out 2 January as unfinished: (10 + 12.5) / 2 = 11.25 and (60 + 62.5) / 2
    // = 61.25.
    EXPECT_EQ(
        weekJson(*newYear()),
        R"({"updated_at":"2027-01-02T10:15:30+01:00","time_zone":"Europe/Oslo","days":[)"
        R"({"date":"2026-12-31","label":"31/12","consumption_kwh":10,"green_share_percent":60,"green_kwh":6,"partial":false},)"
        R"({"date":"2027-01-01","label":"01/01","consumption_kwh":12.5,"green_share_percent":62.5,"green_kwh":7.8125,"partial":false},)"
        R"({"date":"2027-01-02","label":"02/01","consumption_kwh":4.2,"green_share_percent":90,"green_kwh":3.7799997,"partial":true}],)"
        R"("averages":{"consumption_kwh":11.25,"green_share_percent":61.25}})");
}

TEST(WeekJson, EscapesLabelsAndWritesNullForWhatJsonCannotHold) {
    testsupport::ScopedZone zone("UTC");
    // 200 / 100 x 3e38 is 6e38, above the largest float (about 3.4e38), so the green amount is
    // infinite. The label is no date and therefore stands in both "date" and "label".
    auto week = makeWeek({{"<\"x\">", 200, 3e38f}}, {});
    const std::string text = weekJson(*week);
    EXPECT_NE(text.find(R"("date":"\u003c\"x\"\u003e","label":"\u003c\"x\"\u003e")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("green_kwh":null)"), std::string::npos) << text;
    // The fragments above would not show a broken object around them; parsing covers the whole
    // text.
    EXPECT_TRUE(json::parse(text).has_value()) << text;
}

TEST(WeekJson, NoDaysGiveAnEmptyListAndZeroAverages) {
    testsupport::ScopedZone zone("UTC");
    // The default identity has modification time 0, hence 1970; the averages are 0 because fewer
    // than two entries leave no finished day.
    EXPECT_EQ(weekJson(*makeWeek({}, {})),
              R"({"updated_at":"1970-01-01T00:00:00Z","time_zone":"UTC","days":[],)"
              R"("averages":{"consumption_kwh":0,"green_share_percent":0}})");
}

}  // namespace
}  // namespace solvik
