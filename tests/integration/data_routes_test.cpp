// The week as data through the real binary: /week.csv, /week.json, /metrics
// and /healthz beside "/", the health-check mode, first-run mode, and a
// cache.json rewritten while the server runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/clock/clock.h"
#include "lib/json/json.h"
#include "tests/support/cache_text.h"
#include "tests/support/fake_home_assistant.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HttpResponse;
using testsupport::TempDir;

// The zone the server counts its days in, for every test here.
constexpr const char* kZone = "Europe/Oslo";

// Prints the figures the dashboard's view receives.
constexpr const char* kProbeIndex =
    "Labels={{range .Labels}}[{{.}}]{{end}}\n"
    "EnergyConsumptions={{range .EnergyConsumptions}}[{{.}}]{{end}}\n"
    "PerDayUsage={{.PerDayUsage}}\n";

// Date, green share, consumption: the same order as the parameters of week, whose last two lists
// are easy to swap unnoticed.
std::string entry(const std::string& date, const std::string& green, const std::string& use) {
    return testsupport::cacheEntry(date, green, use);
}

// Joins the three lists index by index into one JSON array, oldest day first. `dates` sets the
// number of entries, so `green` and `use` must be at least as long, or the loop reads past their
// end.
std::string week(const std::vector<std::string>& dates, const std::vector<std::string>& green,
                 const std::vector<std::string>& use) {
    std::string text = "[";
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (i) text += ",";
        text += entry(dates[i], green[i], use[i]);
    }
    return text + "]";
}

// Eight days whose averages are 10.85 and 60.42.
std::string eightDays() {
    // The last day is the unfinished one and is left out of both averages: 76 / 7 = 10.857 and 423
    // / 7 = 60.428, each cut to two decimals.
    return week({"13/12", "14/12", "15/12", "16/12", "17/12", "18/12", "19/12", "20/12"},
                {"60", "62.5", "70", "55.5", "80", "45", "50", "90"},
                {"10", "12.5", "9.75", "11", "10.25", "13", "9.5", "4.2"});
}

// Unix seconds of a local time in kZone.
std::int64_t localSeconds(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    // localTime reads the zone of the test process, so the scoped zone has to be in place while it
    // runs. 10:15:30 on 20 December in Oslo is one hour ahead of UTC and gives the seconds of
    // 09:15:30Z.
    testsupport::ScopedZone zone(kZone);
    return std::chrono::duration_cast<std::chrono::seconds>(
               clocks::localTime(y, m, d, hh, mm, ss).instant.time_since_epoch())
        .count();
}

// `theme` is inserted without escaping, so it must be plain text without quotes or backslashes.
std::string configJson(int haPort, const std::string& theme) {
    return R"({"home_assistant":{"base_url":"http://127.0.0.1:)" + std::to_string(haPort) +
           R"(","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
           R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
           R"("password_hash":"x"},"dashboard":{"name":"Our home","theme":")" +
           theme + R"(","footer_links":null,"header_links":null}})";
}

// One solvik in normal mode in its own folder with the probe theme; its
// start-up refresh meets a closed port and fails at once, so cache.json is
// whatever the test writes.
class DataRoutes : public ::testing::Test {
  protected:
    // Runs before each test body, so the templates are in place by the time start launches the
    // process.
    void SetUp() override {
        dir.write("templates/probe/base.html", "{{embed}}");
        dir.write("templates/probe/index.html", kProbeIndex);
    }

    // Without config.json the server comes up in first-run mode, so `firstRun` simply leaves the
    // file out. A failed wait for the port ends this function, not the calling test.
    void start(bool firstRun = false) {
        port = testsupport::freePort();
        // The Home Assistant port is a free one on which nothing is started, which is what makes
        // the start-up refresh fail.
        if (!firstRun) dir.write("config.json", configJson(testsupport::freePort(), "probe"));
        server = std::make_unique<ChildProcess>(
            testsupport::ProcessOptions{testsupport::buildDir() / "solvik",
                                        {},
                                        dir.path(),
                                        {{"PORT", std::to_string(port)}, {"TZ", kZone}}});
        ASSERT_TRUE(testsupport::waitForPort(port)) << server->stdoutText() << server->stderrText();
    }

