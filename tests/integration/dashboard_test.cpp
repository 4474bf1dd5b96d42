// The dashboard through the real binary: a cache.json written by the test, a
// probe theme that prints the view data, and the default theme.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/cache_text.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

// Prints every entry of the dashboard's view data, one per line.
constexpr const char* kProbeIndex =
    "Labels={{range .Labels}}[{{.}}]{{end}}\n"
    "GreenEnergyPercents={{range .GreenEnergyPercents}}[{{.}}]{{end}}\n"
    "EnergyConsumptions={{range .EnergyConsumptions}}[{{.}}]{{end}}\n"
    "GreenEnergyPercent={{.GreenEnergyPercent}}\n"
    "PerDayUsage={{.PerDayUsage}}\n"
    "DashboardName={{.Defaults.DashboardName}}\n"
    "Keys={{range $k, $v := .}}[{{$k}}]{{end}}\n";

// The green share comes before the consumption. Both are strings, so swapping them would still
// compile and quietly change every expected figure.
std::string entry(const std::string& date, const std::string& green, const std::string& use) {
    return testsupport::cacheEntry(date, green, use);
}

// Eight days: the consumptions and green shares whose averages are 10.85 and 60.42.
std::string eightDays() {
    // The last entry counts as the running day and stays out of the averages. The first seven
    // consumptions add up to 76, and 76 / 7 = 10.857 is cut to 10.85; the green shares add up to
    // 423, and 423 / 7 = 60.428 is cut to 60.42. With 20/12 included the consumption would average
    // 10.025.
    const char* dates[] = {"13/12", "14/12", "15/12", "16/12", "17/12", "18/12", "19/12", "20/12"};
    const char* green[] = {"60", "62.5", "70", "55.5", "80", "45", "50", "90"};
    const char* use[] = {"10", "12.5", "9.75", "11", "10.25", "13", "9.5", "4.2"};
    std::string text = "[";
    for (int i = 0; i < 8; ++i) {
        if (i) text += ",";
        text += entry(dates[i], green[i], use[i]);
    }
    return text + "]";
}

// One solvik process in normal mode in its own folder, with `theme`. The
// refresh at start-up meets a closed port and fails at once; cache.json is
// whatever the test writes.
class Dashboard : public ::testing::Test {
  protected:
    // Writes the whole folder before the process starts, then waits until the port accepts
    // connections. `theme` goes into the JSON unescaped, so it must hold no quotes or backslashes.
    // A failed ASSERT here leaves this function but not the test that called it.
    void start(const std::string& theme,
               std::map<std::string, std::optional<std::string>> env = {}) {
        port = testsupport::freePort();
        // Nothing is started on this second port, so the Home Assistant address in config.json
        // refuses the connection.
        const int closed = testsupport::freePort();
        dir.write(
            "config.json",
            R"({"home_assistant":{"base_url":"http://127.0.0.1:)" + std::to_string(closed) +
                R"(","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
                R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
                R"("password_hash":"x"},"dashboard":{"name":"Our home","theme":")" +
                theme + R"(","footer_links":null,"header_links":null}})");
        dir.write("templates/probe/base.html", "{{embed}}");
        dir.write("templates/probe/index.html", kProbeIndex);
        dir.write("templates/fresh/base.html", "{{embed}}");
        dir.write("templates/fresh/index.html", "{{.UpdatedAt}}|{{.TimeZone}}");
        // A test may call start more than once in the same folder, and creating a link that is
        // already there would throw.
        if (!std::filesystem::exists(dir.path() / "templates/default")) {
            std::filesystem::create_directory_symlink(
                testsupport::sourceDir() / "templates/default", dir.path() / "templates/default");
        }
        // Set last, so a PORT passed in `env` is overwritten and the server listens where home()
        // will ask.
        env["PORT"] = std::to_string(port);
        server = std::make_unique<ChildProcess>(
            testsupport::ProcessOptions{testsupport::buildDir() / "solvik", {}, dir.path(), env});
        ASSERT_TRUE(testsupport::waitForPort(port)) << server->stdoutText() << server->stderrText();
    }

    // Returns a value, so it can't use ASSERT. Without an answer it records the failure and hands
    // back an empty response, which lets the caller's checks run on without touching an empty
    // optional.
    testsupport::HttpResponse home() {
        auto r = testsupport::get(port, "/");
        EXPECT_TRUE(r.has_value());
        return r.value_or(testsupport::HttpResponse{});
    }

    TempDir dir;
    int port = 0;
    // Declared after `dir` and therefore destroyed before it, so the process object is gone before
    // the folder it runs in.
    std::unique_ptr<ChildProcess> server;
};

