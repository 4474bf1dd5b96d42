// Faults from outside the program, through the real binaries: solvik killed
// at any moment while it writes its two files, a full disk under it, and Home
// Assistant cutting its answers short. After each, cache.json and config.json
// must each hold one whole text, the old one or a new one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/files/files.h"
#include "src/cache.h"
#include "src/config.h"
#include "tests/support/fake_home_assistant.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/process.h"

namespace solvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "fault-token";
constexpr const char* kFossil = "sensor.fossil";
constexpr const char* kMeter = "sensor.meter";
constexpr const char* kUsername = "admin";
constexpr const char* kPassword = "pw";
constexpr const char* kTheme = "probe";

// The cache that the folder starts with. No refresh writes it: day "00" never occurs.
std::string oldCacheText() {
    CacheFile entries;
    for (int i = 1; i <= 8; ++i) {
        entries.push_back(
            {"00/0" + std::to_string(i), 50.5f + static_cast<float>(i), static_cast<float>(i) / 4});
    }
    return cacheToJson(entries).value();
}

// A fake-home-assistant for these sensors, with further arguments.
class FakeHomeAssistant : public testsupport::FakeHomeAssistant {
  public:
    explicit FakeHomeAssistant(std::vector<std::string> extra = {})
        : testsupport::FakeHomeAssistant(kToken, kFossil, kMeter, std::move(extra)) {}
};

// A theme that shows what the pages are handed: the dashboard's day labels and
// the admin panel's warning.
void writeProbeTheme(const TempDir& dir) {
    const std::string t = std::string("themes/") + kTheme + "/";
    dir.write(t + "base.html", "{{embed}}");
    dir.write(t + "index.html", "index|{{range .Labels}}{{.}},{{end}}");
    dir.write(t + "admin.html",
              "admin|{{with .Warning}}{{.Header}}|{{.BodyHTML}}{{else}}no warning{{end}}");
    dir.write(t + "login.html", "login");
    dir.write(t + "restart.html", "restart");
    dir.write(t + "accuracy-notice.html", "notice");
}

Config settings(const std::string& haURL, const std::string& name,
                const std::string& passwordHash) {
    Config c = defaultConfig();
    c.HomeAssistant = {haURL, kToken};
    c.Sensors = {kMeter, kFossil};
    c.Administrator = {kUsername, passwordHash};
    c.Dashboard.Name = name;
    c.Dashboard.Theme = kTheme;
    return c;
}

// The settings that the folder starts with: no password, so every POST /admin is a save.
std::string initialConfigText(const std::string& haURL) {
    return configToJson(settings(haURL, "Initial", ""));
}

// What a save of `name` writes, with the stored form of kPassword that
// `written` holds (a salted Argon2id string, other for each first save).
std::string savedConfigText(const std::string& haURL, const std::string& name,
                            const std::string& written) {
    auto loaded = parseConfig(written);
    const std::string stored = loaded ? loaded->Administrator.PasswordHash : "";
    EXPECT_TRUE(verifyPassword(stored, kPassword)) << written;
    return configToJson(settings(haURL, name, stored));
}

// A settings save that changes only the dashboard's name. It carries the
// cookies of the password that `folder`'s config.json holds now, so it stays a
// save after a saved config.json is read at the next start.
testsupport::Request saveRequest(const std::string& haURL, const std::string& name,
                                 const fs::path& folder) {
    std::string body = "base_url=" + haURL + "&api_key=" + kToken +
                       "&polled_smart_energy_summation=" + kMeter +
                       "&fossil_percentage=" + kFossil + "&username=" + kUsername +
                       "&theme=" + kTheme + "&name=" + name + "&password=" + kPassword;
    auto current = loadConfigFile((folder / "config.json").string());
    const std::string stored = current ? current->config.Administrator.PasswordHash : "";
    std::string cookies = std::string(kUsernameCookie) + "=" + kUsername + "; " +
                          kPasswordHashCookie + "=" + passwordCookie(stored, kUsername);
    return {"POST",
            "/admin",
            {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookies}},
            std::move(body)};
}

// Writes the starting files into `folder`; its themes come from `themes`.
void prepareFolder(const fs::path& folder, const fs::path& themes, const std::string& haURL) {
    fs::create_directory_symlink(themes, folder / "templates");
    std::ofstream(folder / "config.json", std::ios::binary) << initialConfigText(haURL);
    std::ofstream(folder / "cache.json", std::ios::binary) << oldCacheText();
}

