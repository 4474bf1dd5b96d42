// The cache refresh end to end: the real solvik (its start-up run) and
// in-process runs of updateCache, against the real fake-home-assistant.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/clock/clock.h"
#include "src/cache.h"
#include "src/config.h"
#include "src/refresh.h"
#include "tests/support/fake_home_assistant.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TempDir;

constexpr const char* kToken = "refresh-token";
constexpr const char* kFossil = "sensor.fossil";
constexpr const char* kMeter = "sensor.meter";

// A fake-home-assistant for these sensors, with the given faults.
class FakeHomeAssistant : public testsupport::FakeHomeAssistant {
  public:
    explicit FakeHomeAssistant(std::vector<std::string> faults = {})
        : testsupport::FakeHomeAssistant(kToken, kFossil, kMeter, testsupport::faultArgs(faults)) {}
};

Config configFor(const std::string& baseUrl) {
    Config c = defaultConfig();
    // These braces fill the fields by position. Mind the sensors: the meter comes first here,
    // while the constructor of the fake takes the fossil sensor first. Swapping two IDs would
    // still compile, as both are strings.
    c.HomeAssistant = {baseUrl, kToken};
    c.Sensors = {kMeter, kFossil};
    c.Administrator = {"admin", std::string(64, '0')};
    return c;
}