// Each green figure is consumption times share / 100 in 32-bit floats: 10 * 60 / 100 = 6, while
// 4.2 * 90 / 100 prints as 3.7799997. Averages leave out the last entry, so a single day gives 0.
// They are rounded down to two decimals, not to the nearest: 7.77 is stored as a float slightly
// below it and becomes 7.76, and -1.234 becomes -1.24.
TEST_F(Dashboard, ViewDataFromTheCache) {
    start("probe");
    const struct {
        const char* name;
        std::string cache;
        std::string body;
    } cases[] = {
        {"eight days", eightDays(),
         "Labels=[13/12][14/12][15/12][16/12][17/12][18/12][19/12][20/12]\n"
         "GreenEnergyPercents=[6][7.8125][6.825][6.105][8.2][5.85][4.75][3.7799997]\n"
         "EnergyConsumptions=[10][12.5][9.75][11][10.25][13][9.5][4.2]\n"
         "GreenEnergyPercent=60.42\n"
         "PerDayUsage=10.85\n"
         "DashboardName=Our home\n"
         "Keys=[Defaults][EnergyConsumptions][GreenEnergyPercent][GreenEnergyPercents][Labels]["
         "Language][LanguageQuery][PerDayUsage][TimeZone][UpdatedAt][View]\n"},
        {"null", "null",
         "Labels=\nGreenEnergyPercents=\nEnergyConsumptions=\nGreenEnergyPercent=0\n"
         "PerDayUsage=0\nDashboardName=Our home\n"
         "Keys=[Defaults][EnergyConsumptions][GreenEnergyPercent][GreenEnergyPercents][Labels]["
         "Language][LanguageQuery][PerDayUsage][TimeZone][UpdatedAt][View]\n"},
        {"empty list", " [ ] ",
         "Labels=\nGreenEnergyPercents=\nEnergyConsumptions=\nGreenEnergyPercent=0\n"
         "PerDayUsage=0\nDashboardName=Our home\n"
         "Keys=[Defaults][EnergyConsumptions][GreenEnergyPercent][GreenEnergyPercents][Labels]["
         "Language][LanguageQuery][PerDayUsage][TimeZone][UpdatedAt][View]\n"},
        {"one day, none finished", "[" + entry("09/04", "62.5", "12.5") + "]",
         "Labels=[09/04]\nGreenEnergyPercents=[7.8125]\nEnergyConsumptions=[12.5]\n"
         "GreenEnergyPercent=0\nPerDayUsage=0\nDashboardName=Our home\n"
         "Keys=[Defaults][EnergyConsumptions][GreenEnergyPercent][GreenEnergyPercents][Labels]["
         "Language][LanguageQuery][PerDayUsage][TimeZone][UpdatedAt][View]\n"},
        {"a float just below its decimal, members reordered and in capitals",
         R"([{"POLLED_SMART_ENERGY_SUMMATION":7.77,"Date":"a/b","green_energy_percentage":-1.234},)"
         R"({"date":"x","green_energy_percentage":0,"polled_smart_energy_summation":1}])",
         "Labels=[a/b][x]\nGreenEnergyPercents=[-0.0958818][0]\nEnergyConsumptions=[7.77][1]\n"
         "GreenEnergyPercent=-1.24\nPerDayUsage=7.76\nDashboardName=Our home\n"
         "Keys=[Defaults][EnergyConsumptions][GreenEnergyPercent][GreenEnergyPercents][Labels]["
         "Language][LanguageQuery][PerDayUsage][TimeZone][UpdatedAt][View]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server answers all the cases, so every request must also notice that the file has
        // changed since the case before.
        dir.write("cache.json", c.cache);
        auto r = home();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        // The page that reloads itself is the error page; a good answer must not carry the header.
        EXPECT_FALSE(r.header("Refresh"));
        EXPECT_EQ(r.body, c.body);
    }
}

// Where `error` is null the wording is left open and a non-empty body is enough. The value 1e39 is
// a valid JSON number but lies above the largest 32-bit float, about 3.4e38, so it must be refused
// and not turned into infinity.
TEST_F(Dashboard, UnreadableCacheIsTheReadersError) {
    start("probe");
    const struct {
        const char* name;
        const char* cache;  // nullptr: no file
        const char* error;  // exact when set
    } cases[] = {
        {"missing file", nullptr, "open cache.json: no such file or directory"},
        {"empty file", "", "unexpected end of JSON input"},
        {"cut short", R"([{"date":"09/04","green_energy_percentage":62.5})",
         "unexpected end of JSON input"},
        {"an object", R"({"date":"09/04"})", nullptr},
        {"beyond 32 bits", R"([{"date":"09/04","polled_smart_energy_summation":1e39}])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case, which the missing-file case depends on. Removing a
        // file that isn't there is no error.
        std::filesystem::remove(dir.path() / "cache.json");
        if (c.cache) dir.write("cache.json", c.cache);
        auto r = home();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // A wall tablet asks again by itself until the first refresh wrote the file.
        EXPECT_EQ(r.header("Refresh"), "60");
        EXPECT_FALSE(r.body.empty());
        if (c.error) {
            EXPECT_EQ(r.body, c.error);
        }
    }
}

// The time shown is the modification time of cache.json, converted to the server's TZ: 08:30:05Z
// is 09:30:05 in Berlin in winter, and 08:00:00Z is 04:00:00 in New York in summer. POSIX rules
// count the offset westwards, so -5:30 lies east of UTC and gives 14:00:05+05:30; the zone is then
// named by its offset.
TEST_F(Dashboard, SaysWhenTheFiguresWereWrittenAndInWhichZone) {
    constexpr long long kWinter = 1705307405;  // 2024-01-15T08:30:05Z
    constexpr long long kSummer = 1719820800;  // 2024-07-01T08:00:00Z
    const struct {
        const char* name;
        const char* tz;
        long long written;
        std::string want;
    } cases[] = {
        {"a zone of the database", "Europe/Berlin", kWinter,
         "2024-01-15T09:30:05+01:00|Europe/Berlin"},
        {"summer time", "America/New_York", kSummer, "2024-07-01T04:00:00-04:00|America/New_York"},
        {"a POSIX rule", "<+0530>-5:30", kWinter, "2024-01-15T14:00:05+05:30|+05:30"},
        {"empty TZ", "", kWinter, "2024-01-15T08:30:05Z|UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TZ is passed in the environment, so each case needs a new process. Without this line,
        // the assignment in start would destroy the old process object after the new one had been
        // created in the same folder.
        server.reset();
        start("fresh", {{"TZ", c.tz}});
        dir.write("cache.json", eightDays());
        const timespec times[2] = {{c.written, 0}, {c.written, 0}};
        // Has to follow the write, which stamps the file with the current time. Access and
        // modification time get the same value.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "cache.json").c_str(), times, 0), 0);
        EXPECT_EQ(home().body, c.want);
    }
}

// The chart's data attributes carry the unrounded floats, while the table cells show two decimals:
// the same green figure appears as 3.7799997 and as 3.78.
TEST_F(Dashboard, DefaultThemeShowsFiguresChartAndEmptyState) {
    start("default");
    dir.write("cache.json", eightDays());
    auto r = home();
    ASSERT_EQ(r.status, 200) << r.body;
    for (const char* part : {
             "<span class=\"dash-number\">10.85</span>",
             "<span class=\"dash-number\">60.42</span>",
             "kWh",
             "width: 60.42%",
             "data-label=\"20/12\" data-use=\"4.2\" data-green=\"3.7799997\"",
             "data-label=\"14/12\" data-use=\"12.5\" data-green=\"7.8125\"",
             "<td>12.50</td>",
             "<td>3.78</td>",
             "/assets/vendor/uPlot.iife.min.js",
             "/assets/dashboard.js",
             "/assets/dashboard.css",
             "Our home",
         }) {
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
    }
    // The empty-state text must be absent here and present below, so a template that prints it
    // unconditionally fails.
    EXPECT_EQ(r.body.find("No data yet"), std::string::npos);

    // The scripts and styles that the page loads are served.
    for (const char* asset : {"/assets/vendor/uPlot.iife.min.js", "/assets/vendor/uPlot.min.css",
                              "/assets/dashboard.js", "/assets/dashboard.css"}) {
        auto a = testsupport::get(port, asset);
        ASSERT_TRUE(a.has_value()) << asset;
        EXPECT_EQ(a->status, 200) << asset;
        EXPECT_FALSE(a->body.empty()) << asset;
    }

    // The list `null` is a readable cache without days: the answer stays 200 and the figures give
    // way to the empty state.
    dir.write("cache.json", "null");
    auto empty = home();
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_NE(empty.body.find("No data yet"), std::string::npos);
    EXPECT_EQ(empty.body.find("dash-number"), std::string::npos);
}

}  // namespace
