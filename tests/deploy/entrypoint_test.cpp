// The container image's entry point (deploy/entrypoint.sh), run by /bin/sh as
// an unprivileged user in a data folder, with a stand-in for the program: it
// refuses a folder that the user may not write with one line, links the
// shipped themes without hiding the household's own, and then runs the
// program in the folder.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::TempDir;

// Tests run as root in CI, where every folder is writable: the entry point
// then runs as "nobody", as a container started with --user would.
constexpr uid_t kNobody = 65534;

class EntryPoint : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::permissions(dir_.path(), fs::perms(0755));
        dir_.write("themes/default/base.html", "base");
        dir_.write("themes/dark/base.html", "dark");
        dir_.write("program", "#!/bin/sh\necho \"program in $(pwd) as $(id -u)\"\nexit 7\n");
        fs::permissions(dir_.path() / "program", fs::perms(0755));
        fs::create_directory(data());
        own(data());
    }

    fs::path data() const { return dir_.path() / "data"; }
    fs::path themes() const { return dir_.path() / "themes"; }
    uid_t user() const { return ::geteuid() == 0 ? kNobody : ::geteuid(); }
    // Gives `p` to the user the entry point runs as.
    void own(const fs::path& p) const {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        }
    }

    // Runs the entry point in data() to its end; its exit status.
    int run() {
        ProcessOptions o;
        const std::string script = (testsupport::sourceDir() / "deploy/entrypoint.sh").string();
        if (::geteuid() == 0) {
            o.binary = "/usr/bin/setpriv";
            o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", script};
        } else {
            o.binary = "/bin/sh";
            o.args = {script};
        }
        o.workingDir = data();
        o.env = {{"SOLVIK_THEMES", themes().string()},
                 {"SOLVIK_BINARY", (dir_.path() / "program").string()}};
        ChildProcess p(o);
        int status = p.waitExit().value_or(-1);
        out_ = p.stdoutText();
        err_ = p.stderrText();
        return status;
    }

    TempDir dir_;
    std::string out_, err_;
};

TEST_F(EntryPoint, LinksTheShippedThemesAndRunsTheProgramInTheFolder) {
    EXPECT_EQ(run(), 7) << err_;
    EXPECT_EQ(out_, "program in " + data().string() + " as " + std::to_string(user()) + "\n");
    EXPECT_EQ(err_, "");
    for (const char* theme : {"default", "dark"}) {
        SCOPED_TRACE(theme);
        EXPECT_EQ(fs::read_symlink(data() / "templates" / theme), themes() / theme);
    }
    // A second start finds them in place.
    EXPECT_EQ(run(), 7) << err_;
    EXPECT_EQ(err_, "");
}

TEST_F(EntryPoint, KeepsTheHouseholdsOwnThemeAndRepointsADanglingLink) {
    dir_.write("data/templates/default/base.html", "the household's own");
    fs::create_directory_symlink(dir_.path() / "gone/dark", data() / "templates/dark");
    for (const fs::path& p : {data() / "templates", data() / "templates/default"}) own(p);
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown((data() / "templates/dark").c_str(), kNobody, kNobody), 0);
    }

    EXPECT_EQ(run(), 7) << err_;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data() / "templates/default")));
    std::vector<fs::path> own;
    for (const auto& e : fs::directory_iterator(data() / "templates/default"))
        own.push_back(e.path().filename());
    EXPECT_EQ(own, std::vector<fs::path>{"base.html"});
    EXPECT_EQ(fs::read_symlink(data() / "templates/dark"), themes() / "dark");
}

TEST_F(EntryPoint, StopsWithOneLineWhereTheUserMayNotWrite) {
    const std::string uid = std::to_string(user());
    struct Case {
        const char* name;
        fs::path locked;  // made read-only for the user
        std::string line;
    } cases[] = {
        {"the data folder", data(),
         "solvik: " + data().string() + " is not writable by uid " + uid +
             ": give the folder to that user on the host (chown -R " + uid +
             " <the folder mounted at " + data().string() +
             ">), or run the container as the folder's owner (docker run --user, or user: in "
             "compose.yaml)\n"},
        {"its templates folder", data() / "templates",
         "solvik: cannot link the theme dark into " + data().string() + "/templates: give " +
             data().string() + "/templates to uid " + uid + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data() / "templates");
        own(data());
        own(data() / "templates");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(c.locked.c_str(), 0, 0), 0);
            fs::permissions(c.locked, fs::perms(0755));
        } else {
            fs::permissions(c.locked, fs::perms(0555));
        }
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(err_, c.line);
        EXPECT_EQ(out_, "") << "the program ran";
        fs::permissions(c.locked, fs::perms(0755));
    }
}

}  // namespace