testsupport::ProcessOptions solvikIn(const fs::path& folder, int port) {
    return {testsupport::buildDir() / "solvik",
            {},
            folder,
            {{"PORT", std::to_string(port)}, {"TZ", "UTC"}}};
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry of `folder` besides the program's files and `expected`.
std::vector<std::string> strangers(const fs::path& folder, std::set<std::string> expected = {}) {
    expected.insert({"cache.json", "config.json", "templates"});
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (!expected.contains(name)) out.push_back(name);
    }
    return out;
}

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until solvik accepts connections; false when it ended first or took too long.
bool waitUntilServing(ChildProcess& solvik, int port) {
    const auto end = Clock::now() + 60s;
    while (solvik.running() && Clock::now() < end) {
        if (testsupport::waitForPort(port, 100ms)) return true;
    }
    return false;
}

// The lines that the start-up run printed: everything before the banner.
std::vector<std::string> startupLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out.substr(0, out.find("\u250c")));
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// cache.json holds one whole text as the writer makes it: the old one, or eight new days.
void expectWholeCache(const fs::path& folder) {
    auto text = readFile(folder / "cache.json");
    ASSERT_TRUE(text) << "cache.json is gone";
    if (*text == oldCacheText()) return;
    auto cache = parseCache(*text);
    ASSERT_TRUE(cache) << cache.error() << "\n" << *text;
    EXPECT_EQ(cache->size(), 8u) << *text;
    EXPECT_EQ(cacheToJson(*cache).value_or(""), *text);
    for (const CacheEntry& e : *cache) EXPECT_FALSE(e.Date.starts_with("00/")) << *text;
}

// config.json holds one whole text: the first one, or exactly what one save wrote.
void expectWholeConfig(const fs::path& folder, const std::string& haURL,
                       const std::set<std::string>& namesSent) {
    auto text = readFile(folder / "config.json");
    ASSERT_TRUE(text) << "config.json is gone";
    if (*text == initialConfigText(haURL)) return;
    auto loaded = loadConfigFile((folder / "config.json").string());
    ASSERT_TRUE(loaded) << loaded.error() << "\n" << *text;
    const std::string& name = loaded->config.Dashboard.Name;
    EXPECT_TRUE(namesSent.contains(name)) << *text;
    EXPECT_EQ(*text, savedConfigText(haURL, name, *text));
}

// --- kill -9 while the files are written ---------------------------------------

// Kills on the way through start-up land in the refresh's fetches, its write
// and the start of serving; kills among saves land in the probes and the
// config.json writes. Start-up kills aim around the moment that a first,
// unkilled start shows the refresh replacing cache.json (sanitizers move it).
class KilledAtAnyMoment : public ::testing::Test {
  protected:
    static constexpr int kKills = 40;
    // Bounds the whole loop also on a slow (sanitized, busy) machine.
    static constexpr auto kBudget = 30s;
    // The meter answers late: the start-up run's fetches then take a while
    // and its write comes well after the meter's request.
    static constexpr int kMeterDelayMs = 40;
    static constexpr int kSavers = 3;

    void SetUp() override {
        ASSERT_NE(ha.port(), 0);
        writeProbeTheme(dir);
        fs::create_directory(folder);
        prepareFolder(folder, dir.path() / "themes", ha.url());
    }

