/*
 * Checks the history functions from the request address through the HTTP answer to the finished
 * daily series. The address and escaping tests compare exact strings; the query test runs the real
 * client against a one-shot server on the loopback interface. The reduction tests feed hand-made
 * records to reduceHistory, while the completion tests build days directly and run them through a
 * shared table checker. Local dates depend on the process's zone, so a test that works with them
 * sets a ScopedZone before it makes a time or a clock, and passes a settable clock so that "today"
 * stays fixed.
 */
#include "src/api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/loopback_listener.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedZone;

// Reads its arguments as wall-clock time in the zone in force at the call, so the ScopedZone has
// to exist first; the same arguments give another instant under another zone.
clocks::Time local(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return clocks::localTime(y, m, d, hh, mm, ss);
}

// ---------------------------------------------------------------------------
// The request address.

TEST(HistoryURL, WritesBothTimesInTheirOwnOffsetEscaped) {
    Config config;
    config.HomeAssistant.BaseURL = "http://ha.local:8123";
    {
        // In UTC the offset is written as "Z", which needs no escaping; only the colons of the
        // time turn into %3A.
        ScopedZone zone("UTC");
        auto url = historyURL(config, "sensor.fossil", clocks::toLocal(local(2022, 11, 1).instant),
                              clocks::toLocal(local(2022, 11, 8, 10, 15, 30).instant));
        EXPECT_EQ(url,
                  "http://ha.local:8123/api/history/period/2022-11-01T00%3A00%3A00Z"
                  "?filter_entity_id=sensor.fossil&end_time=2022-11-08T10%3A15%3A30Z");
    }
    {
        // An eastern offset brings a plus sign, which has to go out as %2B because a bare "+" is
        // how queryEscape writes a blank.
        ScopedZone zone("Europe/Berlin");
        auto start = local(2022, 11, 7);
        start.instant += 750ms;  // dropped, not rounded
        auto url = historyURL(config, "sensor.fossil", start, local(2022, 11, 7, 23, 59, 59));
        EXPECT_EQ(url,
                  "http://ha.local:8123/api/history/period/2022-11-07T00%3A00%3A00%2B01%3A00"
                  "?filter_entity_id=sensor.fossil&end_time=2022-11-07T23%3A59%3A59%2B01%3A00");
    }
    {
        // The minus of a western offset is an unreserved character and stays as it is, while the
        // colon inside the offset is still escaped.
        ScopedZone zone("America/New_York");
        auto url = historyURL(config, "sensor.fossil", local(2022, 11, 7), local(2022, 11, 7, 1));
        EXPECT_NE(url.find("/period/2022-11-07T00%3A00%3A00-05%3A00?"), std::string::npos) << url;
    }
}

// The base address here ends in a slash and the expected text has two in a row: BaseURL is joined
// on unchanged, without trimming or escaping.
TEST(HistoryURL, EscapesTheEntityIdAndKeepsTheBaseURL) {
    ScopedZone zone("UTC");
    Config config;
    config.HomeAssistant.BaseURL = "http://ha.local:8123/";
    auto t = local(2022, 11, 7);
    const std::string period = "http://ha.local:8123//api/history/period/2022-11-07T00%3A00%3A00Z";
    const std::string end = "&end_time=2022-11-07T00%3A00%3A00Z";
    struct Case {
        const char* id;
        const char* sent;
    } cases[] = {
        {"sensor.grid_fossil_fuel_percentage", "sensor.grid_fossil_fuel_percentage"},
        {"sensor.a:b+c d", "sensor.a%3Ab%2Bc+d"},
        // An id edited by hand into config.json can never add a parameter.
        {"sensor.x&end_time=2000-01-01", "sensor.x%26end_time%3D2000-01-01"},
        {"sensor.x#frag", "sensor.x%23frag"},
    };
    // Start and end are the same moment, so the text around the id is constant and a mismatch can
    // only come from how the id was escaped.
    for (const Case& c : cases) {
        EXPECT_EQ(historyURL(config, c.id, t, t), period + "?filter_entity_id=" + c.sent + end)
            << c.id;
    }
}