    // Replaces cache.json as the refresh does (a new file renamed onto it),
    // with its modification time set to `modified` (Unix seconds).
    void replaceCache(const std::string& text, std::int64_t modified) {
        dir.write("cache.json.new", text);
        // The time is set before the rename, so a request never meets the new text under a wrong
        // time. A rename keeps the inode and modification time of the file it moves.
        setModified("cache.json.new", modified);
        std::filesystem::rename(dir.path() / "cache.json.new", dir.path() / "cache.json");
    }

    // `ns` allows two times within the same second. Any write to the file afterwards replaces the
    // time set here, so this call comes last.
    void setModified(const std::string& name, std::int64_t modified, long ns = 0) {
        timespec t[2] = {{modified, ns}, {modified, ns}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), t, 0), 0);
    }

    // Without an answer the failure is recorded and an empty response with no body is returned, so
    // the comparisons in the test fail one by one and nothing dereferences an empty optional.
    HttpResponse get(const std::string& target) {
        auto r = testsupport::get(port, target);
        EXPECT_TRUE(r.has_value()) << target;
        return r.value_or(HttpResponse{});
    }

    // A body that doesn't parse is reported here and becomes a default value; a later member()
    // call on it then reports the missing name as well.
    json::Value getJson(const std::string& target) {
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        EXPECT_TRUE(v.has_value()) << r.body;
        return v.value_or(json::Value{});
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<ChildProcess> server;
};

// The result refers into `object`, so it lives no longer than that does. For an absent name the
// test is marked as failed and a static empty value is returned, which stays valid after the call.
// If a name occurs twice, the first one wins.
const json::Value& member(const json::Value& object, std::string_view name) {
    for (const auto& m : object.members) {
        if (m.name == name) return m.value;
    }
    ADD_FAILURE() << "no member " << name;
    static const json::Value nil;
    return nil;
}

