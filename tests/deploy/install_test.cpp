// `cmake --install` into a scratch prefix, and what a household then runs: the
// installed program on its first-run page, serving the installed theme with
// its chart library, and the installed systemd unit, whose paths are those of
// the prefix and whose sandbox stays tight.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of the first line "<key>=..." of a unit file.
std::string unitValue(const std::string& unit, const std::string& key) {
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// One install of this build, shared by the tests. The prefix lies inside the
// build folder, so that a cross build's tests start the installed program
// through their emulator as they start the built one.
class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_ =
            new fs::path(testsupport::buildDir() / ("install-test-" + std::to_string(::getpid())));
        fs::remove_all(*prefix_);
        const char* cmake = std::getenv("SOLVIK_CMAKE");
        ChildProcess install(ProcessOptions{
            cmake && *cmake ? cmake : "/usr/bin/cmake",
            {"--install", testsupport::buildDir().string(), "--prefix", prefix_->string()},
            testsupport::buildDir(),
            {{"DESTDIR", std::nullopt}}});
        status_ = install.waitExit(std::chrono::seconds(120)).value_or(-1);
        log_ = new std::string(install.stdoutText() + install.stderrText());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*prefix_, ec);
        delete prefix_;
        delete log_;
    }
    void SetUp() override { ASSERT_EQ(status_, 0) << *log_; }

    static const fs::path& prefix() { return *prefix_; }

  private:
    static inline fs::path* prefix_ = nullptr;
    static inline std::string* log_ = nullptr;
    static inline int status_ = -1;
};

TEST_F(Installed, LaysOutTheProgramThemeUnitAndReadme) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix() / "bin/solvik").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111);
    const fs::path theme = prefix() / "share/solvik/templates/default";
    for (const char* file : {"base.html", "index.html", "admin.html", "login.html", "restart.html",
                             "accuracy-notice.html", "assets/vendor/uPlot.iife.min.js",
                             "assets/vendor/uPlot.min.css", "assets/vendor/uPlot.LICENSE.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(theme / file));
    }
    EXPECT_EQ(slurp(prefix() / "share/doc/solvik/README.md"),
              slurp(testsupport::sourceDir() / "README.md"));
    EXPECT_TRUE(fs::is_regular_file(prefix() / "lib/systemd/system/solvik.service"));
}

TEST_F(Installed, UnitNamesTheInstalledPaths) {
    const std::string unit = slurp(prefix() / "lib/systemd/system/solvik.service");
    EXPECT_EQ(unitValue(unit, "ExecStart"), (prefix() / "bin/solvik").string());
    EXPECT_EQ(unitValue(unit, "BindReadOnlyPaths"),
              (prefix() / "share/solvik/templates/default").string() +
                  ":/var/lib/solvik/templates/default");
    EXPECT_EQ(unitValue(unit, "WorkingDirectory"), "/var/lib/solvik");
    EXPECT_EQ(unitValue(unit, "StateDirectory"), "solvik");
    EXPECT_EQ(unit.find("/usr/local/"), std::string::npos) << unit;
}

// The exposure that systemd-analyze gives the unit (lower is tighter): at most
// 2.0 on its scale of 10, where an unhardened service scores about 8.5.
TEST_F(Installed, UnitKeepsItsSandbox) {
    const char* analyze = std::getenv("SOLVIK_SYSTEMD_ANALYZE");
    if (!analyze || !*analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    const fs::path unit = prefix() / "lib/systemd/system/solvik.service";
    ChildProcess security(ProcessOptions{
        analyze, {"security", "--offline=yes", "--threshold=20", unit.string()}, prefix(), {}});
    EXPECT_EQ(security.waitExit(std::chrono::seconds(60)), 0) << security.stdoutText();
    EXPECT_NE(security.stdoutText().find("Overall exposure level for solvik.service: "),
              std::string::npos)
        << security.stdoutText() << security.stderrText();
}

// The installed program in a working folder that shows the installed theme as
// templates/default, as the unit's BindReadOnlyPaths does: its first start
// serves the settings form, styled and with the theme's assets.
TEST_F(Installed, ProgramStartsOnItsFirstRunPage) {
    TempDir work;
    fs::create_directories(work.path() / "templates");
    fs::create_directory_symlink(prefix() / "share/solvik/templates/default",
                                 work.path() / "templates/default");
    const int port = testsupport::freePort();
    ChildProcess server(
        ProcessOptions{prefix() / "bin/solvik", {}, work.path(), {{"PORT", std::to_string(port)}}});
    ASSERT_TRUE(server.waitForStdout("(bound on host 0.0.0.0 and port"))
        << server.stdoutText() << server.stderrText();

    auto home = testsupport::get(port, "/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    EXPECT_NE(home->body.find("name=\"base_url\""), std::string::npos) << home->body;
    auto chart = testsupport::get(port, "/assets/vendor/uPlot.iife.min.js");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 200);
    EXPECT_EQ(chart->body,
              slurp(prefix() / "share/solvik/templates/default/assets/vendor/uPlot.iife.min.js"));
    EXPECT_FALSE(fs::exists(work.path() / "cache.json"));
}

}  // namespace