TEST(QueryEscape, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(queryEscape("a b"), "a+b");
    // The byte 0xFF is negative where char is signed; it must be treated as unsigned to give the
    // two digits FF. The percent sign is escaped too, so text that already looks escaped is
    // encoded once more.
    EXPECT_EQ(queryEscape(":+/?&=%\xff"), "%3A%2B%2F%3F%26%3D%25%FF");
}

// ---------------------------------------------------------------------------
// Hostile answers.

// Answers one request on 127.0.0.1 with a 200 and `body`, then closes.
class OneAnswer {
  public:
    // The thread starts last because serve() reads body_ and listener_ at once. The port is known
    // when the constructor returns, so baseURL() can be used straight away.
    explicit OneAnswer(std::string body) : body_(std::move(body)) {
        auto listener = testsupport::listenOnLoopback(1);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, since serve() may still be using the listening descriptor. The join
    // waits for accept() to return, so whoever creates this object must send it one request.
    ~OneAnswer() {
        thread_.join();
        close(listener_);
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Takes a single connection and reads it byte by byte up to the blank line that ends the
    // request head. No request body is read, which is enough for a GET.
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        std::string_view rest = reply;
        while (!rest.empty()) {
            // One send() may take only part of a 32 MiB body, hence the loop over the rest.
            // MSG_NOSIGNAL turns a connection dropped by the client into an error return; without
            // it SIGPIPE would end the test process.
            ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        close(fd);
    }
    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The limit is inclusive: 65536 bytes of state pass and 65537 fail. It counts only for text the
// decoder keeps, so a 32 MiB friendly_name, which is skipped, does no harm.
TEST(QueryHistory, AKeptTextBeyond64KiBFailsTheQueryAndAHugeIgnoredOneDoesNot) {
    constexpr std::size_t kLimit = 64 * 1024;
    // Builds an answer of one list with one record. The first argument is the state that is kept,
    // the second the length of the ignored friendly_name.
    auto body = [](std::string_view state, std::size_t note) {
        return std::string(R"([[{"state":")") + std::string(state) +
               R"(","attributes":{"friendly_name":")" + std::string(note, 'n') +
               R"("},"last_updated":"2024-03-09T10:00:00Z"}]])";
    };
    struct Case {
        const char* name;
        std::string body;
        bool fails;
    } cases[] = {
        {"state of 64 KiB", body(std::string(kLimit, '1'), 0), false},
        {"state of 64 KiB and one byte", body(std::string(kLimit + 1, '1'), 0), true},
        {"ignored attribute of 32 MiB", body("12.5", std::size_t{32} << 20), false},
    };
    clocks::Time start = clocks::parseRfc3339("2024-03-09T00:00:00Z").value();
    clocks::Time end = clocks::parseRfc3339("2024-03-09T12:00:00Z").value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, as it answers only once. It is destroyed at the end of the
        // loop body, on the continue path as well, which joins its thread before the next case
        // begins.
        OneAnswer peer(c.body);
        Config config;
        config.HomeAssistant.BaseURL = peer.baseURL();
        config.HomeAssistant.ApiKey = "k";
        auto r = queryHistory(config, "sensor.x", start, end);
        if (c.fails) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "Get \"" + historyURL(config, "sensor.x", start, end) +
                                     "\": state longer than 64 KiB");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), 1u);
        ASSERT_EQ((*r)[0].size(), 1u);
        // Tells the cases apart by their body: the one holding "12.5" must return a state of 4
        // characters, the other passing case the full 65536.
        EXPECT_EQ((*r)[0][0].State.size(), c.body.find("12.5") != std::string::npos ? 4u : kLimit);
    }
}

