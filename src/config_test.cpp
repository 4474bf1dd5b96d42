/*
 * Checks the settings code through its public functions: the JSON text that configToJson writes,
 * what parseConfig accepts and refuses, how loadConfigFile treats the states a file can be in, and
 * how formatURL normalises an address. The writing tests feed configToJson's text back into
 * parseConfig, so the two have to agree. The file tests work in a temporary folder, and one of
 * them switches the process's working directory for a single call. The address tests go from a
 * table of cases to a second, plainer implementation of the same rule, and then to inputs of a
 * megabyte.
 */
#include "src/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace solvik {
namespace {

// Starts from the defaults, so the header links are present, and leaves FooterLinks for the caller
// to choose. The quote in the token and the markup in the name force the writer to escape; the
// hash has the 64 characters that hash() would give.
Config filledConfig() {
    Config c = defaultConfig();
    c.HomeAssistant = {"http://192.0.2.10:8123", "tok\"en"};
    c.Sensors = {"sensor.meter", "sensor.fossil"};
    c.Administrator = {"admin", std::string(64, 'a')};
    c.Dashboard.Name = "Home <b>&</b>";
    return c;
}

// Adjacent raw literals join into one line, so a changed member order, a stray space or a new
// member fails here. The defaults show both kinds of link list: the absent footer as null, the
// header as an array.
TEST(ConfigWrittenForm, DefaultsAreWrittenExactly) {
    EXPECT_EQ(
        configToJson(defaultConfig()),
        R"({"home_assistant":{"base_url":"","api_key":""},)"
        R"("sensors":{"polled_smart_energy_summation":"","fossil_percentage":""},)"
        R"("administrator":{"username":"","password_hash":""},)"
        R"("dashboard":{"name":"Solvik","theme":"default","footer_links":null,)"
        R"("header_links":[{"label":"Admin","destination":"/admin","new_tab":false,"primary":false},)"
        R"({"label":"Docs","destination":"/assets/docs.html","new_tab":true,"primary":true}]}})");
}

TEST(ConfigWrittenForm, RoundTripsByteForByte) {
    // The three footers are the states a LinkList can take: nullopt, present but empty, and
    // filled. The filled one carries U+2028 (bytes E2 80 A8) and an "&", which must come back as
    // the same bytes whichever way they are written.
    struct Case {
        std::string name;
        LinkList footer;
    } cases[] = {
        {"absent", std::nullopt},
        {"empty", std::vector<Link>{}},
        {"filled", std::vector<Link>{{"A\xe2\x80\xa8", "https://x/?a=1&b=2", true, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = filledConfig();
        cfg.Dashboard.FooterLinks = c.footer;
        std::string text = configToJson(cfg);
        EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos);
        auto back = parseConfig(text);
        ASSERT_TRUE(back) << back.error();
        // Equality tells nullopt from an empty vector, so a reader that merged null and [] would
        // fail here. Comparing the text again below also shows that a second save leaves the file
        // unchanged.
        EXPECT_EQ(*back, cfg);
        EXPECT_EQ(configToJson(*back), text);
    }
}

TEST(ConfigWrittenForm, MarkupIsEscapedAndReadsBack) {
    Config c;
    c.Dashboard.Name = "<b>";
    std::string text = configToJson(c);
    EXPECT_NE(text.find(R"("name":"\u003cb\u003e")"), std::string::npos) << text;
    EXPECT_EQ(parseConfig(text)->Dashboard.Name, "<b>");
}

TEST(ConfigReading, AcceptedForms) {
    struct Case {
        std::string name;
        std::string text;
        Config expected;
    };
    // Built from an empty Config, not from the defaults: members the text leaves out stay empty.
    // The link shows it too: Destination and NewTab are not in the JSON and keep "" and false,
    // while "PRIMARY" is matched despite its capitals.
    Config named;
    named.Dashboard.Name = "X";
    named.Dashboard.Theme = "dark";
    named.Dashboard.FooterLinks = std::vector<Link>{{"L", "", false, true}};
    Config replaced;
    // U+FFFD in UTF-8: the single bad byte FF in the input becomes these three bytes.
    replaced.Sensors.FossilPercentage = "\xEF\xBF\xBD";
    Case cases[] = {
        {"empty object", "{}", Config{}},
        {"null", "null", Config{}},
        {"capitals and unknown members",
         R"({"port":8080,"Dashboard":{"NAME":"X","theme":"dark","extra":{"a":[1]},)"
         R"("Footer_Links":[{"label":"L","PRIMARY":true,"x":1}]}})",
         named},
        {"null members leave fields empty",
         R"({"home_assistant":null,"dashboard":{"name":null,"footer_links":null}})", Config{}},
        {"invalid UTF-8 reads as U+FFFD", "{\"sensors\":{\"fossil_percentage\":\"\xff\"}}",
         replaced},
    };
    for (const auto& c : cases) {
        auto got = parseConfig(c.text);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(ConfigReading, RejectedForms) {
    // Errors give the place as a path with list indexes, such as
    // dashboard.header_links[0].new_tab; for the outermost value, which has no path, config.json
    // stands in. Text of white space alone is refused like text cut off halfway.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {" ", "unexpected end of JSON input"},
        {"\n", "unexpected end of JSON input"},
        {R"({"dashboard":{"name":"x")", "unexpected end of JSON input"},
        {R"({"dashboard":{"header_links":[{"new_tab":"true"}]}})",
         "json: cannot read string into dashboard.header_links[0].new_tab (want bool)"},
        {R"({"dashboard":{"name":1}})",
         "json: cannot read number 1 into dashboard.name (want string)"},
        {R"({"dashboard":{"footer_links":{}}})",
         "json: cannot read object into dashboard.footer_links (want array)"},
        {R"({"sensors":"x"})", "json: cannot read string into sensors (want object)"},
        {"[]", "json: cannot read array into config.json (want object)"},
    };
    for (const auto& c : cases) {
        auto got = parseConfig(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

// GoogleTest builds a new fixture for each test, so none sees another's config.json. The file does
// not exist until a test creates it.
class LoadConfigFile : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    std::string path() const { return (dir.path() / "config.json").string(); }
};

TEST_F(LoadConfigFile, MissingOrEmptyMeansFirstRun) {
    auto missing = loadConfigFile(path());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->isFirstRun);
    EXPECT_EQ(missing->config, defaultConfig());

    // The link itself exists but its target does not, so opening it fails just as for a missing
    // file.
    std::filesystem::create_symlink(dir.path() / "nowhere", path());
    auto dangling = loadConfigFile(path());
    ASSERT_TRUE(dangling);
    EXPECT_TRUE(dangling->isFirstRun);
    // Removes the link, not its target. If it stayed, the write below could go through it and
    // create "nowhere" instead of a plain empty file.
    std::filesystem::remove(path());

    dir.write("config.json", "");
    auto empty = loadConfigFile(path());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isFirstRun);
    EXPECT_EQ(empty->config, defaultConfig());
}

TEST_F(LoadConfigFile, ReadFailuresNameOperationFileAndReason) {
    // A directory can be opened for reading on Linux and fails only at the read, which is why the
    // error below begins with "read" and not "open".
    std::filesystem::create_directory(path());
    // Relative name: run from the folder so the text names the file as given.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto isDir = loadConfigFile("config.json");
    // The working directory belongs to the whole process. It is put back before the assertions,
    // because a failing ASSERT returns at once and would leave later tests in a folder that is
    // going away.
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error(), "read config.json: is a directory");
}

TEST_F(LoadConfigFile, UnreadableFileIsAnError) {
    dir.write("config.json", "{}");
    chmod(path().c_str(), 0);
    // The other user must be able to enter the folder. Otherwise the folder would cause the same
    // "permission denied", and the test would pass without the file's own mode being tried.
    chmod(dir.path().c_str(), 0755);
    // Root reads every file: check as an unprivileged user.
    const std::string got = testsupport::asNobody([&] {
        auto r = loadConfigFile(path());
        return r ? std::string("no error") : r.error();
    });
    EXPECT_EQ(got, "open " + path() + ": permission denied");
}

TEST_F(LoadConfigFile, DamagedContentGivesTheReadersError) {
    // One space makes the file non-empty, so it counts as damaged content and not as a first run.
    dir.write("config.json", " ");
    auto r = loadConfigFile(path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unexpected end of JSON input");
    dir.write("config.json", "{}");
    auto ok = loadConfigFile(path());
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->isFirstRun);
    // A file that says "{}" gives empty settings: the defaults replace a missing or empty file and
    // do not fill gaps in an existing one.
    EXPECT_EQ(ok->config, Config{});
}

TEST(FormatURL, AddsTheSchemeDropsOneSlashAndRefusesAnyPath) {
    const std::string bad = "HomeAssistant base URL is badly formatted";
    struct Case {
        std::string input;
        std::expected<std::string, std::string> want;
    };
    const std::vector<Case> cases = {
        {"192.0.2.10:8123", "http://192.0.2.10:8123"},
        {"http://192.0.2.10:8123/", "http://192.0.2.10:8123"},
        {"https://192.0.2.10", "https://192.0.2.10"},
        {"192.0.2.10:8123?a=b", "http://192.0.2.10:8123?a=b"},
        {"ha.local#frag", "http://ha.local#frag"},
        {"/", "http://"},
        {"", std::unexpected(bad)},  // "http://" loses its last "/"
        {"host name with spaces", "http://host name with spaces"},
        {"line\nbreak", "http://line\nbreak"},
        {"http://192.0.2.10:8123/api", std::unexpected(bad)},
        {"http://192.0.2.10:8123//", std::unexpected(bad)},
        {"HTTPS://192.0.2.10", std::unexpected(bad)},
        {"ftp://192.0.2.10", std::unexpected(bad)},
        {"http://a/\nhttp://b", std::unexpected(bad)},
        {"http://ahttp://b", std::unexpected(bad)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(formatURL(c.input), c.want);
    }
}

// The address check as its rule is written: every match of the pattern
// "https?://[^/]*" removed, leftmost first and not overlapping; what is left.
std::string withoutMatches(const std::string& s) {
    std::string left;
    for (std::size_t i = 0; i < s.size();) {
        // compare() stops at the end of the string, so a short tail is merely unequal. At most one
        // scheme can match at a position, as they differ in their fifth character.
        const std::size_t scheme = s.compare(i, 8, "https://") == 0  ? 8
                                   : s.compare(i, 7, "http://") == 0 ? 7
                                                                     : 0;
        if (scheme == 0) {
            left += s[i++];
            continue;
        }
        for (i += scheme; i < s.size() && s[i] != '/';) ++i;
    }
    return left;
}

TEST(FormatURL, AgreesWithThePatternOnEveryMixOfSchemesSlashesAndBreaks) {
    // Twelve pieces in three places give 1728 inputs. Some form a scheme only when joined, such as
    // "http:/" with "/" or "https:" with "//"; the empty piece adds the shorter inputs.
    const std::vector<std::string> pieces = {
        "", "http://", "https://", "HTTP://", "http:/", "https:", "/", "//", ":", "s", "a", "\n"};
    for (const auto& a : pieces) {
        for (const auto& b : pieces) {
            for (const auto& c : pieces) {
                std::string input = a + b + c;
                SCOPED_TRACE(input);
                std::string normalised = input;
                if (!normalised.starts_with("http://") && !normalised.starts_with("https://")) {
                    normalised.insert(0, "http://");
                }
                if (normalised.ends_with('/')) normalised.pop_back();
                auto r = formatURL(input);
                // An address passes exactly when removing the matches leaves nothing.
                EXPECT_EQ(r.has_value(), withoutMatches(normalised).empty());
                if (r) {
                    EXPECT_EQ(*r, normalised);
                }
            }
        }
    }
}

TEST(FormatURL, ScansLongAddressesWhole) {
    const std::string bad = "HomeAssistant base URL is badly formatted";
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::string input;
        bool passes;
    };
    // No length limit: the scan's checks alone decide.
    const std::vector<Case> cases = {
        {"a long host", "http://" + std::string(4096, 'a'), true},
        {"a long host with the scheme added", std::string(4096, 'a'), true},
        {"a long host whose trailing slash goes", "https://" + std::string(4096, 'a') + "/", true},
        {"long host with a path", "http://" + std::string(2000, 'a') + "/api", false},
        {"long run of line breaks", "http://" + std::string(2000, '\n'), true},
        {"a megabyte of host", std::string(mib, 'a'), true},
        {"a megabyte of host with a path", std::string(mib, 'a') + "/x", false},
        {"a megabyte of slashes", std::string(mib, '/'), false},
        {"a megabyte of schemes",
         [&] {
             // Adds whole copies of seven bytes until the length reaches a megabyte. The first
             // match ends at the second copy's slashes, so the address is refused.
             std::string s;
             while (s.size() < mib) s += "http://";
             return s;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a thread, as request handlers run, whose stack is not the main one.
        std::expected<std::string, std::string> r;
        // The thread writes to r by reference; the join makes that write visible before r is read.
        std::thread t([&] { r = formatURL(c.input); });
        t.join();
        if (c.passes) {
            ASSERT_TRUE(r) << r.error();
            // The address as given, "http://" in front, one trailing "/" less.
            EXPECT_TRUE(r->starts_with("http")) << r->substr(0, 16);
            EXPECT_FALSE(r->ends_with('/'));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), bad);
        }
    }
}

}  // namespace
}  // namespace solvik
