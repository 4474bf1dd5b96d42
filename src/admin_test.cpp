// The administration's building blocks: the password hash, the authorization
// check, the address check and the config.json writer.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "src/config.h"
#include "tests/support/process.h"

namespace solvik {
namespace {

namespace fs = std::filesystem;

TEST(Hash, IsLowercaseHexSha256) {
    EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash(std::string("a\0b", 3)).size(), 64u);
    EXPECT_NE(hash(std::string("a\0b", 3)), hash("a"));
}

TEST(ConstantTimeEquals, IsByteExact) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ABC"));
    EXPECT_FALSE(constantTimeEquals("abc", "abc "));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

web::Request withCookies(std::vector<std::string> cookies) {
    web::Request r;
    r.method = "GET";
    r.target = "/admin";
    for (auto& c : cookies) r.headers.push_back({"Cookie", std::move(c)});
    return r;
}

TEST(IsAuthorized, ComparesBothCookiesExactly) {
    Config c;
    c.Administrator.Username = "Admin";
    c.Administrator.PasswordHash = hash("secret");
    const std::string h = hash("secret");
    std::string upper = h;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        bool want;
    };
    const std::vector<Case> cases = {
        {"both match", {"admin_username=Admin; admin_password_hash=" + h}, true},
        {"split over two headers", {"admin_username=Admin", "admin_password_hash=" + h}, true},
        {"quoted values", {"admin_username=\"Admin\"; admin_password_hash=\"" + h + "\""}, true},
        {"no cookies", {}, false},
        {"name only", {"admin_username=Admin"}, false},
        {"hash only", {"admin_password_hash=" + h}, false},
        {"name in other case", {"admin_username=admin; admin_password_hash=" + h}, false},
        {"hash in capitals", {"admin_username=Admin; admin_password_hash=" + upper}, false},
        {"hash of the wrong password",
         {"admin_username=Admin; admin_password_hash=" + hash("x")},
         false},
        {"first cookie of a name counts",
         {"admin_username=Eve; admin_username=Admin; admin_password_hash=" + h},
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(isAuthorized(c, withCookies(k.cookies)), k.want);
    }
}

TEST(IsAuthorized, EmptyPasswordHashLetsEveryoneIn) {
    Config c;
    c.Administrator.Username = "Admin";
    EXPECT_TRUE(isAuthorized(c, withCookies({})));
    EXPECT_TRUE(isAuthorized(c, withCookies({"admin_username=x; admin_password_hash=y"})));
}

TEST(IsAuthorized, EmptyUsernameNeedsOnlyTheHashCookie) {
    Config c;
    c.Administrator.PasswordHash = hash("pw");
    EXPECT_TRUE(isAuthorized(c, withCookies({"admin_password_hash=" + hash("pw")})));
    EXPECT_FALSE(
        isAuthorized(c, withCookies({"admin_username=a; admin_password_hash=" + hash("pw")})));
}

TEST(FormatURL, FollowsTheAddressTable) {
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

TEST(FormatURL, RefusesOverlongAddressesWithoutExhaustingTheStack) {
    // Run on a thread, as request handlers do, whose stack is not the main one.
    std::expected<std::string, std::string> r;
    std::thread t([&] { r = formatURL(std::string(1 << 20, 'a')); });
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HomeAssistant base URL is badly formatted");
    EXPECT_TRUE(formatURL("http://" + std::string(1000, 'a')));
}

class WriteConfigFile : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    std::string path(const std::string& name = "config.json") const {
        return (dir.path() / name).string();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    mode_t mode(const std::string& p) const {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(WriteConfigFile, CreatesANewFileForItsOwnerOnly) {
    mode_t old = umask(0);
    auto r = writeConfigFile(path(), "{\"a\":1}");
    umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dir.read("config.json"), "{\"a\":1}");
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(WriteConfigFile, ReplacesAnExistingFileKeepingItsMode) {
    dir.write("config.json", "a much longer old text than the new one");
    chmod(path().c_str(), 0640);
    ASSERT_TRUE(writeConfigFile(path(), "new"));
    EXPECT_EQ(dir.read("config.json"), "new");
    EXPECT_EQ(mode(path()), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(WriteConfigFile, ReplacesTheTargetOfASymbolicLink) {
    dir.write("real.json", "old");
    fs::create_symlink("real.json", path());
    ASSERT_TRUE(writeConfigFile(path(), "new"));
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(dir.read("real.json"), "new");
}

TEST_F(WriteConfigFile, FailuresNameTheFileAndLeaveNoTemporaryFile) {
    fs::create_directory(path());
    auto r = writeConfigFile(path(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "rename " + path() + ": is a directory");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

    auto missing = writeConfigFile(path("no/such/folder/config.json"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "open " + path("no/such/folder/config.json") + ": no such file or directory");
}

TEST_F(WriteConfigFile, ConcurrentWritesLeaveOneWholeText) {
    const std::string a(100000, 'a'), b(100000, 'b');
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] { ASSERT_TRUE(writeConfigFile(path(), i % 2 ? a : b)); });
    }
    for (auto& t : writers) t.join();
    auto text = dir.read("config.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == a || *text == b);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace solvik