// ---------------------------------------------------------------------------
// Daily reductions.

StateRecord at(std::string state, const clocks::Time& t) {
    return StateRecord{state, t};
}

// Readings on 9 March 2024 (the clock stands at 12:00 that day).
std::vector<StateRecord> onDay9(std::initializer_list<const char*> states) {
    std::vector<StateRecord> out;
    int minute = 0;
    // Gives each reading its own minute from 01:00 on, in the order of the list, so the minute
    // stays valid for up to 60 readings.
    for (const char* s : states) out.push_back(at(s, local(2024, 3, 9, 1, minute++)));
    return out;
}

// Fixes the zone to Berlin and the clock to noon on 9 March 2024, which makes 2 to 9 March the
// eight dates of the window.
class Reductions : public ::testing::Test {
  protected:
    // Must stay declared before the clock: members are initialised in this order, and the clock's
    // initialiser calls local(), which needs the Berlin zone already set.
    ScopedZone zone{"Europe/Berlin"};
    clocks::SettableClock clock{local(2024, 3, 9, 12).instant};

    // Returns today's value, the last of the series. After an error or a wrong length it returns
    // -12345, a number none of the cases expects, so the caller's comparison fails too and back()
    // is never called on an empty series.
    float lastValue(Reduction kind, const std::vector<StateRecord>& records) {
        auto series = reduceHistory(kind, records, clock);
        EXPECT_TRUE(series.has_value()) << series.error();
        if (!series || series->size() != kSeriesDays) return -12345;
        return series->back().Value;
    }
};

// Readings 40 and 30 average 35 and give 65. In the mixed case only "40" and "1e3" count as
// numbers: the leading blank, the decimal comma and the percent sign disqualify the others. Their
// sum 1040 over 2 is 520, so the result is -420; nothing clamps it to 0..100.
TEST_F(Reductions, GreenShareIs100MinusTheAverage) {
    struct Case {
        std::initializer_list<const char*> states;
        float want;
    } cases[] = {
        {{"40", "30"}, 65.0f},
        {{"33.3", "33.3", "33.4"}, 66.66667f},
        {{"100"}, 0.0f},
        {{"0"}, 100.0f},
        {{"40", " 30", "30,0", "30 %", "unavailable", "", "1e3"}, 100.0f - 1040.0f / 2.0f},
        {{"inf"}, -std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.states.begin());
        EXPECT_EQ(lastValue(Reduction::GreenShare, onDay9(c.states)), c.want);
    }
    // "nan" does parse as a number and spoils the average. NaN compares unequal even to itself, so
    // isnan is needed in place of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(lastValue(Reduction::GreenShare, onDay9({"10", "nan"}))));
}

// For 10, 0, 5 the low falls to 0, which reads as unset, so 5 replaces it and 10 - 5 gives 5; "-0"
// equals 0 and acts alike. With -5, -3, -1 the high stays at its starting 0, giving 0 - (-5) = 5.
// A NaN after a real reading changes neither bound.
TEST_F(Reductions, ConsumptionIsTheSpreadWithLowZeroMeaningUnset) {
    struct Case {
        std::initializer_list<const char*> states;
        float want;
    } cases[] = {
        {{"1000.0", "1000.5", "1001.5", "1003.0"}, 3.0f},
        {{"1000.0"}, 0.0f},
        {{"10", "12"}, 2.0f},
        {{"10", "0", "5"}, 5.0f},
        {{"-5", "-3", "-1"}, 5.0f},
        {{"10", "nan", "12"}, 2.0f},
        {{"10", "-0", "7"}, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.states.begin());
        EXPECT_EQ(lastValue(Reduction::Consumption, onDay9(c.states)), c.want);
    }
    // Order matters for NaN: as the first reading it fills the unset low, and no later comparison
    // with it is true, so the low and the difference stay NaN.
    EXPECT_TRUE(std::isnan(lastValue(Reduction::Consumption, onDay9({"nan", "10", "12"}))));
}