// The cache knows day and month but no year. The year comes from the file's modification time in
// the server's zone: written on 2026-12-20, the label 13/12 becomes 2026-12-13. The last day is
// marked partial and also names the download.
TEST_F(DataRoutes, CsvAndJsonCarryTheWeekWithDatesFromTheFileTime) {
    start();
    replaceCache(eightDays(), localSeconds(2026, 12, 20, 10, 15, 30));

    auto csv = get("/week.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"solvik-week-2026-12-20.csv\"");
    // Rows end in CRLF, the last one included. Green kWh is consumption times share / 100, as in
    // 12.5 * 62.5 / 100 = 7.8125, printed with the digits of a 32-bit float.
    EXPECT_EQ(csv.body,
              "date,consumption_kwh,green_share_percent,green_kwh,partial\r\n"
              "2026-12-13,10,60,6,false\r\n"
              "2026-12-14,12.5,62.5,7.8125,false\r\n"
              "2026-12-15,9.75,70,6.825,false\r\n"
              "2026-12-16,11,55.5,6.105,false\r\n"
              "2026-12-17,10.25,80,8.2,false\r\n"
              "2026-12-18,13,45,5.85,false\r\n"
              "2026-12-19,9.5,50,4.75,false\r\n"
              "2026-12-20,4.2,90,3.7799997,true\r\n");

    auto json = get("/week.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    // The start and end are compared as text, which also fixes the order of the members; the days
    // between are covered by the CSV comparison above.
    EXPECT_TRUE(json.body.starts_with(
        R"({"updated_at":"2026-12-20T10:15:30+01:00","time_zone":"Europe/Oslo","days":[)"
        R"({"date":"2026-12-13","label":"13/12","consumption_kwh":10,"green_share_percent":60,)"
        R"("green_kwh":6,"partial":false},)"))
        << json.body;
    EXPECT_TRUE(json.body.ends_with(
        R"({"date":"2026-12-20","label":"20/12","consumption_kwh":4.2,"green_share_percent":90,)"
        R"("green_kwh":3.7799997,"partial":true}],)"
        R"("averages":{"consumption_kwh":10.85,"green_share_percent":60.42}})"))
        << json.body;
    // The dashboard shows the same averages.
    EXPECT_NE(get("/").body.find("PerDayUsage=10.85\n"), std::string::npos);
}

// A second, independent CSV reader checks that both routes give the same rows. The figures are
// chosen to be awkward to print: 0.000123 and 123456.7 tempt a formatter into exponents or lost
// digits.
TEST_F(DataRoutes, CsvReadByPythonsCsvModuleMatchesTheJsonRowByRow) {
    const auto python = testsupport::programOnPath("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed (scripts/setup installs it)";
    start();
    // Figures with many digits, a negative one, a day across New Year.
    replaceCache(week({"30/12", "31/12", "01/01"}, {"33.3", "-0.5", "99.99"},
                      {"7.7", "0.000123", "123456.7"}),
                 localSeconds(2027, 1, 1, 8, 0, 0));
    auto csv = get("/week.csv");
    auto json = get("/week.json");
    ASSERT_EQ(csv.status, 200);
    ASSERT_EQ(json.status, 200);
    // The bodies go to files because the script takes the two paths as its arguments.
    dir.write("week.csv", csv.body);
    dir.write("week.json", json.body);
    ChildProcess check(testsupport::ProcessOptions{
        python,
        {(testsupport::sourceDir() / "tests/integration/csv_matches_json.py").string(),
         (dir.path() / "week.csv").string(), (dir.path() / "week.json").string()},
        dir.path(),
        {}});
    EXPECT_EQ(check.waitExit(), 0) << check.stdoutText() << check.stderrText();
    // The count matters as well as the exit status: two empty files would also agree with each
    // other.
    EXPECT_EQ(check.stdoutText(), "3 rows match\n") << check.stderrText();
}

// Going by the file's year alone would put 27/12 to 31/12 in 2027. A refresh may also end just
// after midnight: written at 00:00:03 on 4 January, the last label is still 03/01, so the week
// must end on 3 January in both cases.
TEST_F(DataRoutes, DatesAcrossNewYear) {
    start();
    const std::string cache = week(
        {"27/12", "28/12", "29/12", "30/12", "31/12", "01/01", "02/01", "03/01"},
        {"50", "50", "50", "50", "50", "50", "50", "50"}, {"1", "2", "3", "4", "5", "6", "7", "8"});
    const char* want[] = {"2026-12-27", "2026-12-28", "2026-12-29", "2026-12-30",
                          "2026-12-31", "2027-01-01", "2027-01-02", "2027-01-03"};
    const struct {
        const char* name;
        std::int64_t modified;
    } cases[] = {
        {"written during the last day", localSeconds(2027, 1, 3, 12, 0, 0)},
        {"written just after its midnight", localSeconds(2027, 1, 4, 0, 0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replaceCache(cache, c.modified);
        // A copy, not a reference: member returns a reference into the value from getJson, and
        // that temporary is gone at the end of this statement.
        const json::Value days = member(getJson("/week.json"), "days");
        // Must stop the test on a mismatch, because the loop below indexes eight items.
        ASSERT_EQ(days.items.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(member(days.items[i], "date").text, want[i]);
        auto csv = get("/week.csv");
        // Both sides of the year's turn in a single search string, which proves that the rows are
        // adjacent and in order. The green figures are 5 * 50 / 100 = 2.5 and 6 * 50 / 100 = 3.
        EXPECT_NE(csv.body.find("\r\n2026-12-31,5,50,2.5,false\r\n2027-01-01,6,50,3,false\r\n"),
                  std::string::npos)
            << csv.body;
        // The name follows the last day of the week, so it stays at 3 January even when the file
        // was written on the 4th.
        EXPECT_EQ(csv.header("Content-Disposition"),
                  "attachment; filename=\"solvik-week-2027-01-03.csv\"");
    }
}

// Each route is asked before and after every change, so a copy kept from the first answer would
// show up as the old figure. The first block changes the file behind the name, the second the time
// of the file.
TEST_F(DataRoutes, EveryRoutePicksUpARewrittenCacheAtTheNextRequest) {
    start();
    const std::int64_t t = localSeconds(2026, 12, 20, 10, 0, 0);
    // Two texts of the same length, so that only the inode or the time tells them apart.
    const std::string before = week({"19/12", "20/12"}, {"50", "40"}, {"1.5", "2.5"});
    const std::string after = week({"19/12", "20/12"}, {"50", "80"}, {"1.5", "7.5"});
    // Guards the premise: if someone edits the figures to different lengths, the size alone could
    // reveal the change and the test would prove less.
    ASSERT_EQ(before.size(), after.size());

    // `today` is the consumption of the last day and `green` its share, both as printed. The first
    // and last checks look at the consumption alone, as the probe theme and the metric line carry
    // no share of that day.
    auto expectFigures = [&](const char* today, const char* green) {
        EXPECT_NE(get("/").body.find(std::string("EnergyConsumptions=[1.5][") + today + "]"),
                  std::string::npos);
        EXPECT_NE(get("/week.csv").body.find(std::string("2026-12-20,") + today + "," + green),
                  std::string::npos);
        EXPECT_NE(get("/week.json")
                      .body.find(std::string("\"consumption_kwh\":") + today +
                                 ",\"green_share_percent\":" + green),
                  std::string::npos);
        EXPECT_NE(get("/metrics")
                      .body.find(std::string("\nsolvik_consumption_today_kwh ") + today + "\n"),
                  std::string::npos);
    };

    {
        SCOPED_TRACE("replaced by rename, with the same size and time");
        replaceCache(before, t);
        expectFigures("2.5", "40");
        // The new file is created while the old one still exists, so the two have different
        // inodes; with time and size equal, that is the difference left to notice.
        replaceCache(after, t);
        expectFigures("7.5", "80");
    }
    {
        SCOPED_TRACE("rewritten in place, one nanosecond later");
        replaceCache(before, t);
        expectFigures("2.5", "40");
        dir.write("cache.json", after);
        // The write has just stamped the file with the current time. Setting it back to t plus one
        // nanosecond, before any request, checks that times are not compared in whole seconds.
        setModified("cache.json", t, 1);
        expectFigures("7.5", "80");
    }
}

// The dashboard's answer serves as the reference for the other three routes, so they must agree
// with it even where the exact wording is left open.
TEST_F(DataRoutes, UnreadableCacheGivesTheSame500AsTheDashboard) {
    start();
    const struct {
        const char* name;
        const char* cache;  // nullptr: no file
        const char* error;  // the reader's text, as readCache words it
    } cases[] = {
        {"missing file", nullptr, "open cache.json: no such file or directory"},
        {"cut short", R"([{"date":"09/04","green_energy_percentage":62.5})",
         "unexpected end of JSON input"},
        {"beyond 32 bits", R"([{"date":"09/04","polled_smart_energy_summation":1e39}])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "cache.json");
        if (c.cache) dir.write("cache.json", c.cache);
        auto home = get("/");
        // If the dashboard itself did not fail, comparing the other bodies with it would mean
        // nothing.
        ASSERT_EQ(home.status, 500);
        if (c.error) {
            EXPECT_EQ(home.body, c.error);
        }
        for (const char* route : {"/week.csv", "/week.json", "/metrics"}) {
            SCOPED_TRACE(route);
            auto r = get(route);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body, home.body);
        }
    }
    // The last case leaves an unreadable cache in place, and the health check must still succeed:
    // it reports on the server, not on the data.
    EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(DataRoutes, HeadAnswersLikeGetWithoutABody) {
    start();
    replaceCache(eightDays(), localSeconds(2026, 12, 20, 10, 15, 30));
    for (const char* route : {"/week.csv", "/week.json", "/metrics", "/healthz"}) {
        SCOPED_TRACE(route);
        auto got = get(route);
        // The request is written by hand on a raw connection, with Connection: close so that the
        // end of the answer can be observed.
        testsupport::Connection c(port);
        ASSERT_TRUE(c.send(std::string("HEAD ") + route +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        // An answer to HEAD announces the length of the GET body but sends none of it, so reading
        // must not wait for those bytes.
        auto head = c.read(true);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Type"), got.header("Content-Type"));
        // For routes that send no such header, both sides are empty and compare equal, so HEAD may
        // not add one either.
        EXPECT_EQ(head->header("Content-Disposition"), got.header("Content-Disposition"));
        if (std::string_view(route) != "/metrics") {  // its figures move between requests
            EXPECT_EQ(head->header("Content-Length"), std::to_string(got.body.size()));
        }
        EXPECT_TRUE(head->body.empty());
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(DataRoutes, HealthzAnswersOkAndTheHealthCheckModeAsksIt) {
    start();
    auto r = get("/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "ok");

    // Runs the binary a second time, as a short-lived client in the server's folder. What it asks
    // is decided by PORT alone, which is how the three cases below differ.
    auto check = [&](std::optional<std::string> portEnv) {
        auto p = std::make_unique<ChildProcess>(
            testsupport::ProcessOptions{testsupport::buildDir() / "solvik",
                                        {"--health-check"},
                                        dir.path(),
                                        {{"PORT", portEnv}}});
        return p;
    };
    auto healthy = check(std::to_string(port));
    EXPECT_EQ(healthy->waitExit(), 0) << healthy->stderrText();
    EXPECT_EQ(healthy->stderrText(), "");

    // Nothing is started on this port, so the connection is refused. The message must name the
    // address that was tried, and the exit status is 1.
    const int closed = testsupport::freePort();
    auto refused = check(std::to_string(closed));
    EXPECT_EQ(refused->waitExit(), 1);
    EXPECT_EQ(refused->stderrText(), "health check: connect 127.0.0.1:" + std::to_string(closed) +
                                         ": connection refused\n");

    // Text that isn't a number must be reported as such, without falling back to some default
    // port.
    auto wrong = check("http");
    EXPECT_EQ(wrong->waitExit(), 1);
    EXPECT_EQ(wrong->stderrText(), "health check: PORT \"http\" is not a port number\n");
}

// An open port is not enough for a healthy answer. No solvik server is started here; the fake one
// holds the port and replies with some other status.
TEST_F(DataRoutes, HealthCheckFailsOnAnAnswerThatIsNot200) {
    // Something else listens on the port: fake-home-assistant knows no /healthz.
    testsupport::FakeHomeAssistant other("token", "sensor.fossil", "sensor.meter");
    // Port 0 would mean that nothing is listening, and the check would then fail for the wrong
    // reason.
    ASSERT_NE(other.port(), 0);
    ChildProcess check(testsupport::ProcessOptions{testsupport::buildDir() / "solvik",
                                                   {"--health-check"},
                                                   dir.path(),
                                                   {{"PORT", std::to_string(other.port())}}});
    EXPECT_EQ(check.waitExit(), 1);
    // Just the beginning is compared, so the fake server's HTTP minor version and exact status
    // stay open; the search for 200 below excludes the one status that would count as healthy.
    const std::string want =
        "health check: 127.0.0.1:" + std::to_string(other.port()) + " answered \"HTTP/1.";
    EXPECT_TRUE(check.stderrText().starts_with(want)) << check.stderrText();
    EXPECT_EQ(check.stderrText().find(" 200 "), std::string::npos) << check.stderrText();
}

TEST_F(DataRoutes, FirstRunServesOnlyTheHealthCheck) {
    start(/*firstRun=*/true);
    // A readable cache is present on purpose: the 404 answers must come from first-run mode and
    // not from a missing file.
    dir.write("cache.json", eightDays());
    for (const char* route : {"/week.csv", "/week.json", "/metrics"}) {
        SCOPED_TRACE(route);
        auto r = get(route);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, std::string("Cannot GET ") + route);
    }
    auto health = get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
}

// The fossil series counts one failure and the meter none, so the refresh gives up at the first
// series that fails. A last success of 0 means there has been none. Today is the last entry, 4.2,
// and yesterday the one before it, 9.5; the green share is given as a ratio, 60.42 / 100 = 0.6042.
TEST_F(DataRoutes, MetricsCountTheFailedStartUpRefresh) {
    start();
    replaceCache(eightDays(), localSeconds(2026, 12, 20, 10, 15, 30));
    const std::string text = get("/metrics").body;
    for (const char* want : {
             "\nsolvik_refresh_failures_total{series=\"fossil_percentage\"} 1\n",
             "\nsolvik_refresh_failures_total{series=\"polled_smart_energy_summation\"} 0\n",
             "\nsolvik_cache_write_failures_total 0\n",
             "\nsolvik_refresh_last_success_timestamp_seconds 0\n",
             "\nsolvik_consumption_today_kwh 4.2\n",
             "\nsolvik_consumption_yesterday_kwh 9.5\n",
             "\nsolvik_consumption_average_kwh 10.85\n",
             "\nsolvik_green_share_average_ratio 0.6042\n",
             "\nsolvik_build_info{version=\"",
         }) {
        // The newline at the front ties each match to the start of a line, so a comment line that
        // mentions the name doesn't count. The one at the end keeps 10.85 from matching 10.857.
        // The build line stays open after the quote because the version changes.
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    }
    const std::string attemptLine = "\nsolvik_refresh_last_attempt_timestamp_seconds ";
    const auto attempt = text.find(attemptLine);
    ASSERT_NE(attempt, std::string::npos);
    // stod stops at the first character that isn't part of a number, here the end of the line, and
    // also accepts a value written with an exponent.
    const double attempted = std::stod(text.substr(attempt + attemptLine.size()));
    // The attempt was made at start-up, a little before this moment, so two minutes are allowed
    // for a slow machine; a value of 0 or one in milliseconds still fails.
    EXPECT_NEAR(attempted, static_cast<double>(std::time(nullptr)), 120);
}

}  // namespace