    // Waits until `done` holds, solvik ended or the budget is spent; whether `done` holds.
    template <class Done>
    bool waitUntil(ChildProcess& solvik, Done done) const {
        while (!done() && solvik.running() && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    // How long an unkilled start takes from the meter's request to the replaced cache.json.
    void measureTimeToWrite() {
        const int meterAsked = ha.requestsFor(kMeter);
        const ino_t before = inodeOf(folder / "cache.json");
        ChildProcess solvik(solvikIn(folder, testsupport::freePort()));
        ASSERT_TRUE(waitUntil(solvik, [&] { return ha.requestsFor(kMeter) > meterAsked; }));
        const auto asked = Clock::now();
        ASSERT_TRUE(waitUntil(solvik, [&] { return inodeOf(folder / "cache.json") != before; }));
        toWrite = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    }

    // Saves a new dashboard name again and again, from kSavers threads, until
    // stop(); counts the saves that were answered.
    std::vector<std::thread> startSavers(int kill, int port, std::atomic<bool>& stop,
                                         std::atomic<int>& answered) {
        std::vector<std::thread> savers;
        for (int s = 0; s < kSavers; ++s) {
            savers.emplace_back([&, kill, port, s] {
                for (int n = 0; !stop && Clock::now() < end; ++n) {
                    std::string name = "Home-" + std::to_string(kill) + "-" + std::to_string(s) +
                                       "-" + std::to_string(n);
                    {
                        std::lock_guard lock(namesMutex);
                        namesSent.insert(name);
                    }
                    auto r = testsupport::fetch(port, saveRequest(ha.url(), name, folder));
                    if (r && r->status == 200) {
                        ++answered;
                    } else {
                        std::this_thread::sleep_for(2ms);  // not serving yet, or gone
                    }
                }
            });
        }
        return savers;
    }

    // One start of solvik, killed at a random moment: during start-up for
    // even `kill`s, among saves for odd ones. Both files stay whole.
    void killOnce(int kill) {
        const int port = testsupport::freePort();
        const int meterAsked = ha.requestsFor(kMeter);
        const ino_t cacheInode = inodeOf(folder / "cache.json");
        ChildProcess solvik(solvikIn(folder, port));
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> savers = startSavers(kill, port, stop, answered);

        const bool duringStartup = kill % 2 == 0;
        int delayMs = 0;
        bool reached = false;
        if (duringStartup) {
            // From the meter's request: its answer, the decoding, the write, the listener.
            reached = waitUntil(solvik, [&] { return ha.requestsFor(kMeter) > meterAsked; });
            delayMs = std::uniform_int_distribution<int>(
                0, 2 * static_cast<int>(toWrite.count()))(random);
            ++startupKills;
        } else {
            reached = waitUntil(solvik, [&] { return answered > 0; });
            delayMs = std::uniform_int_distribution<int>(0, 150)(random);
            ++saveKills;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const bool wasRunning = solvik.running();
        solvik.kill(SIGKILL);
        const auto status = solvik.waitExit();
        stop = true;
        for (auto& t : savers) t.join();
        savesAnswered += answered;
        if (duringStartup) {
            ++(inodeOf(folder / "cache.json") == cacheInode ? beforeWrite : afterWrite);
        }

        // Another test may take the free port first: that start just ends early.
        const bool portTaken =
            solvik.stderrText().find("address already in use") != std::string::npos;
        ASSERT_TRUE(wasRunning || portTaken) << "solvik ended before the kill\n"
                                             << solvik.stdoutText() << solvik.stderrText();
        ASSERT_TRUE(reached || portTaken || Clock::now() >= end) << solvik.stdoutText();
        if (!portTaken) {
            EXPECT_EQ(status, 128 + SIGKILL);
        }
        expectWholeCache(folder);
        {
            std::lock_guard lock(namesMutex);
            expectWholeConfig(folder, ha.url(), namesSent);
        }
        for (const std::string& name : strangers(folder)) leftoverNames.insert(name);
    }

    // What the kills left behind; a later start must not trip over it.
    void report() const {
        std::cout << "[ kills    ] cache.json replaced " << toWrite.count()
                  << " ms after the meter's request\n";
        std::cout << "[ kills    ] " << startupKills << " during start-up (" << beforeWrite
                  << " before cache.json was replaced, " << afterWrite << " after), " << saveKills
                  << " among saves; " << savesAnswered << " saves answered; "
                  << leftoverNames.size() << " temporary files left behind\n";
        for (const auto& name : leftoverNames) std::cout << "[ leftover ] " << name << "\n";
    }

    // A later start neither trips over what the kills left nor lets it pile
    // up: the writers remove temporary files that are old enough to be dead
    // (one of each kind is planted in case no kill left one) and keep those
    // young enough to belong to a write in progress.
    void expectALaterStartToClearUp() {
        const auto anHourAgo = fs::file_time_type::clock::now() - 1h;
        std::ofstream(folder / ".cache.json.tmp-1-0-1") << "[{\"date\":";
        std::ofstream(folder / ".config.json.tmp-AbCdEf") << "{\"home_assistant\":";
        for (const std::string& name : strangers(folder)) {
            fs::last_write_time(folder / name, anHourAgo);
        }
        std::ofstream(folder / ".cache.json.tmp-2-0-2") << "[";
        std::ofstream(folder / ".config.json.tmp-GhIjKl") << "{";
        const std::set<std::string> young = {".cache.json.tmp-2-0-2", ".config.json.tmp-GhIjKl"};

        const int port = testsupport::freePort();
        ChildProcess solvik(solvikIn(folder, port));
        ASSERT_TRUE(waitUntilServing(solvik, port)) << solvik.stdoutText() << solvik.stderrText();
        EXPECT_TRUE(startupLines(solvik.stdoutText()).empty()) << solvik.stdoutText();
        auto cache = readCache(folder);
        ASSERT_TRUE(cache) << cache.error();
        ASSERT_EQ(cache->size(), 8u);
        EXPECT_FALSE(cache->front().Date.starts_with("00/"));
        auto page = testsupport::get(port, "/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << page->body;
        auto saved = testsupport::fetch(port, saveRequest(ha.url(), "After-the-kills", folder));
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->body.starts_with("admin|Restart needed|")) << saved->body;
        EXPECT_EQ(strangers(folder, young), std::vector<std::string>{});
        for (const std::string& name : young) EXPECT_TRUE(fs::exists(folder / name)) << name;
    }

    FakeHomeAssistant ha{{"--fault", "slow:" + std::to_string(kMeterDelayMs) + "@" + kMeter}};
    TempDir dir;
    const fs::path folder = dir.path() / "solvik";
    const Clock::time_point end = Clock::now() + kBudget;
    std::mt19937 random{std::random_device{}()};
    std::chrono::milliseconds toWrite{100};
    std::mutex namesMutex;
    std::set<std::string> namesSent;
    int startupKills = 0, saveKills = 0, savesAnswered = 0;
    int beforeWrite = 0, afterWrite = 0;
    std::set<std::string> leftoverNames;
};

TEST_F(KilledAtAnyMoment, LeavesEachFileOneWholeText) {
    measureTimeToWrite();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kKills && Clock::now() < end; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        killOnce(i);
        if (HasFatalFailure()) return;
    }
    report();
    EXPECT_GT(savesAnswered, 0);
    expectALaterStartToClearUp();
}

// --- a full disk ---------------------------------------------------------------

// A folder where writes fail as on a full disk, with solvik running in it.
// Each test makes the disk full its own way, starts solvik, and hands over
// how to make room again.
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(ha.port(), 0);
        writeProbeTheme(dir);
        fs::create_directory(folder);
    }