// Days are matched by full local date, not by day number, so 8 February does not mix with 8 March.
// Day 3 averages 10 and 30 to 20 and gives 80, although a reading of day 4 stands between them.
TEST_F(Reductions, GroupByLocalDayInFirstOccurrenceOrder) {
    auto utc = [](const char* text) { return *clocks::parseRfc3339(text); };
    std::vector<StateRecord> records = {
        at("10", local(2024, 3, 3, 10)),       at("20", local(2024, 3, 4, 10)),
        at("30", local(2024, 3, 3, 11)),        // back to day 3: merged into the first day 3
        at("40", utc("2024-03-07T23:30:00Z")),  // 00:30 on day 8 in Berlin
        at("99", local(2024, 2, 8, 10)),        // same day number, another month: left out
        at("99", local(2024, 3, 1, 23, 59)),    // before the eight dates: left out
        at("99", local(2024, 3, 10, 0, 0)),     // after today: left out
    };
    auto series = reduceHistory(Reduction::GreenShare, records, clock);
    ASSERT_TRUE(series.has_value()) << series.error();
    ASSERT_EQ(series->size(), kSeriesDays);
    // 2 (lead-in), 3, 4, 5-7 (fillers of day 4), 8, 9 (filler of day 8)
    const DayData& day3 = (*series)[1];
    EXPECT_EQ(day3.DayNumber, 3);
    EXPECT_EQ(day3.Measurements, 2);
    EXPECT_EQ(day3.Value, 80.0f);
    // The day keeps the time of its first reading, 10:00, not that of the 11:00 reading merged in
    // later.
    EXPECT_EQ(clocks::formatRfc3339(day3.DayTime), "2024-03-03T10:00:00+01:00");
    const DayData& day8 = (*series)[6];
    EXPECT_EQ(day8.DayNumber, 8);
    EXPECT_EQ(day8.Value, 60.0f);
    // The record came in as 23:30 UTC on the 7th; the stored time has to carry the local offset,
    // or its date would disagree with DayNumber.
    EXPECT_EQ(clocks::formatRfc3339(day8.DayTime), "2024-03-08T00:30:00+01:00");
    EXPECT_EQ((*series)[7].DayNumber, 9);
    EXPECT_EQ((*series)[7].Value, 60.0f);
}

// No usable reading is not an error, and it gives no days at all rather than eight zero days, so
// callers must handle an empty series.
TEST_F(Reductions, NoUsableReadingGivesAnEmptySeries) {
    for (Reduction kind : {Reduction::GreenShare, Reduction::Consumption}) {
        auto none = reduceHistory(kind, {}, clock);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
        auto words = reduceHistory(kind, onDay9({"unavailable", "unknown"}), clock);
        ASSERT_TRUE(words.has_value());
        EXPECT_TRUE(words->empty());
    }
}

// Consumption leaves Measurements at 0, since its value needs no count; High and Low stay in the
// day, and Value is their difference, 9 - 3 = 6.
TEST_F(Reductions, ConsumptionDaysKeepHighAndLow) {
    auto series = reduceHistory(Reduction::Consumption, onDay9({"7", "3", "9"}), clock);
    ASSERT_TRUE(series.has_value());
    const DayData& d = series->back();
    EXPECT_EQ(d.Measurements, 0);
    EXPECT_EQ(d.High, 9.0f);
    EXPECT_EQ(d.Low, 3.0f);
    EXPECT_EQ(d.Value, 6.0f);
}

// ---------------------------------------------------------------------------
// Series completion.

struct Day {
    clocks::Date date;
    int hour, minute;
};

// What one day of the result must look like, with hour and minute as wall-clock time in the case's
// zone.
struct Expect {
    clocks::Date date;
    int valueOf;  // the input day number whose value it repeats; 0 for a zero day
    int hour, minute;
    bool copied = false;  // an input day, unchanged
};

