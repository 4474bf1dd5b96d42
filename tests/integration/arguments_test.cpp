// The command line of the real binary: --help, --version, and every other
// argument refused before anything is served.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using testsupport::ChildProcess;
using namespace std::chrono_literals;

struct Ran {
    std::optional<int> status;
    std::string out, err;
};

Ran run(std::vector<std::string> args) {
    testsupport::TempDir dir;
    // A first run would listen on PORT: a port nobody else takes, for the
    // refused arguments to show that they never got that far.
    ChildProcess p(
        testsupport::ProcessOptions{testsupport::buildDir() / "solvik",
                                    std::move(args),
                                    dir.path(),
                                    {{"PORT", std::to_string(testsupport::freePort())}}});
    Ran r;
    r.status = p.waitExit(10s);
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
}

TEST(Arguments, HelpPrintsTheUsageAndSucceeds) {
    auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: solvik [--health-check | --help | --version]\n"))
        << r.out;
    for (const char* named :
         {"Home Assistant", "PORT", "TZ", "SOLVIK_ALLOWED_HOSTS", "--health-check", "--version"}) {
        EXPECT_NE(r.out.find(named), std::string::npos) << named;
    }
    EXPECT_EQ(r.err, "");
}

TEST(Arguments, VersionPrintsTheVersion) {
    auto r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Solvik " SOLVIK_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

TEST(Arguments, AnyOtherArgumentPrintsTheUsageOnStandardErrorAndFails) {
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--hlep"}, "unknown argument \"--hlep\""},
        {{"-h"}, "unknown argument \"-h\""},
        {{"--HELP"}, "unknown argument \"--HELP\""},
        {{"--port=8080"}, "unknown argument \"--port=8080\""},
        {{""}, "unknown argument \"\""},
        {{"\x1b[2Jx"}, "unknown argument \"\\x1b[2Jx\""},
        {{"--help", "--version"}, "one argument at most"},
        {{"--health-check", "8080"}, "one argument at most"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");  // no banner: nothing was served
        EXPECT_TRUE(r.err.starts_with("solvik: " + c.why + "\n\nUsage: solvik ")) << r.err;
    }
}

}  // namespace