// The lines that the start-up run printed: everything before the banner.
std::vector<std::string> startupLines(const std::string& out) {
    std::vector<std::string> lines;
    // The banner begins with a box-drawing corner. When it is not there, find gives npos and
    // substr keeps the whole output, so nothing printed is lost.
    std::istringstream in(out.substr(0, out.find("\u250c")));
    for (std::string line; std::getline(in, line);) {
        // Drops empty lines and lines of blanks, among them the indent that is left over when the
        // output is cut in the middle of the banner's first line.
        if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The eight dd/mm labels ending today in the zone `tz`.
std::vector<std::string> expectedLabels(const char* tz) {
    // The zone has to be set before localDate is asked, since the date of the same instant can
    // differ by a day between zones.
    testsupport::ScopedZone zone(tz);
    clocks::Date today = clocks::localDate(clocks::systemClock().now());
    std::vector<std::string> out;
    // Counts down so that the oldest day comes first, in the order of the cache. On 3 March of a
    // common year, k = 7 gives 24/02 and k = 0 gives 03/03.
    for (int k = 7; k >= 0; --k) {
        clocks::Date d = clocks::addDays(today, -k);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02u/%02u", d.day, d.month);
        out.push_back(buf);
    }
    return out;
}

class RefreshThroughTheBinary : public ::testing::Test {
  protected:
    // gtest builds a new fixture object for each test, so folder, port and process are not shared
    // between tests. The process is declared last and is therefore destroyed first.
    TempDir dir;
    int port = testsupport::freePort();
    std::unique_ptr<ChildProcess> solvik;

    void SetUp() override {
        // solvik runs in the temporary folder, so the project's templates are linked into it under
        // the name it would find them by in the source folder.
        fs::create_directory_symlink(testsupport::sourceDir() / "templates",
                                     dir.path() / "templates");
    }

    // Starts solvik in the folder and waits until it serves (after its start-up run).
    void start(const Config& config) {
        dir.write("config.json", configToJson(config));
        solvik = std::make_unique<ChildProcess>(
            testsupport::ProcessOptions{testsupport::buildDir() / "solvik",
                                        {},
                                        dir.path(),
                                        {{"PORT", std::to_string(port)}, {"TZ", "Europe/Berlin"}}});
        // The lines of the start-up run come before the banner, so once this text has appeared the
        // run is over and both cache.json and the printed lines can be checked.
        ASSERT_TRUE(solvik->waitForStdout("bound on host 0.0.0.0", std::chrono::seconds(90)))
            << solvik->stdoutText() << solvik->stderrText();
    }
};

TEST_F(RefreshThroughTheBinary, StartupRunWritesEightDaysThatTheDashboardShows) {
    FakeHomeAssistant ha;
    ASSERT_NE(ha.port(), 0);
    start(configFor(ha.url()));

    auto cache = readCache(dir.path());
    // The cache is read back with the program's own reader, in this process, from the file that
    // the child wrote. The size is asserted before the loop because the loop indexes eight
    // entries.
    ASSERT_TRUE(cache) << cache.error();
    auto labels = expectedLabels("Europe/Berlin");
    ASSERT_EQ(cache->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ((*cache)[i].Date, labels[i]) << i;
        EXPECT_GE((*cache)[i].GreenEnergyPercentage, 0.0f) << i;
        EXPECT_LE((*cache)[i].GreenEnergyPercentage, 100.0f) << i;
        EXPECT_GE((*cache)[i].PolledSmartEnergySummation, 0.0f) << i;
    }
    // A successful run prints nothing.
    EXPECT_TRUE(startupLines(solvik->stdoutText()).empty()) << solvik->stdoutText();

    auto page = testsupport::get(port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << page->body;
    EXPECT_NE(page->body.find(labels.front()), std::string::npos);
    EXPECT_NE(page->body.find(labels.back()), std::string::npos);
}

TEST_F(RefreshThroughTheBinary, FailuresPrintOneLineAndKeepTheCache) {
    // One day with a date of its own choosing, unlike the eight days of a successful run.
    // Comparing the file with this text afterwards shows that a failed run did not touch it.
    const std::string kept =
        R"([{"date":"01/01","green_energy_percentage":50,"polled_smart_energy_summation":1}])";
    // The two sensors are asked one after the other, the fossil one first. `meterAsked` pins this
    // down: a 404 for the fossil sensor ends the run before the meter is asked, while a 401 for
    // the meter can only come after the fossil answer was good.
    struct Case {
        std::string name;
        std::vector<std::string> faults;
        bool unreachable;
        std::string line;  // the whole line, or its start when `prefix`
        bool prefix;
        bool meterAsked;
    } cases[] = {
        {"fossil answer 404",
         {std::string("status:404:Not Found@") + kFossil},
         false,
         "Error updating cached data for FossilPercentage -got a non-200 status code. Check the "
         "correctness of sensors IDs -404 Not Found",
         false,
         false},
        {"meter answer 401",
         {std::string("status:401:Unauthorized@") + kMeter},
         false,
         "Error updating cached data for PolledSmartEnergySummation -got a non-200 status code. "
         "Check the correctness of sensors IDs -401 Unauthorized",
         false,
         true},
        {"garbage",
         {"notjson"},
         false,
         "Error updating cached data for FossilPercentage -",
         true,
         false},
        {"unreachable",
         {},
         true,
         "Error updating cached data for FossilPercentage -Get \"http://127.0.0.1:",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder, a fake and a solvik of its own, so a cache or a printed line
        // cannot carry over from the case before it.
        TempDir caseDir;
        fs::create_directory_symlink(testsupport::sourceDir() / "templates",
                                     caseDir.path() / "templates");
        caseDir.write("cache.json", kept);
        FakeHomeAssistant ha(c.faults);
        // The fake runs in the unreachable case too, but the settings then name a free port where
        // nothing listens. Its request log says nothing about that case and is not checked.
        std::string url = c.unreachable
                              ? "http://127.0.0.1:" + std::to_string(testsupport::freePort())
                              : ha.url();
        caseDir.write("config.json", configToJson(configFor(url)));
        int p = testsupport::freePort();
        ChildProcess s({testsupport::buildDir() / "solvik",
                        {},
                        caseDir.path(),
                        {{"PORT", std::to_string(p)}, {"TZ", "Europe/Berlin"}}});
        ASSERT_TRUE(s.waitForStdout("bound on host 0.0.0.0", std::chrono::seconds(90)))
            << s.stdoutText() << s.stderrText();
        auto lines = startupLines(s.stdoutText());
        ASSERT_EQ(lines.size(), 1u) << s.stdoutText();
        if (c.prefix) {
            // rfind with position 0 can match only at the start, so this is a test for a prefix.
            // It is used where the rest of the line varies, for example with the port.
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        } else {
            EXPECT_EQ(lines[0], c.line);
        }
        if (!c.unreachable) {
            EXPECT_EQ(ha.requestLog().find(kMeter) != std::string::npos, c.meterAsked)
                << ha.requestLog();
        }
        EXPECT_EQ(caseDir.read("cache.json"), kept);
        // The server goes on serving.
        auto css = testsupport::get(p, "/assets/style.css");
        ASSERT_TRUE(css);
        EXPECT_EQ(css->status, 200);
    }
}

TEST_F(RefreshThroughTheBinary, ACacheThatCannotBeReplacedPrintsTheSaveError) {
    FakeHomeAssistant ha;
    // A directory takes the place of cache.json because a file cannot replace it, not even for
    // root, whom permission bits alone would not stop. The last check shows that the directory is
    // still there.
    fs::create_directory(dir.path() / "cache.json");
    start(configFor(ha.url()));
    auto lines = startupLines(solvik->stdoutText());
    ASSERT_EQ(lines.size(), 1u) << solvik->stdoutText();
    EXPECT_EQ(lines[0].rfind("Error saving cached data to file -", 0), 0u) << lines[0];
    EXPECT_TRUE(fs::is_directory(dir.path() / "cache.json"));
}

TEST_F(RefreshThroughTheBinary, AFossilSensorWithoutUsableReadingsGivesAnEmptyCache) {
    FakeHomeAssistant ha({std::string("unavailable@") + kFossil});
    start(configFor(ha.url()));
    // With no usable reading the run still counts as a success: it writes the JSON text null,
    // prints nothing, and the dashboard answers 200 on top of it.
    EXPECT_EQ(dir.read("cache.json"), "null");
    EXPECT_TRUE(startupLines(solvik->stdoutText()).empty()) << solvik->stdoutText();
    auto page = testsupport::get(port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// In-process runs: the log line goes to a file that the test reads.
class RefreshRun : public ::testing::Test {
  protected:
    TempDir dir;
    std::FILE* log = std::tmpfile();
    ~RefreshRun() override { std::fclose(log); }
    std::string logged() {
        // The stream is both written and read, so it is flushed and set back to its start first.
        // The result holds the whole log since the file was last emptied, not just what is new,
        // and reading to the end leaves later writes to follow the old ones.
        std::fflush(log);
        std::rewind(log);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, log)) > 0;) out.append(buf, n);
        return out;
    }
    RefreshOptions options() {
        RefreshOptions o;
        o.folder = dir.path();
        o.log = log;
        return o;
    }
};

// Each limit is set far below what its fault produces. The cap of 64 KiB is 65,536 bytes, which
// 20,000 rows pass even at four bytes a row.
TEST_F(RefreshRun, SlowOrHugeAnswersEndInOneLineAndKeepTheCache) {
    struct Case {
        std::string name;
        std::string fault;
        fetch::Options limits;
        std::string cause;
    };
    fetch::Options quick;
    quick.totalTimeout = std::chrono::milliseconds(500);
    fetch::Options small;
    small.maxBodyBytes = 64 * 1024;
    Case cases[] = {
        {"slower than the time limit", "slow:3000", quick, "timeout after"},
        {"a body beyond the cap", "rows:20000", small, "response body larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHomeAssistant ha({c.fault});
        dir.write("cache.json", "null");
        // Opening the stream again with "w+" empties it. Otherwise the line of the first case
        // would still be there, and the second would find two lines where it expects one.
        std::freopen(nullptr, "w+", log);
        RefreshOptions o = options();
        o.fetch = c.limits;
        updateCache(configFor(ha.url()), o);
        std::string line = logged();
        EXPECT_EQ(
            line.rfind("Error updating cached data for FossilPercentage -Get \"" + ha.url(), 0), 0u)
            << line;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        // Exactly one newline means that the run stopped at the first failure and that the cause
        // was not spread over several lines.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(dir.read("cache.json"), "null");
    }
}

TEST_F(RefreshRun, OverlappingRunsAlwaysLeaveOneWholeFile) {
    FakeHomeAssistant ha;
    Config config = configFor(ha.url());
    fs::create_directory_symlink(testsupport::sourceDir() / "templates", dir.path() / "templates");
    dir.write("config.json", configToJson(config));
    // A first run fills the cache before any reader starts. Without it a reader could come too
    // early, find no file and count a bad read that has nothing to do with overlapping.
    updateCache(config, options());
    ASSERT_EQ(logged(), "");

    int port = testsupport::freePort();
    ChildProcess solvik(
        {testsupport::buildDir() / "solvik", {}, dir.path(), {{"PORT", std::to_string(port)}}});
    ASSERT_TRUE(solvik.waitForStdout("bound on host 0.0.0.0", std::chrono::seconds(90)));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, badReads{0}, pages{0}, badPages{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // The lambda holds references to the locals of the test, so each thread must be joined
        // before they go out of scope.
        readers.emplace_back([&] {
            while (!done) {
                auto c = readCache(dir.path());
                reads++;
                // A reader must see a whole file at any moment. A half-written one would fail to
                // parse or hold fewer than eight days.
                if (!c || c->size() != 8) badReads++;
                auto page = testsupport::get(port, "/");
                pages++;
                if (!page || page->status != 200) badPages++;
            }
        });
    }
    std::vector<std::thread> runs;
    // All fifty runs share one folder, one set of settings and one log, and nothing makes them
    // wait for each other.
    for (int i = 0; i < 50; ++i) runs.emplace_back([&] { updateCache(config, options()); });
    for (auto& t : runs) t.join();
    // Set only after the last run has been joined, so the readers keep reading for as long as
    // anything is being written.
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(logged(), "");
    // Without a count above zero, the zero bad reads below would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(pages.load(), 0);
    EXPECT_EQ(badPages.load(), 0);
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "cache.json" || name == "config.json" || name == "templates") << name;
    }
}

}  // namespace
}  // namespace solvik