// Series compares day by day, Empty wants success without days, and Fails wants an error together
// with the logged bug line.
enum class Outcome { Series, Empty, Fails };

// One run of fillMissing: the zone, the local date and time the clock shows, and the days handed
// in. The list of wanted days is read only when the outcome is Series.
struct FillCase {
    const char* name;
    const char* tz;
    clocks::Date today;
    int nowHour, nowMinute, nowSecond;
    std::vector<Day> input;
    std::vector<Expect> want;
    Outcome outcome = Outcome::Series;
};

// Each input day carries a value that names it (its day number + 0.5) and
// three measurements, so that copies and made days tell apart.
DayData inputDay(const Day& d) {
    DayData out;
    out.DayNumber = d.date.day;
    out.DayTime =
        clocks::atLocal(d.date, std::chrono::hours{d.hour} + std::chrono::minutes{d.minute});
    out.Measurements = 3;
    // The added half keeps the value apart from the 0 of a lead-in day and is exact in a float, so
    // results can be compared with ==.
    out.Value = static_cast<float>(d.date.day) + 0.5f;
    // Markers rather than real bounds (high is below low): they show whether a day was copied
    // whole, since made days must have 0 in both.
    out.High = 1;
    out.Low = 2;
    return out;
}

clocks::Date mar(unsigned d) {
    return {2024, 3, d};
}

// Places each day at 00:05, the time of day that fillers made from it must then repeat.
std::vector<Day> daysOf(std::initializer_list<unsigned> days, unsigned month = 3, int year = 2024) {
    std::vector<Day> out;
    for (unsigned d : days) out.push_back({{year, month, d}, 0, 5});
    return out;
}

// The expected side of daysOf: same 00:05 and same default month and year, so the two helpers have
// to change together.
std::vector<Expect> copies(std::initializer_list<unsigned> days, unsigned month = 3,
                           int year = 2024) {
    std::vector<Expect> out;
    for (unsigned d : days) out.push_back({{year, month, d}, static_cast<int>(d), 0, 5, true});
    return out;
}

// Appends the parts in the order given and does not sort; for input days the caller must list them
// oldest first, as fillMissing requires.
template <typename T>
std::vector<T> join(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs one table row. The zone is set before the clock and the input days are made, as both turn
// local times into instants. A failed ASSERT leaves only this function, so the remaining rows
// still run.
void checkFill(const FillCase& c) {
    SCOPED_TRACE(c.name);
    ScopedZone zone(c.tz);
    clocks::SettableClock clock(clocks::atLocal(c.today, std::chrono::hours{c.nowHour} +
                                                             std::chrono::minutes{c.nowMinute} +
                                                             std::chrono::seconds{c.nowSecond})
                                    .instant);
    std::vector<DayData> input;
    for (const Day& d : c.input) input.push_back(inputDay(d));
    // The capture encloses just the call under test and ends before the first check, so an early
    // return cannot leave standard error redirected.
    testing::internal::CaptureStderr();
    auto got = fillMissing(input, clock);
    std::string logged = testing::internal::GetCapturedStderr();
    if (c.outcome == Outcome::Fails) {
        EXPECT_FALSE(got.has_value());
        EXPECT_NE(logged.find("You've found a logic bug! Open a bug report ASAP.\n"),
                  std::string::npos);
        return;
    }
    EXPECT_EQ(logged, "");
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.outcome == Outcome::Empty) {
        EXPECT_TRUE(got->empty());
        return;
    }
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
        SCOPED_TRACE(i);
        const DayData& d = (*got)[i];
        const Expect& e = c.want[i];
        clocks::CivilTime when = clocks::civil(d.DayTime);
        // The offset must be the one valid at the day's own instant. A filler for 31 March copied
        // from 30 March in Berlin needs +02:00, not the +01:00 of its source.
        EXPECT_EQ(d.DayTime.offset, clocks::localOffset(d.DayTime.instant));
        EXPECT_EQ(when.date, e.date);
        EXPECT_EQ(d.DayNumber, static_cast<std::int64_t>(e.date.day));
        EXPECT_EQ(when.hour, e.hour);
        EXPECT_EQ(when.minute, e.minute);
        EXPECT_EQ(d.Value, e.valueOf == 0 ? 0.0f : static_cast<float>(e.valueOf) + 0.5f);
        EXPECT_EQ(d.Measurements, e.copied ? 3 : 0);
        EXPECT_EQ(d.High, e.copied ? 1.0f : 0.0f);
        EXPECT_EQ(d.Low, e.copied ? 2.0f : 0.0f);
    }
}