    // The start-up refresh fails to save and says so in one line; the save
    // fails and says so in the panel; both files stay as they were and no
    // temporary file stays behind. Once there is room, a save succeeds.
    void expectWritesFailCleanly(ChildProcess& solvik, const std::string& reason,
                                 const std::function<void()>& makeRoom,
                                 std::set<std::string> expected = {}) {
        ASSERT_TRUE(waitUntilServing(solvik, port))
            << "exit status " << solvik.waitExit(0ms).value_or(-1) << "\n"
            << solvik.stdoutText() << solvik.stderrText();
        auto lines = startupLines(solvik.stdoutText());
        ASSERT_EQ(lines.size(), 1u) << solvik.stdoutText();
        EXPECT_EQ(lines[0], "Error saving cached data to file -write cache.json: " + reason);
        EXPECT_EQ(readFile(folder / "cache.json"), oldCacheText());
        EXPECT_EQ(strangers(folder, expected), std::vector<std::string>{});

        auto page = testsupport::get(port, "/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body, "index|00/01,00/02,00/03,00/04,00/05,00/06,00/07,00/08,");

        auto saved = testsupport::fetch(port, saveRequest(ha.url(), "Full", folder));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200);
        EXPECT_EQ(saved->body, "admin|An error occurred!|write config.json: " + reason);
        EXPECT_EQ(readFile(folder / "config.json"), initialConfigText(ha.url()));
        EXPECT_EQ(strangers(folder, expected), std::vector<std::string>{});
        EXPECT_TRUE(solvik.running()) << solvik.stdoutText() << solvik.stderrText();

        makeRoom();
        saved = testsupport::fetch(port, saveRequest(ha.url(), "Roomy", folder));
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->body.starts_with("admin|Restart needed|")) << saved->body;
        const std::string written = readFile(folder / "config.json").value_or("");
        EXPECT_EQ(written, savedConfigText(ha.url(), "Roomy", written));
        EXPECT_EQ(strangers(folder, expected), std::vector<std::string>{});
    }

    FakeHomeAssistant ha;
    TempDir dir;
    const fs::path folder = dir.path() / "solvik";
    const int port = testsupport::freePort();
};