TEST(FillMissing, CompletesToTheEightDatesEndingToday) {
    // From 20:00 on day 4 to 08:00 on day 6 is only 36 hours. Counting elapsed whole days would
    // give one and miss the hole at day 5; counting dates finds it.
    std::vector<Day> lateDay4 =
        join<Day>({daysOf({2, 3}), {{mar(4), 20, 0}, {mar(6), 8, 0}}, daysOf({7, 8, 9})});
    // Lead-in days take the clock's time of day, fillers that of the day they repeat. At 00:00:05
    // the filler for today stands at 00:05, later than the clock: dates decide, not instants. 31
    // July with 2 to 9 August fails because the hole at 1 August is filled as well, which makes
    // ten days.
    const FillCase cases[] = {
        {"every day", "Europe/Berlin", mar(9), 12, 0, 0, daysOf({2, 3, 4, 5, 6, 7, 8, 9}),
         copies({2, 3, 4, 5, 6, 7, 8, 9})},
        {"days 5 to 9", "Europe/Berlin", mar(9), 12, 0, 0, daysOf({5, 6, 7, 8, 9}),
         join<Expect>({{{mar(2), 0, 12, 0}, {mar(3), 0, 12, 0}, {mar(4), 0, 12, 0}},
                       copies({5, 6, 7, 8, 9})})},
        {"day 9 only", "Europe/Berlin", mar(9), 12, 0, 0, daysOf({9}),
         join<Expect>({{{mar(2), 0, 12, 0},
                        {mar(3), 0, 12, 0},
                        {mar(4), 0, 12, 0},
                        {mar(5), 0, 12, 0},
                        {mar(6), 0, 12, 0},
                        {mar(7), 0, 12, 0},
                        {mar(8), 0, 12, 0}},
                       copies({9})})},
        {"days 3, 4 and 6", "Europe/Berlin", mar(9), 12, 0, 0, daysOf({3, 4, 6}),
         join<Expect>({{{mar(2), 0, 12, 0}},
                       copies({3, 4}),
                       {{mar(5), 4, 0, 5}},
                       copies({6}),
                       {{mar(7), 6, 0, 5}, {mar(8), 6, 0, 5}, {mar(9), 6, 0, 5}}})},
        {"hole after a late reading", "Europe/Berlin", mar(9), 12, 0, 0, lateDay4,
         join<Expect>({copies({2, 3}),
                       {{mar(4), 4, 20, 0, true}, {mar(5), 4, 20, 0}, {mar(6), 6, 8, 0, true}},
                       copies({7, 8, 9})})},
        {"just after midnight", "Europe/Berlin", mar(9), 0, 0, 5, daysOf({2, 3, 4, 5, 6, 7, 8}),
         join<Expect>({copies({2, 3, 4, 5, 6, 7, 8}), {{mar(9), 8, 0, 5}}})},
        {"days 2 to 7 at 15:00", "Europe/Berlin", mar(9), 15, 0, 0, daysOf({2, 3, 4, 5, 6, 7}),
         join<Expect>({copies({2, 3, 4, 5, 6, 7}), {{mar(8), 7, 0, 5}, {mar(9), 7, 0, 5}}})},
        {"the 31st of the month before",
         "Europe/Berlin",
         {2024, 8, 9},
         12,
         0,
         0,
         join<Day>({daysOf({31}, 7), daysOf({2, 3, 4, 5, 6, 7, 8, 9}, 8)}),
         {},
         Outcome::Fails},
        {"a day after today",
         "Europe/Berlin",
         mar(9),
         12,
         0,
         0,
         daysOf({2, 3, 4, 5, 6, 7, 8, 9, 10}),
         {},
         Outcome::Fails},
        {"a day of year 1",
         "Europe/Berlin",
         mar(9),
         12,
         0,
         0,
         join<Day>({{{{1, 1, 1}, 0, 5}}, daysOf({9})}),
         {},
         Outcome::Fails},
        {"empty input", "Europe/Berlin", mar(9), 12, 0, 0, {}, {}, Outcome::Empty},
    };
    for (const FillCase& c : cases) checkFill(c);
}

TEST(FillMissing, EveryDateOnceAcrossClockChanges) {
    auto on = [](int y, unsigned m, unsigned d, int hh, int mm) { return Day{{y, m, d}, hh, mm}; };
    // The fourth argument is only a day number, so 30 beside a date of 31 October means the value
    // of 30 October; 0 marks a lead-in day.
    auto made = [](int y, unsigned m, unsigned d, int of, int hh, int mm) {
        return Expect{{y, m, d}, of, hh, mm};
    };
    auto kept = [](int y, unsigned m, unsigned d, int hh, int mm) {
        return Expect{{y, m, d}, static_cast<int>(d), hh, mm, true};
    };
    // Steps of 24 hours would break these rows. From 23:30 on 30 March they land at 00:30 on 1
    // April and skip the 31st; from 00:30 on 26 October they hit the 27th twice. In Adelaide 02:30
    // is missing on 6 October and becomes 03:30, yet the 7th is back at 02:30: each filler takes
    // its time from the reading, not from the filler before it.
    const FillCase cases[] = {
        // 31 March has 23 hours: fillers after a late reading stay on their dates.
        {"Berlin, spring",
         "Europe/Berlin",
         {2024, 4, 2},
         12,
         0,
         0,
         {on(2024, 3, 26, 0, 5), on(2024, 3, 27, 0, 5), on(2024, 3, 28, 0, 5),
          on(2024, 3, 29, 0, 5), on(2024, 3, 30, 23, 30), on(2024, 4, 2, 0, 5)},
         {kept(2024, 3, 26, 0, 5), kept(2024, 3, 27, 0, 5), kept(2024, 3, 28, 0, 5),
          kept(2024, 3, 29, 0, 5), kept(2024, 3, 30, 23, 30), made(2024, 3, 31, 30, 23, 30),
          made(2024, 4, 1, 30, 23, 30), kept(2024, 4, 2, 0, 5)}},
        // 27 October has 25 hours: fillers after an early reading stay on their dates.
        {"Berlin, autumn",
         "Europe/Berlin",
         {2024, 10, 31},
         12,
         0,
         0,
         {on(2024, 10, 24, 0, 30), on(2024, 10, 25, 0, 30), on(2024, 10, 26, 0, 30),
          on(2024, 10, 30, 0, 30), on(2024, 10, 31, 0, 30)},
         {kept(2024, 10, 24, 0, 30), kept(2024, 10, 25, 0, 30), kept(2024, 10, 26, 0, 30),
          made(2024, 10, 27, 26, 0, 30), made(2024, 10, 28, 26, 0, 30),
          made(2024, 10, 29, 26, 0, 30), kept(2024, 10, 30, 0, 30), kept(2024, 10, 31, 0, 30)}},
        {"Berlin, lead-in days over the autumn change",
         "Europe/Berlin",
         {2024, 10, 28},
         23,
         30,
         0,
         {on(2024, 10, 28, 0, 5)},
         {made(2024, 10, 21, 0, 23, 30), made(2024, 10, 22, 0, 23, 30),
          made(2024, 10, 23, 0, 23, 30), made(2024, 10, 24, 0, 23, 30),
          made(2024, 10, 25, 0, 23, 30), made(2024, 10, 26, 0, 23, 30),
          made(2024, 10, 27, 0, 23, 30), kept(2024, 10, 28, 0, 5)}},
        // A half-hour zone whose clock skips 02:00-03:00 on 6 October.
        {"Adelaide, spring",
         "Australia/Adelaide",
         {2024, 10, 8},
         12,
         0,
         0,
         {on(2024, 10, 2, 0, 5), on(2024, 10, 3, 2, 30), on(2024, 10, 8, 0, 5)},
         {made(2024, 10, 1, 0, 12, 0), kept(2024, 10, 2, 0, 5), kept(2024, 10, 3, 2, 30),
          made(2024, 10, 4, 3, 2, 30), made(2024, 10, 5, 3, 2, 30), made(2024, 10, 6, 3, 3, 30),
          made(2024, 10, 7, 3, 2, 30), kept(2024, 10, 8, 0, 5)}},
        // Midnight of 4 November 2018 did not exist in Sao Paulo (00:00 -> 01:00).
        {"Sao Paulo, skipped midnight",
         "America/Sao_Paulo",
         {2018, 11, 6},
         12,
         0,
         0,
         {on(2018, 10, 30, 0, 30), on(2018, 11, 2, 0, 30), on(2018, 11, 6, 0, 5)},
         {kept(2018, 10, 30, 0, 30), made(2018, 10, 31, 30, 0, 30), made(2018, 11, 1, 30, 0, 30),
          kept(2018, 11, 2, 0, 30), made(2018, 11, 3, 2, 0, 30), made(2018, 11, 4, 2, 1, 30),
          made(2018, 11, 5, 2, 0, 30), kept(2018, 11, 6, 0, 5)}},
        {"Sao Paulo, lead-in days",
         "America/Sao_Paulo",
         {2018, 11, 10},
         0,
         30,
         0,
         {on(2018, 11, 10, 0, 5)},
         {made(2018, 11, 3, 0, 0, 30), made(2018, 11, 4, 0, 1, 30), made(2018, 11, 5, 0, 0, 30),
          made(2018, 11, 6, 0, 0, 30), made(2018, 11, 7, 0, 0, 30), made(2018, 11, 8, 0, 0, 30),
          made(2018, 11, 9, 0, 0, 30), kept(2018, 11, 10, 0, 5)}},
    };
    for (const FillCase& c : cases) checkFill(c);
}

// Compares the whole line, which checkFill only searches for its message. The prefix must show the
// passed clock's local time, with the second 7 padded to 07.
TEST(FillMissing, LogsTheLogicBugLineWithTheLoggerPrefix) {
    ScopedZone zone("Europe/Berlin");
    clocks::SettableClock clock(local(2024, 8, 9, 12, 0, 7).instant);
    std::vector<DayData> input;
    for (const Day& d : join<Day>({daysOf({31}, 7), daysOf({2, 3, 4, 5, 6, 7, 8, 9}, 8)})) {
        input.push_back(inputDay(d));
    }
    testing::internal::CaptureStderr();
    auto got = fillMissing(input, clock);
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(logged, "2024/08/09 12:00:07 You've found a logic bug! Open a bug report ASAP.\n");
    // The count of 10 is made of 31 July, the filler for 1 August and the eight days from 2 to 9
    // August; the date in the text is the clock's today.
    EXPECT_EQ(got.error(),
              "series completion made 10 days instead of 8 (a day lies outside the eight dates "
              "ending 2024-08-09)");
}

}  // namespace
}  // namespace solvik