// A tmpfs mounted for the test, unmounted with it.
class Mount {
  public:
    Mount(const fs::path& at, const std::string& options) : at_(at) {
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~Mount() {
        if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    const std::string& error() const { return error_; }

  private:
    fs::path at_;
    std::string error_;
};

TEST_F(FullDisk, OnAFileSystemWithoutSpace) {
    // Small: filling it takes no time.
    Mount disk(folder, "size=256k,mode=0755");
    if (!disk.error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error()
                     << "); FullDisk.UnderAFileSizeLimit covers the full disk";
    }
    prepareFolder(folder, dir.path() / "themes", ha.url());
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // A bound on the loop: the disk holds far fewer blocks.
        for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
            filler.flush();
        }
    }
    ChildProcess solvik(solvikIn(folder, port));
    expectWritesFailCleanly(solvik, "no space left on device",
                            [&] { fs::remove(folder / "filler"); }, {"filler"});
}

// The fallback that works everywhere: a file size limit below the size of
// either file, as `prlimit --fsize` sets it. Writing past it raises SIGXFSZ,
// which must not end the program; the write then fails with EFBIG.
TEST_F(FullDisk, UnderAFileSizeLimit) {
    // Below cache.json (eight entries) and config.json, above the start-up
    // run's one line (standard output is a file under the same limit).
    constexpr rlim_t kLimit = 256;
    prepareFolder(folder, dir.path() / "themes", ha.url());
    ASSERT_GT(oldCacheText().size(), kLimit);
    ASSERT_GT(initialConfigText(ha.url()).size(), kLimit);

    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &own), 0);
    rlimit low = own;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    // The child inherits the lowered limit; this process writes nothing meanwhile.
    ChildProcess solvik(solvikIn(folder, port));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &own), 0);

    expectWritesFailCleanly(solvik, "file too large", [&] {
        ASSERT_EQ(::prlimit(solvik.pid(), RLIMIT_FSIZE, &own, nullptr), 0) << std::strerror(errno);
    });
}

// --- Home Assistant cutting its answers short ----------------------------------

TEST(CutAnswers, PrintOneLineAndKeepTheCache) {
    const std::string fossil = std::string("@") + kFossil;
    const std::string meter = std::string("@") + kMeter;
    const std::string fossilFailed = "Error updating cached data for FossilPercentage -";
    const std::string meterFailed = "Error updating cached data for PolledSmartEnergySummation -";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string context;
    } cases[] = {
        {"fossil answer reset half way", {"--fault", "reset" + fossil}, fossilFailed},
        {"fossil answer cut short", {"--fault", "truncate" + fossil}, fossilFailed},
        {"meter answer reset half way", {"--fault", "reset" + meter}, meterFailed},
        {"meter answer cut short", {"--fault", "truncate" + meter}, meterFailed},
        {"uncompressed answer reset", {"--compress", "off", "--fault", "reset"}, fossilFailed},
        {"uncompressed answer cut short",
         {"--compress", "off", "--fault", "truncate"},
         fossilFailed},
        {"large meter answer reset half way",
         {"--fault", "rows:50000" + meter, "--fault", "reset" + meter},
         meterFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHomeAssistant ha(c.args);
        ASSERT_NE(ha.port(), 0);
        TempDir dir;
        writeProbeTheme(dir);
        const fs::path folder = dir.path() / "solvik";
        fs::create_directory(folder);
        prepareFolder(folder, dir.path() / "themes", ha.url());
        const int port = testsupport::freePort();
        ChildProcess solvik(solvikIn(folder, port));
        ASSERT_TRUE(solvik.waitForStdout("bound on host 0.0.0.0", 90s))
            << solvik.stdoutText() << solvik.stderrText();

        auto lines = startupLines(solvik.stdoutText());
        ASSERT_EQ(lines.size(), 1u) << solvik.stdoutText();
        EXPECT_TRUE(lines[0].starts_with(c.context + "Get \"" + ha.url() + "/api/history/period/"))
            << lines[0];
        std::cout << "[ line     ] " << lines[0] << "\n";
        EXPECT_EQ(readFile(folder / "cache.json"), oldCacheText());
        EXPECT_EQ(strangers(folder), std::vector<std::string>{});
        auto page = testsupport::get(port, "/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body, "index|00/01,00/02,00/03,00/04,00/05,00/06,00/07,00/08,");
    }
}

// --- hostile answers ---------------------------------------------------------------

// A Home Assistant stand-in on 127.0.0.1 whose every history answer is one
// record with a string of `fill` bytes streamed into it, as the state or
// inside an attribute; the record is dated now. A sensor's state object is
// that of a sensor without a unit.
class HugeStringPeer {
  public:
    HugeStringPeer(bool inState, std::uint64_t fill) : inState_(inState), fill_(fill) {
        auto listener = testsupport::listenOnLoopback(16);
        listener_ = files::Fd(listener.fd);
        port_ = listener.port;
        thread_ = std::thread([this] { run(); });
    }
    ~HugeStringPeer() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const files::Fd connection(accept(listener_.get(), nullptr, nullptr));
            if (connection) answer(connection.get());
        }
    }
    void answer(int fd) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
        if (head.starts_with("GET /api/states/")) {
            // A sensor's state object, as a sensor without a unit has it.
            const std::string state = R"({"entity_id":"sensor.x","state":"12.5","attributes":{}})";
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(state.size()) +
                            "\r\nConnection: close\r\n\r\n" + state);
            return;
        }
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char time[32];
        std::strftime(time, sizeof time, "%FT%TZ", &utc);
        std::string before =
            inState_ ? R"([[{"state":")" : R"([[{"state":"12.5","attributes":{"note":")";
        std::string after = std::string(inState_ ? R"(",)" : R"("},)") + R"("last_updated":")" +
                            std::string(time) + "\"}]]";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(before.size() + fill_ + after.size()) +
                            "\r\nConnection: close\r\n\r\n" + before;
        std::string chunk(1 << 20, 'x');
        bool ok = sendAll(fd, reply);
        for (std::uint64_t left = fill_; ok && left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            ok = sendAll(fd, std::string_view(chunk).substr(0, n));
            left -= n;
        }
        if (ok) sendAll(fd, after);
    }
    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool inState_;
    std::uint64_t fill_;
    files::Fd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HostileAnswers, AHugeStateFailsTheRefreshAndTheSaveAndAHugeAttributeDoesNot) {
    constexpr std::uint64_t kHuge = std::uint64_t{100} << 20;
    for (bool inState : {true, false}) {
        SCOPED_TRACE(inState ? "100 MiB state" : "100 MiB attribute");
        HugeStringPeer peer(inState, kHuge);
        TempDir dir;
        writeProbeTheme(dir);
        const fs::path folder = dir.path() / "solvik";
        fs::create_directory(folder);
        prepareFolder(folder, dir.path() / "themes", peer.url());
        const int port = testsupport::freePort();
        ChildProcess solvik(solvikIn(folder, port));
        ASSERT_TRUE(solvik.waitForStdout("bound on host 0.0.0.0", 90s))
            << solvik.stdoutText() << solvik.stderrText();

        auto lines = startupLines(solvik.stdoutText());
        auto saved = testsupport::fetch(port, saveRequest(peer.url(), "Hostile", folder));
        ASSERT_TRUE(saved);
        if (inState) {
            ASSERT_EQ(lines.size(), 1u) << solvik.stdoutText();
            EXPECT_TRUE(
                lines[0].starts_with("Error updating cached data for FossilPercentage -Get \"" +
                                     peer.url() + "/api/history/period/"))
                << lines[0];
            EXPECT_TRUE(lines[0].ends_with("\": state longer than 64 KiB")) << lines[0];
            EXPECT_EQ(readFile(folder / "cache.json"), oldCacheText());
            EXPECT_TRUE(saved->body.starts_with("admin|An error occurred!|Get &#34;" + peer.url() +
                                                "/api/history/period/"))
                << saved->body;
            EXPECT_TRUE(saved->body.ends_with("&#34;: state longer than 64 KiB")) << saved->body;
            EXPECT_EQ(readFile(folder / "config.json"), initialConfigText(peer.url()));
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{}) << solvik.stdoutText();
            EXPECT_NE(readFile(folder / "cache.json"), oldCacheText());
            EXPECT_TRUE(saved->body.starts_with("admin|Restart needed|")) << saved->body;
        }
        EXPECT_TRUE(solvik.running()) << solvik.stderrText();
    }
}

}  // namespace
}  // namespace solvik
