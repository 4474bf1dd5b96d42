// The administration: the password hash, the authorization check, the address
// check, the config.json writer, and the admin pages over a small test theme.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/text/text.h"
#include "lib/views/engine.h"
#include "lib/web/form.h"
#include "src/admin.h"
#include "src/config.h"
#include "tests/support/process.h"

namespace solvik {
namespace {

namespace fs = std::filesystem;

// The digests are SHA-256 of "abc" and of no input at all. The input with a NUL in the middle
// shows that hashing covers the whole string: 32 bytes give 64 hex digits, and had the hash
// stopped at the NUL, the result would equal the hash of "a".
TEST(Hash, IsLowercaseHexSha256) {
    EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The explicit length 3 is needed because a std::string built from the bare literal would end
    // at the NUL and hold just "a".
    EXPECT_EQ(hash(std::string("a\0b", 3)).size(), 64u);
    EXPECT_NE(hash(std::string("a\0b", 3)), hash("a"));
}

// The prefix is what later verification has to go by, so a change of cost parameters shows up
// here. Memory is given in KiB: 19 * 1024 = 19456. The assertions on both results come first
// because reading the value of a failed result is not allowed.
TEST(Passwords, NewOnesAreSaltedArgon2idStrings) {
    auto first = hashPassword("correct horse");
    auto second = hashPassword("correct horse");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // 19 MiB, 2 passes, one lane: the parameters travel in the string.
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
    EXPECT_NE(*first, *second);  // a random salt each time
    // An empty password must still give a non-empty string. An empty stored string means that no
    // password is set, and isAuthorized then lets everyone in.
    auto empty = hashPassword("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->empty());
}

// Two stored formats must keep working: the Argon2id strings that hashPassword makes now, and the
// bare lowercase SHA-256 hex of older settings. The random salt rules out fixed Argon2id literals,
// so the strings are made at run time and shared by the rows.
TEST(Passwords, VerifyArgon2idAndLegacySha256) {
    const std::string argon = *hashPassword("s3cret");
    const std::string argonOfEmpty = *hashPassword("");
    const std::string legacy = hash("s3cret");
    std::string legacyUpper = legacy;
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (auto& ch : legacyUpper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string stored, password;
        bool matches;
    };
    // Two rows differ by a hair: the hash of the empty password accepts an empty password, while
    // an empty stored string accepts nothing. The damaged string has lost its last four
    // characters, which cuts into the end of the encoded text and must give a plain mismatch. The
    // last row shows that knowing the stored text does not sign anyone in.
    const std::vector<Case> cases = {
        {"Argon2id, right password", argon, "s3cret", true},
        {"Argon2id, wrong password", argon, "s3cret ", false},
        {"Argon2id, letter case counts", argon, "S3cret", false},
        {"Argon2id of the empty password", argonOfEmpty, "", true},
        {"Argon2id of the empty password, any other", argonOfEmpty, "x", false},
        {"a damaged Argon2id string", argon.substr(0, argon.size() - 4), "s3cret", false},
        {"Argon2id parameters changed by hand", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$AAAA",
         "s3cret", false},
        {"legacy SHA-256, right password", legacy, "s3cret", true},
        {"legacy SHA-256, wrong password", legacy, "secret", false},
        {"legacy SHA-256 in capitals", legacyUpper, "s3cret", false},
        {"legacy SHA-256 of the empty password", hash(""), "", true},
        {"no password set", "", "", false},
        {"the stored text typed as the password", legacy, legacy, false},
    };
    // The trace adds the row's name to a failure, as the expectation itself shows just the two
    // booleans.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyPassword(c.stored, c.password), c.matches);
    }
}

// Six threads ask for a slot, and those let in stay inside until the main thread releases them. As
// none can leave early, the highest number seen inside at once is the real limit: a third thread
// let in would push the peak to 3.
TEST(Passwords, AtMostTwoHashingsRunAtOnce) {
    // The first counter is how many threads hold a slot now, the second the largest value that the
    // first has reached.
    std::atomic<int> inside{0}, peak{0};
    // One promise frees all the threads at once. The future is shared because several threads wait
    // on it, which a plain std::future does not allow.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::vector<std::thread> hashers;
    for (int i = 0; i < 6; ++i) {
        hashers.emplace_back([&] {
            withHashingSlot([&] {
                int now = ++inside;
                int seen = peak.load();
                // This raises the peak to this thread's count without losing a higher one. When
                // the exchange fails, it loads the current peak into seen, so the loop ends either
                // with the peak set to now or with a peak that is already as high. With now = 1
                // and a peak of 2, nothing is written.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                released.wait();
                --inside;
            });
        });
    }
    while (inside.load() < kConcurrentHashings) std::this_thread::yield();
    // The yields give a third thread a chance to show itself. A working limit passes whatever the
    // timing, since no extra thread can get in while two are held.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // room for a third to get in
    // The release has to come before the joins, or the held threads would wait for ever. The four
    // threads still queued then pass through without stopping, because the future stays ready.
    go.set_value();
    for (auto& t : hashers) t.join();
    EXPECT_EQ(kConcurrentHashings, 2);
    EXPECT_EQ(peak.load(), kConcurrentHashings);
}

// The stored string is the first argument and the key, the user name the second and the message.
// Swapping them would break the known vector, where "Jefe" is the key. An empty key and name still
// give a full 64-digit value, which a first run relies on for its cookie.
TEST(PasswordCookie, IsHmacSha256OfTheUserNameKeyedByTheStoredString) {
    // The published HMAC-SHA-256 test vector (RFC 4231, case 2).
    EXPECT_EQ(passwordCookie("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A first run: empty key, empty name.
    EXPECT_EQ(passwordCookie("", ""),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // Three properties the sign-in depends on: the cookie does not reveal the stored string, the
    // letter case of the name counts, and another stored string gives another cookie, so a changed
    // password ends the old sign-ins.
    const std::string stored = hash("secret");
    EXPECT_NE(passwordCookie(stored, "admin"), stored);
    EXPECT_NE(passwordCookie(stored, "admin"), passwordCookie(stored, "Admin"));
    EXPECT_NE(passwordCookie(stored, "admin"), passwordCookie(hash("secret2"), "admin"));
}

// These cases fix the result and do not measure time. Texts of different lengths are unequal, even
// when one is the start of the other, as with "abc" and "abc ".
TEST(ConstantTimeEquals, IsByteExact) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ABC"));
    EXPECT_FALSE(constantTimeEquals("abc", "abc "));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

// Each string becomes a Cookie header of its own, so a test can put both cookies into one header,
// as browsers do, or spread them over two. The parameter is taken by value so that its strings can
// be moved out.
web::Request withCookies(std::vector<std::string> cookies) {
    web::Request r;
    r.method = "GET";
    r.target = "/admin";
    for (auto& c : cookies) r.headers.push_back({"Cookie", std::move(c)});
    return r;
}

// The settings hold a legacy hash, which keeps the test quick and the stored string the same on
// each run. The expected cookie is worked out from that string and the configured name, so both
// must agree with the settings above.
TEST(IsAuthorized, ComparesBothCookiesExactly) {
    Config c;
    c.Administrator.Username = "Admin";
    c.Administrator.PasswordHash = hash("secret");
    const std::string h = passwordCookie(hash("secret"), "Admin");
    std::string upper = h;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        bool want;
    };
    // In the last row the right name is present but comes second: "Eve" is the value compared, and
    // it does not match. The rows for one missing cookie show that neither half is enough when
    // both a name and a password are set.
    const std::vector<Case> cases = {
        {"both match", {"admin_username=Admin; admin_password_hash=" + h}, true},
        {"split over two headers", {"admin_username=Admin", "admin_password_hash=" + h}, true},
        {"quoted values", {"admin_username=\"Admin\"; admin_password_hash=\"" + h + "\""}, true},
        {"no cookies", {}, false},
        {"name only", {"admin_username=Admin"}, false},
        {"hash only", {"admin_password_hash=" + h}, false},
        {"name in other case", {"admin_username=admin; admin_password_hash=" + h}, false},
        {"hash in capitals", {"admin_username=Admin; admin_password_hash=" + upper}, false},
        {"cookie of the wrong password",
         {"admin_username=Admin; admin_password_hash=" + passwordCookie(hash("x"), "Admin")},
         false},
        // What the cookie carried before: the stored value itself.
        {"the stored hash as the cookie",
         {"admin_username=Admin; admin_password_hash=" + hash("secret")},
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

// A configured user name does not ask for a sign-in by itself. Without a stored password the
// cookies are not looked at, so wrong ones do no harm either.
TEST(IsAuthorized, EmptyPasswordHashLetsEveryoneIn) {
    Config c;
    c.Administrator.Username = "Admin";
    EXPECT_TRUE(isAuthorized(c, withCookies({})));
    EXPECT_TRUE(isAuthorized(c, withCookies({"admin_username=x; admin_password_hash=y"})));
}

// A missing name cookie counts as an empty name and so equals the empty configured one. In the
// second request the hash cookie is the right one, and the name "a" alone makes it fail.
TEST(IsAuthorized, EmptyUsernameNeedsOnlyTheHashCookie) {
    Config c;
    c.Administrator.PasswordHash = hash("pw");
    EXPECT_TRUE(
        isAuthorized(c, withCookies({"admin_password_hash=" + passwordCookie(hash("pw"), "")})));
    EXPECT_FALSE(isAuthorized(c, withCookies({"admin_username=a; admin_password_hash=" +
                                              passwordCookie(hash("pw"), "")})));
}

// GoogleTest builds a new fixture for each test, so each starts with its own TempDir. Besides the
// text written, the tests look at the mode of the file and at the folder's full contents, where a
// forgotten temporary file would show.
class WriteConfigFile : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    std::string path(const std::string& name = "config.json") const {
        return (dir.path() / name).string();
    }
    // The order of a directory_iterator is unspecified, so the names are sorted before they are
    // compared. Dot files are listed too; just "." and ".." are skipped.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // stat follows links, so for a link this is the mode of the file it leads to. The mask drops
    // the file type and keeps the permission bits along with setuid, setgid and sticky. If stat
    // fails, the zeroed struct gives 0, which no test here expects.
    mode_t mode(const std::string& p) const {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(WriteConfigFile, CreatesANewFileForItsOwnerOnly) {
    // With a mask of 0 the system takes no bits away, so 0600 can come from the writer alone. The
    // mask belongs to the whole process and is put back before the first ASSERT, which would leave
    // the test early.
    mode_t old = umask(0);
    auto r = writeConfigFile(path(), "{\"a\":1}");
    umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dir.read("config.json"), "{\"a\":1}");
    EXPECT_EQ(mode(path()), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(WriteConfigFile, ReplacesAnExistingFileForItsOwnerOnly) {
    // The results are the old mode without the bits for group and others: 0640 becomes 0600, and
    // 0400 stays 0400 because it has none of them to lose. A replaced file is thus not given back
    // a write bit that its owner had taken away.
    const struct {
        mode_t before, after;
    } cases[] = {
        {0644, 0600}, {0640, 0600}, {0666, 0600},
        {0604, 0600}, {0600, 0600}, {0400, 0400},  // owner-only already (root writes it anyway)
    };
    for (const auto& c : cases) {
        // The label is decimal, so 0644 shows up as 420 in a failure message.
        SCOPED_TRACE(std::to_string(c.before));
        // The old text is longer than the new one on purpose: overwriting in place without cutting
        // the file would leave the tail of the old text behind "new".
        dir.write("config.json", "a much longer old text than the new one");
        chmod(path().c_str(), c.before);
        ASSERT_TRUE(writeConfigFile(path(), "new"));
        EXPECT_EQ(dir.read("config.json"), "new");
        EXPECT_EQ(mode(path()), c.after);
        EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
    }
    // Through a link, the file it leads to.
    fs::remove(path());
    dir.write("real.json", "old");
    chmod(path("real.json").c_str(), 0644);
    // The link's target is relative and so is looked up in the folder that holds the link. The
    // mode is then read from real.json by its own name, which shows that the file behind the link
    // was tightened.
    fs::create_symlink("real.json", path());
    ASSERT_TRUE(writeConfigFile(path(), "new"));
    EXPECT_EQ(mode(path("real.json")), 0600u);
}

// The mode of the new text as it takes the old one's place.
mode_t gModeAtRename = 0;

// A look at the finished file would miss a new file that was readable by others for a moment and
// tightened after the rename. This test therefore reads the mode at the instant of the swap, while
// the old file still has 0644.
TEST_F(WriteConfigFile, TheNewTextIsNeverReadableByOthers) {
    files::Ops watching = files::systemOps();
    // The rest of the system calls stay as they are. The lambda captures nothing and so hands the
    // mode out through gModeAtRename. It must look at the source before renaming, because that
    // name is gone afterwards, and it passes on the real result so that the save can finish.
    watching.rename = [](const char* from, const char* to) {
        struct stat st {};
        ::stat(from, &st);
        gModeAtRename = st.st_mode & 07777;
        return ::rename(from, to);
    };
    dir.write("config.json", "old");
    chmod(path().c_str(), 0644);
    ASSERT_TRUE(writeConfigFile(path(), "the new token", watching));
    EXPECT_EQ(gModeAtRename, 0600u);
    EXPECT_EQ(mode(path()), 0600u);
}

TEST_F(WriteConfigFile, AFileOfSomeoneElsesThatTheSaveReplacesBecomesOwnerOnly) {
    // root's file, writable by all, in a folder where others may write: the
    // unprivileged writer replaces it with a file of its own, owner-only.
    dir.write("config.json", "old");
    chmod(path().c_str(), 0666);
    // Replacing a file by rename needs write permission on the folder, not on the file, which is
    // why the folder is opened up here.
    chmod(dir.path().c_str(), 0777);
    // The answer comes back as text, either the mode or the error, so that a failed write shows
    // its reason in the comparison below. The expected text is "384", which is 0600 in decimal.
    const std::string got = testsupport::asNobody([&] {
        auto r = writeConfigFile(path(), "new");
        return r ? std::to_string(mode(path())) : r.error();
    });
    EXPECT_EQ(got, std::to_string(0600));
    EXPECT_EQ(dir.read("config.json"), "new");
}

// A plain file cannot be renamed over a folder, so the first write gets as far as its last step
// and fails there. That is the point where a temporary file already exists and has to be removed;
// the folder must be the sole entry left.
TEST_F(WriteConfigFile, FailuresNameTheFileAndLeaveNoTemporaryFile) {
    fs::create_directory(path());
    auto r = writeConfigFile(path(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "rename " + path() + ": is a directory");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

    // Here the write fails at its first step, as there is no folder to create a file in. The
    // message names the path the caller asked for, not that of a temporary file.
    auto missing = writeConfigFile(path("no/such/folder/config.json"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "open " + path("no/such/folder/config.json") + ": no such file or directory");
}

// Odd writers store a's and even ones b's, four of each. One foreign letter or one missing byte in
// the 100000 makes both comparisons fail. Which text wins is left open, but no writer may fail and
// no temporary file may stay behind.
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

// --- The admin pages -------------------------------------------------------------

// A theme that prints the view data the pages hand it.
constexpr std::string_view kBase = "{{embed}}";
// The bars split the output into the theme list, the warning, the running settings and the default
// name. Each theme brings its own comma, so the list ends with one, as in
// "README:false,dark:true,default:true,". The error helper below builds the same layout by hand
// and must be changed along with it.
constexpr std::string_view kAdmin =
    "admin|{{range .Themes}}{{.Name}}:{{.IsDir}},{{end}}"
    "|{{with .Warning}}{{.Header}}/{{.BodyHTML}}/{{.IsSuccess}}{{else}}no warning{{end}}"
    "|{{.Config.HomeAssistant.BaseURL}}|{{.Config.Dashboard.Theme}}|{{.Defaults.DashboardName}}";
// "failed" follows a refused sign-in and "fresh" a plain visit, so the tests can tell the two
// apart by the body alone.
constexpr std::string_view kLogin = "login|{{if .Failed}}failed{{else}}fresh{{end}}";
// Every entry of Form, whatever its section, and nothing else of the view.
constexpr std::string_view kAdminForm =
    "{{with .Form}}{{range $section, $fields := .}}{{$section}}:"
    "{{range $k, $v := $fields}}{{$k}}={{$v}};{{end}} {{end}}{{else}}no form{{end}}";
constexpr std::string_view kRestart = "restart|{{.Defaults.DashboardName}}";

// Nothing is encoded here. Values with special characters have to be passed percent-encoded
// already, such as "a%3Bb" for "a;b", and a "+" stands for a space. An empty list gives an empty
// body.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += k + "=" + v;
    }
    return out;
}

// The handlers are called directly, without a server. What they need from outside (Home Assistant,
// the restart, the clock and the log) is replaced by functions that read and record members of
// this fixture, so a test sets a member, sends a request and then looks at the response, the
// records and config.json.
class AdminPages : public ::testing::Test {
  protected:
    AdminPages()
        : engine_(dir_.path() / "templates/default", ".html"),
          formEngine_(dir_.path() / "templates/default", ".html") {
        for (auto [name, text] : {std::pair{"base", kBase}, std::pair{"admin", kAdmin},
                                  std::pair{"login", kLogin}, std::pair{"restart", kRestart}}) {
            auto r = engine_.parse(name, text);
            EXPECT_TRUE(r) << r.error();
        }
        // This engine gets no login or restart page, so tests that set showForm_ keep to requests
        // that show the panel.
        for (auto [name, text] : {std::pair{"base", kBase}, std::pair{"admin", kAdminForm}}) {
            auto r = formEngine_.parse(name, text);
            EXPECT_TRUE(r) << r.error();
        }
        // A plain file among the theme folders: it must be listed as not being a folder, and be
        // refused when chosen as a theme.
        dir_.write("templates/README", "themes live here");
        fs::create_directories(dir_.path() / "templates/dark");
        fs::create_directories(dir_.path() / "templates/default");
        env_.templatesDir = (dir_.path() / "templates").string();
        env_.configPath = (dir_.path() / "config.json").string();
        // Stands in for the history request. The hold runs before the lock is taken and before the
        // entity is recorded: a test can then lock the mutex while a probe hangs, and find probed_
        // still empty. An entity made to fail is recorded first, so it does appear in probed_.
        env_.probe = [this](const Config& settings, std::string_view entity) {
            if (holdProbe_) holdProbe_();
            std::lock_guard lock(probedMutex_);
            probed_.push_back(std::string(entity));
            probedBaseURL_ = settings.HomeAssistant.BaseURL;
            if (failingEntity_ == entity) {
                return std::expected<std::size_t, std::string>(
                    std::unexpected("Get \"" + settings.HomeAssistant.BaseURL +
                                    "\": no answer for " + std::string(entity)));
            }
            // Home Assistant answers [] for an entity it does not know.
            return std::expected<std::size_t, std::string>(unknownEntity_ == entity ? 0 : 1);
        };
        // Each sensor in the unit of its role, unless a test says otherwise.
        env_.stateProbe = [this](const Config& settings, std::string_view entity) {
            // These calls are not added to probed_, so the lists and counts in the tests cover the
            // history probes alone.
            std::lock_guard lock(probedMutex_);
            const auto unit = units_.find(std::string(entity));
            // The meter is recognised by the settings being tried, not by the running ones, so a
            // newly typed meter id also reports kWh.
            const bool meter = entity == settings.Sensors.PolledSmartEnergySummation;
            return std::expected<EntityState, std::string>(
                EntityState{std::string(entity), "1",
                            unit != units_.end() ? unit->second
                                                 : std::optional<std::string>(meter ? "kWh" : "%"),
                            "", "", ""});
        };
        env_.restart = [this] { ++restarts_; };
        // The back-off reads its time from now_, so a test passes a waiting time by adding to that
        // member instead of sleeping.
        env_.signIns = std::make_shared<SignInBackoff>([this] { return now_; });
        env_.log = [this](const std::string& line) { logged_.push_back(line); };

        // These values and those in runningForm() describe the same settings. If they drift apart,
        // the tests that expect "No changes from previous config." fail, so change both together.
        running_.HomeAssistant = {"http://ha.local:8123", "token"};
        running_.Sensors = {"sensor.meter", "sensor.fossil"};
        running_.Administrator = {"admin", hash("secret")};
        running_.Dashboard = {"Home", "default", std::nullopt,
                              std::vector<Link>{{"Admin", "/admin", false, false}}};
    }

    // Builds a request, picks a handler and returns its response. The target reaches the handler
    // as it was typed; just a copy of the path is lowered and trimmed to choose the route. The
    // redirect tests for "/RESTART/" and the like depend on that.
    web::Response send(const std::string& method, const std::string& target,
                       std::vector<web::Header> headers = {}, std::string body = {},
                       bool firstRun = false) {
        web::Request req;
        req.method = method;
        req.target = target;
        req.headers = std::move(headers);
        req.body = std::move(body);
        req.peer = peer_;
        // The context is made anew for each request, so a test may change running_ between two
        // requests and the next one sees it.
        PageContext ctx{running_, showForm_ ? formEngine_ : engine_, firstRun};
        web::Response res;
        // Routed as the server does: letter case and trailing slashes ignored.
        std::string route = text::asciiLower(req.path());
        while (route.size() > 1 && route.ends_with('/')) route.pop_back();
        auto r = route == "/restart"  ? restartHandler(ctx, req, res, env_)
                 : route == "/"       ? firstRunHome(ctx, req, res, env_)
                 : route == "/logout" ? logoutHandler(ctx, req, res, env_)
                                      : adminEndpoint(ctx, req, res, env_);
        // An ASSERT cannot be used here, since it returns without a value and this function has
        // one to return.
        EXPECT_TRUE(r) << r.error();
        return res;
    }

    // The Content-Type is added to the headers given, so callers pass just the cookies or origin
    // marks that they care about.
    web::Response post(const std::vector<std::pair<std::string, std::string>>& fields,
                       std::vector<web::Header> headers = {}) {
        headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        return send("POST", "/admin", std::move(headers), formBody(fields));
    }

    // The cookie is worked out from the stored string at the time of the call and so keeps fitting
    // after a test changes the password. The name is fixed: with another configured user name
    // these headers no longer sign in.
    std::vector<web::Header> signedIn() const {
        return {{"Cookie", "admin_username=admin; admin_password_hash=" +
                               passwordCookie(running_.Administrator.PasswordHash, "admin")}};
    }

    // Every settings field with the running values, the password kept.
    std::vector<std::pair<std::string, std::string>> runningForm() const {
        return {{"base_url", "http%3A%2F%2Fha.local%3A8123"},
                {"api_key", "token"},
                {"polled_smart_energy_summation", "sensor.meter"},
                {"fossil_percentage", "sensor.fossil"},
                {"username", "admin"},
                {"theme", "default"},
                {"name", "Home"},
                {"keep_old_password", "on"}};
    }

    // Takes out the fields of that name and adds the new value, unless it is empty. An empty value
    // thus means that the field is not sent at all, which is also how a browser sends an unticked
    // box: with(form, "keep_old_password", "") unticks it.
    static std::vector<std::pair<std::string, std::string>> with(
        std::vector<std::pair<std::string, std::string>> form, const std::string& key,
        const std::string& value) {
        std::erase_if(form, [&](const auto& f) { return f.first == key; });
        if (!value.empty()) form.push_back({key, value});
        return form;
    }

    // The whole panel as it looks after a failed save. The text must be passed in already escaped,
    // and the end is fixed to the values of running_, so this fits as long as a test leaves
    // address, theme and dashboard name alone.
    std::string error(const std::string& body) const {
        return "admin|README:false,dark:true,default:true,|An error occurred!/" + body +
               "/false|http://ha.local:8123|default|Home";
    }

    // Keeps the order in which the headers were set, so the tests also fix that the name cookie
    // comes before the hash cookie.
    std::vector<std::string> cookies(const web::Response& res) const {
        std::vector<std::string> out;
        for (const auto& h : res.headers) {
            if (web::equalsIgnoreCase(h.name, "Set-Cookie")) out.push_back(h.value);
        }
        return out;
    }

    // Must stay ahead of both engines: members are initialised in the order of their declaration,
    // and the engines take their path from this folder.
    testsupport::TempDir dir_;
    views::Engine engine_;
    // The same pages with an admin view that prints the Form entry.
    views::Engine formEngine_;
    bool showForm_ = false;
    AdminEnvironment env_;
    Config running_;
    // Runs inside every probe, before it answers (a Home Assistant that hangs).
    std::function<void()> holdProbe_;
    // Guards the records below, because one test has requests running on two threads.
    std::mutex probedMutex_;
    std::vector<std::string> probed_;
    std::string probedBaseURL_;
    // Empty here, and in the next member, means that no entity fails or is unknown, as the saves
    // that reach a probe have both sensor ids filled in.
    std::string failingEntity_;
    std::string unknownEntity_;
    // The unit each entity reports, where it is not the one of its role.
    std::map<std::string, std::optional<std::string>> units_;
    int restarts_ = 0;
    // The client's address, and the clock and log of the sign-in back-off.
    std::string peer_ = "192.168.1.20";
    SignInBackoff::Clock::time_point now_{};
    std::vector<std::string> logged_;
};

// The panel comes straight back with status 200, without a redirect, though the request itself
// carried no cookies. The second cookie holds the keyed value, not the stored hash.
TEST_F(AdminPages, SignInSetsBothCookiesAndShowsThePanel) {
    auto res = post({{"username", "admin"}, {"password", "secret"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(cookies(res), (std::vector<std::string>{
                                "admin_username=admin; path=/; SameSite=Lax; HttpOnly",
                                "admin_password_hash=" + passwordCookie(hash("secret"), "admin") +
                                    "; path=/; SameSite=Lax; HttpOnly"}));
    EXPECT_EQ(res.body,
              "admin|README:false,dark:true,default:true,|no warning|http://ha.local:8123|default|"
              "Home");
}

TEST_F(AdminPages, SignInWithAnArgon2idPasswordGivesACookieThatOnlyItOpens) {
    running_.Administrator.PasswordHash = *hashPassword("secret");
    auto res = post({{"username", "admin"}, {"password", "secret"}});
    const std::string cookie = passwordCookie(running_.Administrator.PasswordHash, "admin");
    EXPECT_EQ(cookies(res),
              (std::vector<std::string>{
                  "admin_username=admin; path=/; SameSite=Lax; HttpOnly",
                  "admin_password_hash=" + cookie + "; path=/; SameSite=Lax; HttpOnly"}));
    // One capital letter is enough to fail, and the answer is the login page with its failure
    // note.
    EXPECT_EQ(post({{"username", "admin"}, {"password", "Secret"}}).body, "login|failed");
    EXPECT_TRUE(
        send("GET", "/admin", {{"Cookie", "admin_username=admin; admin_password_hash=" + cookie}})
            .body.starts_with("admin|"));
    // Neither the stored string nor the old kind of cookie opens the panel.
    for (const std::string& other : {running_.Administrator.PasswordHash, hash("secret")}) {
        EXPECT_EQ(send("GET", "/admin",
                       {{"Cookie", "admin_username=admin; admin_password_hash=" + other}})
                      .body,
                  "login|fresh");
    }
    // A new password ends every cookie of the old one.
    running_.Administrator.PasswordHash = *hashPassword("secret");
    EXPECT_EQ(
        send("GET", "/admin", {{"Cookie", "admin_username=admin; admin_password_hash=" + cookie}})
            .body,
        "login|fresh");
}

TEST_F(AdminPages, FailedSignInShowsTheLoginWithoutCookies) {
    // Five attempts are as many as fit here. They come from one address on a clock that stands
    // still, and after the fifth failure the next sign-in would be answered with the waiting text
    // instead of the login page. The visits further down are not sign-ins and so are not held up.
    const std::vector<std::vector<std::pair<std::string, std::string>>> attempts = {
        {{"username", "admin"}, {"password", "wrong"}},
        {{"username", "Admin"}, {"password", "secret"}},
        {{"username", "admin "}, {"password", "secret"}},
        {{"password", "secret"}},
        {},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(formBody(a));
        auto res = post(a);
        EXPECT_EQ(res.body, "login|failed");
        EXPECT_TRUE(cookies(res).empty());
    }
    EXPECT_EQ(send("GET", "/admin").body, "login|fresh");
    EXPECT_EQ(send("DELETE", "/admin").body, "login|fresh");
    // Only exactly "POST" signs in or saves.
    EXPECT_EQ(send("post", "/admin", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "username=admin&password=secret")
                  .body,
              "login|fresh");
}

// Walks one address through the back-off. The first four failures cost nothing, the fifth locks it
// for 1 s, and each later failure doubles that: the sixth gives 2 s and the seventh 4 s. A success
// sets the count back to zero.
TEST_F(AdminPages, FailedSignInsInARowMakeThatAddressWait) {
    const std::vector<std::pair<std::string, std::string>> wrong = {{"username", "admin"},
                                                                    {"password", "wrong"}};
    const std::vector<std::pair<std::string, std::string>> right = {{"username", "admin"},
                                                                    {"password", "secret"}};
    // The number of seconds must be the same in the header and in the text, and a refused attempt
    // must not hand out cookies.
    auto expectWait = [&](const web::Response& res, int seconds) {
        const std::string n = std::to_string(seconds);
        EXPECT_EQ(res.status, 429);
        EXPECT_EQ(res.header("Retry-After"), n);
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.body, "Too many failed sign-ins. Try again in " + n + " s.");
        EXPECT_TRUE(cookies(res).empty());
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post(wrong).body, "login|failed") << i;
    EXPECT_EQ(logged_, std::vector<std::string>{
                           "admin: 5 failed sign-ins from 192.168.1.20, locked for 1 s"});
    // The right password waits too: it is not checked.
    expectWait(post(right), 1);
    // An attempt without a password is a sign-in too and waits like the others.
    expectWait(post({{"username", "x"}}), 1);
    // Nothing else of the address waits, and no other address does.
    EXPECT_EQ(send("GET", "/admin").body, "login|fresh");
    // Signed-in requests do not count as attempts, so someone already in can look at the panel and
    // save while the address is locked.
    EXPECT_TRUE(send("GET", "/admin", signedIn()).body.starts_with("admin|"));
    EXPECT_NE(post(with(runningForm(), "name", "Other"), signedIn()).body.find("Restart needed"),
              std::string::npos);
    // Failures are counted for each address. The failure and the success here touch the new
    // address alone; the lock of the first one is still there when the test goes back to it.
    peer_ = "192.168.1.21";
    EXPECT_EQ(post(wrong).body, "login|failed");
    EXPECT_EQ(cookies(post(right)).size(), 2u);
    peer_ = "192.168.1.20";

    // The window doubles with each failure after it, and is logged once each.
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(post(wrong).body, "login|failed");
    expectWait(post(right), 2);
    // After 1.5 s of the 2 s window, half a second is left and is rounded up to 1, so that the
    // client is not told to come back too early. The next half second ends the window.
    now_ += std::chrono::milliseconds(1500);
    expectWait(post(right), 1);
    now_ += std::chrono::milliseconds(500);
    EXPECT_EQ(post(wrong).body, "login|failed");
    // An attempt refused for waiting is not a failure: the count stays at 7 and nothing is logged,
    // which the next two checks confirm with three lines for the fifth, sixth and seventh failure.
    expectWait(post(wrong), 4);
    EXPECT_EQ(logged_.size(), 3u);
    EXPECT_EQ(logged_.back(), "admin: 7 failed sign-ins from 192.168.1.20, locked for 4 s");

    // A success resets it: five failures again before the first second.
    now_ += std::chrono::seconds(4);
    EXPECT_EQ(cookies(post(right)).size(), 2u);
    // Four failures after the reset stay below the limit, so the right password is still taken.
    // That success resets the count again, and the five failures that follow start over with a
    // window of 1 s.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post(wrong).body, "login|failed") << i;
    EXPECT_EQ(post(right).status, 200);
    for (int i = 0; i < 5; ++i) post(wrong);
    expectWait(post(right), 1);
    EXPECT_EQ(logged_.back(), "admin: 5 failed sign-ins from 192.168.1.20, locked for 1 s");
}

// The first request has no body and no Content-Type, so both values can come from the address
// alone. In the second the name is found in the body and the password in both places, and the
// query's "secret" beats the body's "wrong".
TEST_F(AdminPages, SignInThroughTheQueryString) {
    auto res = send("POST", "/admin?username=admin&password=secret");
    EXPECT_EQ(cookies(res).size(), 2u);
    // A non-empty query value wins over the body's.
    auto mixed = send("POST", "/admin?password=secret",
                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "username=admin&password=wrong");
    EXPECT_EQ(cookies(mixed).size(), 2u);
}

// For a signed-in client a POST means a save, whatever fields it carries. The sign-in form has no
// settings in it, so the save stops at the first required one, base_url, and no new cookies are
// set.
TEST_F(AdminPages, SignedInRequestsSeeThePanelAndPostsSave) {
    EXPECT_TRUE(send("GET", "/admin", signedIn()).body.starts_with("admin|"));
    EXPECT_TRUE(send("PATCH", "/admin", signedIn()).body.starts_with("admin|"));
    // Posting the sign-in form again is a save.
    auto res = post({{"username", "admin"}, {"password", "secret"}}, signedIn());
    EXPECT_EQ(res.body, error("Required field is missing: base_url"));
    EXPECT_TRUE(cookies(res).empty());
}

// Without a stored password everyone counts as signed in, so the POST takes the same way as a save
// in the test before and never becomes a sign-in.
TEST_F(AdminPages, WithoutPasswordEveryPostIsASave) {
    running_.Administrator.PasswordHash.clear();
    EXPECT_EQ(post({{"username", "admin"}, {"password", "secret"}}).body,
              error("Required field is missing: base_url"));
    EXPECT_TRUE(send("GET", "/admin").body.starts_with("admin|"));
}

// The posted form has no username field either: a missing field and a missing cookie both read as
// the empty name. The name cookie is still set, with an empty value.
TEST_F(AdminPages, EmptyUsernameIsMatchedByAMissingCookie) {
    running_.Administrator.Username.clear();
    EXPECT_TRUE(send("GET", "/admin",
                     {{"Cookie", "admin_password_hash=" + passwordCookie(hash("secret"), "")}})
                    .body.starts_with("admin|"));
    auto res = post({{"password", "secret"}});
    EXPECT_EQ(cookies(res), (std::vector<std::string>{
                                "admin_username=; path=/; SameSite=Lax; HttpOnly",
                                "admin_password_hash=" + passwordCookie(hash("secret"), "") +
                                    "; path=/; SameSite=Lax; HttpOnly"}));
}

// Signing in works with both names, since the form can carry them encoded. What fails is the way
// back through the cookie.
TEST_F(AdminPages, UserNamesThatCannotComeBackInACookie) {
    // ";" goes out unchanged; the browser keeps only what comes before it.
    running_.Administrator.Username = "a;b";
    auto semi = post({{"username", "a%3Bb"}, {"password", "secret"}});
    ASSERT_EQ(cookies(semi).size(), 2u);
    EXPECT_EQ(cookies(semi)[0], "admin_username=a;b; path=/; SameSite=Lax; HttpOnly");
    // The hash cookie is right for the name "a;b", but the name cookie ends at the semicolon and
    // reads as "a", so the comparison of names fails.
    EXPECT_EQ(send("GET", "/admin",
                   {{"Cookie", "admin_username=a;b; admin_password_hash=" +
                                   passwordCookie(hash("secret"), "a;b")}})
                  .body,
              "login|fresh");

    // CR LF never reaches a header: that cookie is left out, the panel still shows.
    running_.Administrator.Username = "a\r\nSet-Cookie: evil=1";
    // The value decodes to the full configured name: %0D%0A gives the line break, %3A the colon,
    // %3D the equals sign and "+" the space. The hash cookie contains just hex digits and can be
    // sent as usual.
    auto crlf = post({{"username", "a%0D%0ASet-Cookie%3A+evil%3D1"}, {"password", "secret"}});
    EXPECT_TRUE(crlf.body.starts_with("admin|"));
    EXPECT_EQ(
        cookies(crlf),
        (std::vector<std::string>{"admin_password_hash=" +
                                  passwordCookie(hash("secret"), running_.Administrator.Username) +
                                  "; path=/; SameSite=Lax; HttpOnly"}));
    for (const auto& h : crlf.headers) EXPECT_TRUE(web::isSafeHeaderValue(h.value)) << h.name;
}

TEST_F(AdminPages, PrivatePagesAreFramedOnlyByTheirOwnOriginAndNeverCached) {
    // The four responses are the login page, the panel, the restart page and the home page of a
    // first run. They are made before the loop starts, and the body serves as the label to tell
    // them apart.
    for (auto res : {send("GET", "/admin"), send("GET", "/admin", signedIn()),
                     send("GET", "/restart", signedIn()), send("GET", "/", {}, {}, true)}) {
        SCOPED_TRACE(res.body);
        EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'self'");
        EXPECT_EQ(res.header("X-Frame-Options"), "SAMEORIGIN");
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    }
}

// The default settings have neither a user name nor a password, so both cookies are made from
// empty texts. The address between the bars is empty too, and the dashboard has its default name.
TEST_F(AdminPages, FirstRunHomeSetsEmptyCredentialsAndShowsThePanel) {
    running_ = defaultConfig();
    auto res = send("GET", "/", {}, {}, true);
    EXPECT_EQ(cookies(res),
              (std::vector<std::string>{"admin_username=; path=/; SameSite=Lax; HttpOnly",
                                        "admin_password_hash=" + passwordCookie("", "") +
                                            "; path=/; SameSite=Lax; HttpOnly"}));
    EXPECT_EQ(res.body, "admin|README:false,dark:true,default:true,|no warning||default|Solvik");
}

// The handler is called directly because send() would count its error as a test failure. With no
// password set, the request gets past the authorization check and reaches the theme list, where
// the missing folder makes it fail.
TEST_F(AdminPages, PanelFailsWhenTheThemesFolderCannotBeListed) {
    env_.templatesDir = (dir_.path() / "missing").string();
    running_.Administrator.PasswordHash.clear();
    web::Request req;
    req.method = "GET";
    req.target = "/admin";
    PageContext ctx{running_, engine_, false};
    web::Response res;
    auto r = adminEndpoint(ctx, req, res, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "open " + env_.templatesDir + ": no such file or directory");
}

// The names come in byte order: "." before capitals, and capitals before small letters, so README
// stands ahead of dark. A link to a folder counts as a folder.
TEST_F(AdminPages, ListsDotFilesAndLinksToFolders) {
    dir_.write("templates/.hidden", "");
    fs::create_directory_symlink("dark", dir_.path() / "templates/linked");
    auto themes = listThemes(env_.templatesDir);
    ASSERT_TRUE(themes) << themes.error();
    std::string got;
    for (const auto& t : *themes) got += t.Name + ":" + (t.IsDir ? "d " : "f ");
    EXPECT_EQ(got, ".hidden:f README:f dark:d default:d linked:d ");
}

// With several fields missing, the order of the checks decides which one is named, not the order
// in which the test removes them. The second row takes out name, theme and the meter, and the
// meter is reported.
TEST_F(AdminPages, RequiredFieldsAreNamedInOrderAndOnlyTheFirst) {
    struct Case {
        std::vector<std::string> emptied;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"api_key"}, "api_key"},
        {{"name", "theme", "polled_smart_energy_summation"}, "polled_smart_energy_summation"},
        {{"username"}, "username"},
        {{"name"}, "name"},
        {{"base_url", "fossil_percentage"}, "base_url"},
    };
    for (const auto& c : cases) {
        auto form = runningForm();
        for (const auto& e : c.emptied) form = with(form, e, "");
        SCOPED_TRACE(c.want);
        EXPECT_EQ(post(form, signedIn()).body, error("Required field is missing: " + c.want));
    }
    // An empty value in the query does not hide the body's value.
    auto res = send("POST", "/admin?api_key=",
                    {signedIn()[0], {"Content-Type", "application/x-www-form-urlencoded"}},
                    formBody(runningForm()));
    // The empty api_key in the query falls back to the "token" of the body. The form then equals
    // the running settings, so the answer is that nothing changed, not that a field is missing.
    EXPECT_EQ(res.body, error("No changes from previous config."));
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(dir_.read("config.json"));
}

// The three addresses are spellings of one: a trailing slash is dropped and a missing scheme
// becomes http. They are brought to the same form before the comparison, so none of them asks Home
// Assistant or touches the file.
TEST_F(AdminPages, UnchangedSettingsAreNotProbedNorWritten) {
    for (std::string url :
         {"http%3A%2F%2Fha.local%3A8123", "http%3A%2F%2Fha.local%3A8123%2F", "ha.local%3A8123"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(post(with(runningForm(), "base_url", url), signedIn()).body,
                  error("No changes from previous config."));
    }
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(dir_.read("config.json"));
}

// An address with a path is refused. Among the themes, "dark/../default" leads to a folder that
// exists and is still not found: the value has to be the plain name of a folder in the list.
// README is listed, but is no folder.
TEST_F(AdminPages, RefusesBadAddressesAndUnknownThemes) {
    EXPECT_EQ(post(with(runningForm(), "base_url", "http%3A%2F%2Fha.local%2Fapi"), signedIn()).body,
              error("HomeAssistant base URL is badly formatted"));
    for (std::string theme : {"README", "missing", "..", ".", "dark%2F..%2Fdefault",
                              "..%2Ftemplates%2Fdark", "dark%5C"}) {
        SCOPED_TRACE(theme);
        // The message quotes the theme as decoded, then escaped for HTML, so the expected text
        // goes through the same two steps.
        std::string shown = *web::percentDecode(theme, true);
        EXPECT_EQ(post(with(runningForm(), "theme", theme), signedIn()).body,
                  error("Theme not found: " + escapeHTML(shown)));
    }
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(dir_.read("config.json"));
}

TEST_F(AdminPages, ErrorTextsAreEscapedAndTheSuccessTextIsMarkup) {
    // A probe's error names the address, which may hold any of & < > " '.
    failingEntity_ = "sensor.fossil";
    auto res =
        post(with(runningForm(), "base_url", "ha.local%3A8123%3F%3Cb%3E%26%22%27"), signedIn());
    // The query part typed was ?<b>&"' in encoded form. Quotes come out as the numeric entities
    // &#34; and &#39;, including those that the probe's error puts around the address.
    EXPECT_EQ(res.body, error("Get &#34;http://ha.local:8123?&lt;b&gt;&amp;&#34;&#39;&#34;: no "
                              "answer for sensor.fossil"));
    failingEntity_.clear();
    // The success text is inserted as it is, because it carries markup of its own. The new name
    // does not appear: the panel keeps showing the running settings.
    EXPECT_EQ(post(with(runningForm(), "name", "%3Cb%3E"), signedIn()).body,
              "admin|README:false,dark:true,default:true,|Restart needed/" +
                  std::string(kRestartNeededBody) + "/true|http://ha.local:8123|default|Home");
    // Here the error text is handed to the renderer directly, which shows that the escaping
    // happens while the panel is drawn and not in the code that handles a save.
    Warning w{kSaveFailedHeader, "a < b & \"c\" 'd'", {}, false};
    web::Request req;
    req.method = "GET";
    PageContext ctx{running_, engine_, false};
    web::Response panel;
    ASSERT_TRUE(renderAdminPanel(ctx, req, w, panel, env_));
    EXPECT_EQ(panel.body, error("a &lt; b &amp; &#34;c&#34; &#39;d&#39;"));
}

// The share sensor is asked first and the meter second, and the first failure ends the save. The
// changed sensor id is needed in both halves, since an unchanged form would stop before any probe.
TEST_F(AdminPages, FailingFossilProbeStopsBeforeTheMeter) {
    failingEntity_ = "sensor.fossil2";
    auto res = post(with(runningForm(), "fossil_percentage", "sensor.fossil2"), signedIn());
    EXPECT_EQ(res.body, error("Get &#34;http://ha.local:8123&#34;: no answer for sensor.fossil2"));
    EXPECT_EQ(probed_, std::vector<std::string>{"sensor.fossil2"});
    EXPECT_FALSE(dir_.read("config.json"));

    probed_.clear();
    failingEntity_ = "sensor.meter";
    post(with(runningForm(), "fossil_percentage", "sensor.fossil2"), signedIn());
    EXPECT_EQ(probed_, (std::vector<std::string>{"sensor.fossil2", "sensor.meter"}));
    EXPECT_FALSE(dir_.read("config.json"));
}

TEST_F(AdminPages, SuccessfulSaveWritesTheNewSettingsAndShowsTheRunningOnes) {
    auto form = with(runningForm(), "base_url", "https%3A%2F%2Fnew.example%2F");
    form = with(form, "theme", "dark");
    // Three plus signs decode to three spaces. That is not empty, so the required check lets it
    // pass, and it is stored untrimmed.
    form = with(form, "name", "+++");  // spaces only
    auto res = post(form, signedIn());
    EXPECT_EQ(res.body, "admin|README:false,dark:true,default:true,|Restart needed/" +
                            std::string(kRestartNeededBody) +
                            "/true|http://ha.local:8123|default|Home");
    EXPECT_EQ(probed_, (std::vector<std::string>{"sensor.fossil", "sensor.meter"}));
    EXPECT_EQ(probedBaseURL_, "https://new.example");
    // The expected file is the running settings with the three changes, compared as a whole. This
    // also proves that the kept password and the links, which the form does not send, are carried
    // over.
    Config want = running_;
    want.HomeAssistant.BaseURL = "https://new.example";
    want.Dashboard.Theme = "dark";
    want.Dashboard.Name = "   ";
    EXPECT_EQ(dir_.read("config.json"), configToJson(want));

    // The next save compares with the saved settings, which wait for a
    // restart: the same form again changes nothing, and the running settings
    // are a change (back), written as they are.
    EXPECT_EQ(post(form, signedIn()).body, error("No changes from previous config."));
    probed_.clear();
    EXPECT_NE(post(runningForm(), signedIn()).body.find("Restart needed"), std::string::npos);
    EXPECT_EQ(probed_, (std::vector<std::string>{"sensor.fossil", "sensor.meter"}));
    EXPECT_EQ(dir_.read("config.json"), configToJson(running_));
    // With the file back at the running settings, they are the ones compared with.
    EXPECT_EQ(post(runningForm(), signedIn()).body, error("No changes from previous config."));
}

// The running settings stay the same through the whole test, so the sign-in keeps working while
// the saved password changes. At the end the box is ticked again, and "kept" then means the
// password in the saved file: keeping the running one would have been a change.
TEST_F(AdminPages, PasswordIsHashedUnlessKept) {
    auto form = with(runningForm(), "keep_old_password", "");
    post(with(form, "password", "new+pw"), signedIn());
    auto saved = parseConfig(*dir_.read("config.json"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Administrator.PasswordHash.starts_with("$argon2id$"));
    EXPECT_TRUE(verifyPassword(saved->Administrator.PasswordHash, "new pw"));

    post(form, signedIn());  // no password at all: the empty one
    // An unticked box without a password means the empty password, and it is stored as a real
    // hash, not as an empty string.
    const std::string empty = parseConfig(*dir_.read("config.json"))->Administrator.PasswordHash;
    EXPECT_TRUE(empty.starts_with("$argon2id$"));
    EXPECT_TRUE(verifyPassword(empty, ""));

    // Kept: whatever "password" holds is ignored, so nothing changed.
    EXPECT_EQ(post(with(runningForm(), "password", "other"), signedIn()).body,
              error("No changes from previous config."));
}

// A typed password is first verified against the stored string. If it matches an Argon2id string,
// that string is kept, as hashing again would bring a new salt and look like a change. A matching
// legacy hash is replaced all the same, which moves old settings to the new format.
TEST_F(AdminPages, TheSamePasswordTypedAgainChangesNothingButALegacyHashIsReplaced) {
    auto same = with(with(runningForm(), "keep_old_password", ""), "password", "secret");
    // The running SHA-256 of the same password becomes an Argon2id string.
    EXPECT_NE(post(same, signedIn()).body.find("Restart needed"), std::string::npos);
    auto saved = parseConfig(*dir_.read("config.json"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Administrator.PasswordHash.starts_with("$argon2id$"));
    EXPECT_TRUE(verifyPassword(saved->Administrator.PasswordHash, "secret"));

    // A running Argon2id string that holds the password typed stays as it is.
    running_.Administrator.PasswordHash = saved->Administrator.PasswordHash;
    probed_.clear();
    EXPECT_EQ(post(same, signedIn()).body, error("No changes from previous config."));
    EXPECT_TRUE(probed_.empty());
    // Another password is hashed anew.
    EXPECT_NE(post(with(same, "password", "other"), signedIn()).body.find("Restart needed"),
              std::string::npos);
    EXPECT_TRUE(verifyPassword(parseConfig(*dir_.read("config.json"))->Administrator.PasswordHash,
                               "other"));
}

TEST_F(AdminPages, FirstSaveAfterAFirstRunKeepsTheDefaultLinks) {
    // The default settings have no password, so the form can be posted without cookies.
    running_ = defaultConfig();
    auto form = with(runningForm(), "keep_old_password", "");
    auto res = post(form);
    EXPECT_NE(res.body.find("Restart needed"), std::string::npos) << res.body;
    auto text = dir_.read("config.json");
    ASSERT_TRUE(text);
    // The form has no fields for links, so they must come from the defaults; dropping them would
    // also lose the link to the admin page. The check is for the exact text because null and an
    // empty list are different values in the file.
    EXPECT_NE(text->find("\"footer_links\":null,\"header_links\":[{\"label\":\"Admin\","
                         "\"destination\":\"/admin\",\"new_tab\":false,\"primary\":false},"),
              std::string::npos)
        << *text;
    EXPECT_EQ(fs::status(env_.configPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AdminPages, WriteFailuresAreShown) {
    // A folder in the place of config.json makes the last step of the write fail. The probes
    // answer as usual before that, so this is the route by which an error of writeConfigFile
    // reaches the page.
    fs::create_directory(env_.configPath);
    auto res = post(with(runningForm(), "name", "Other"), signedIn());
    EXPECT_EQ(res.body, error("rename " + env_.configPath + ": is a directory"));
}

// Someone not signed in is sent home and nothing restarts. The address is relative, so the
// redirect also works when the pages are served below a path prefix.
TEST_F(AdminPages, RestartNeedsAuthorization) {
    auto res = send("GET", "/restart");
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.header("Location"), "./");
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(restarts_, 0);
    // The same home page from every spelling that reaches the route, never itself.
    const struct {
        const char* target;
        const char* location;
    } spellings[] = {
        {"/restart?now=1", "./"}, {"/Restart", "./"},       {"/restart/", "../"},
        {"/RESTART/?x=1", "../"}, {"/restart//", "../../"}, {"/restart///", "../../../"},
    };
    // One "../" is needed for each trailing slash. From "/restart//" the first step leads to
    // "/restart/" and the second to "/", while "./" would stay inside "/restart//" and come back
    // to this route. Letter case and query make no difference.
    for (const auto& c : spellings) {
        SCOPED_TRACE(c.target);
        auto other = send("GET", c.target);
        EXPECT_EQ(other.status, 307);
        EXPECT_EQ(other.header("Location"), c.location);
    }
    EXPECT_EQ(restarts_, 0);

    auto ok = send("GET", "/restart", signedIn());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "restart|Home");
    EXPECT_EQ(restarts_, 1);
    // HEAD restarts as well, so the count goes up to 2.
    send("HEAD", "/restart", signedIn());
    EXPECT_EQ(restarts_, 2);
}

// The entity is answered, but with no entries, and that counts as a mistyped id. The lists show
// how far the save got: a bad share sensor ends it after one probe, a bad meter after the share
// sensor has passed.
TEST_F(AdminPages, AnEntityWithoutHistoryFailsTheSave) {
    const struct {
        const char* field;
        std::vector<std::string> probed;
    } cases[] = {
        {"fossil_percentage", {"sensor.typo"}},
        {"polled_smart_energy_summation", {"sensor.fossil", "sensor.typo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        probed_.clear();
        unknownEntity_ = "sensor.typo";
        EXPECT_EQ(post(with(runningForm(), c.field, "sensor.typo"), signedIn()).body,
                  error("Home Assistant returned no history for sensor.typo"));
        EXPECT_EQ(probed_, c.probed);
        EXPECT_FALSE(dir_.read("config.json"));
    }
}

// The values typed must survive a failed save so that the user need not enter them again. The
// password is the exception: neither its text nor its hash may appear in the page.
TEST_F(AdminPages, AFailedSaveShowsWhatWasTypedButNoPassword) {
    showForm_ = true;
    running_ = defaultConfig();
    running_.Administrator.PasswordHash.clear();
    unknownEntity_ = "sensor.typo";
    auto form = with(runningForm(), "fossil_percentage", "sensor.typo");
    form = with(form, "keep_old_password", "");
    form = with(form, "password", "hunter2");
    form = with(form, "base_url", "ha.local%3A8123%2F");  // shown as typed, not normalised
    form = with(form, "name", "%3Cb%3E");
    // Sections and fields come out in alphabetical order. The address keeps its trailing slash and
    // lacks the scheme, the name is escaped, and there is no entry for a password.
    const std::string want =
        "Administrator:KeepOldPassword=false;Username=admin; "
        "Dashboard:Name=&lt;b&gt;;Theme=default; "
        "HomeAssistant:ApiKey=token;BaseURL=ha.local:8123/; "
        "Sensors:FossilPercentage=sensor.typo;PolledSmartEnergySummation=sensor.meter; ";
    auto failed = post(form);
    EXPECT_EQ(failed.body, want);
    EXPECT_EQ(failed.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(failed.body.find(hash("hunter2")), std::string::npos);
    // The box comes back as it was sent.
    EXPECT_NE(post(with(form, "keep_old_password", "on")).body.find("KeepOldPassword=true;"),
              std::string::npos);

    // Other failures keep the form too; a success, a sign-in and a plain visit have none.
    EXPECT_EQ(post(with(form, "api_key", "")).body.find("no form"), std::string::npos);
    // With the sensor known again, the same form saves. The panel then shows no form entry, since
    // the values are stored and there is nothing left to correct.
    unknownEntity_.clear();
    EXPECT_EQ(post(form).body, "no form");
    EXPECT_EQ(send("GET", "/admin").body, "no form");
}

// The note is added when the saved settings end up without a password worth the name. That covers
// an empty stored string that is kept, and an empty password that is newly hashed; the hash being
// a long text does not hide the case.
TEST_F(AdminPages, ASaveThatLeavesNoPasswordSaysSo) {
    const std::string saved = "admin|README:false,dark:true,default:true,|Restart needed/" +
                              std::string(kRestartNeededBody);
    const std::string withoutPassword =
        saved + "<br>" + kSavedWithoutPasswordText + "/true|http://ha.local:8123|default|Home";
    const std::string withPassword = saved + "/true|http://ha.local:8123|default|Home";
    const std::string running = running_.Administrator.PasswordHash;
    struct Case {
        const char* name;
        std::string runningHash;
        std::vector<std::pair<std::string, std::string>> password;  // the password fields
        std::string want;
    };
    // In the second row a password is typed but the box is ticked, so "x" is ignored and the
    // settings stay without one.
    const std::vector<Case> cases = {
        {"a password kept", running, {{"keep_old_password", "on"}}, withPassword},
        {"no password kept", "", {{"keep_old_password", "on"}, {"password", "x"}}, withoutPassword},
        {"a new password", running, {{"password", "n3w"}}, withPassword},
        {"a first password", "", {{"password", "n3w"}}, withPassword},
        {"an empty password", running, {}, withoutPassword},
        {"an empty password on a first run", "", {}, withoutPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        running_.Administrator.PasswordHash = c.runningHash;
        fs::remove(dir_.path() / "config.json");  // each save starts from the running settings
        // The box is taken out first and comes back just in the rows that list it. The changed
        // name makes sure that there is something to save in each row, also where the password
        // stays the same.
        auto form = with(with(runningForm(), "keep_old_password", ""), "name", "Other");
        form.insert(form.end(), c.password.begin(), c.password.end());
        EXPECT_EQ(post(form, signedIn()).body, c.want);
    }
}

// Max-Age=0 tells the browser to drop a cookie at once. A browser replaces a cookie only if name
// and path agree, so these carry the same path as the ones set at sign-in.
TEST_F(AdminPages, LogoutExpiresBothCookiesAndGoesHome) {
    auto res = send("POST", "/logout", signedIn());
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header("Location"), "./");
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(cookies(res),
              (std::vector<std::string>{
                  "admin_username=; path=/; SameSite=Lax; HttpOnly; Max-Age=0",
                  "admin_password_hash=; path=/; SameSite=Lax; HttpOnly; Max-Age=0"}));
}

// Six kinds of request are sent with four kinds of foreign marks, 24 in total. Valid cookies and
// the right password do not help, and the checks after the loop show that none of them asked Home
// Assistant, restarted or wrote anything.
TEST_F(AdminPages, CrossOriginStateChangesAreRefused) {
    struct Kind {
        const char* name;
        std::string method, target;
        bool signedIn;
        std::string body;
    };
    const std::string save = formBody(with(runningForm(), "name", "Other"));
    const Kind kinds[] = {
        {"sign-in", "POST", "/admin", false, "username=admin&password=secret"},
        {"save", "POST", "/admin", true, save},
        {"restart", "GET", "/restart", true, ""},
        {"restart by HEAD", "HEAD", "/restart", true, ""},
        {"restart, signed out", "GET", "/restart", false, ""},
        {"sign-out", "POST", "/logout", true, ""},
    };
    // The first two rows rely on what the browser says about the request's source. The last two
    // lack that header, so Origin is compared with Host: port 8081 against 8080 is another origin,
    // and "null" matches none.
    const std::vector<web::Header> foreign[] = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Sec-Fetch-Site", "same-site"}},
        {{"Host", "solvik:8080"}, {"Origin", "http://solvik:8081"}},
        {{"Host", "solvik:8080"}, {"Origin", "null"}},
    };
    for (const Kind& k : kinds) {
        for (const auto& marks : foreign) {
            // The last header of a row is the one that marks the request as foreign, so it makes
            // the label.
            SCOPED_TRACE(std::string(k.name) + " with " + marks.back().name + ": " +
                         marks.back().value);
            std::vector<web::Header> headers = marks;
            if (k.signedIn) headers.push_back(signedIn()[0]);
            headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
            auto res = send(k.method, k.target, headers, k.body);
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "Cross-origin request refused");
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(cookies(res).empty());
        }
    }
    EXPECT_TRUE(probed_.empty());
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(dir_.read("config.json"));

    // The same requests from the page itself go through.
    const std::vector<web::Header> own = {{"Sec-Fetch-Site", "same-origin"},
                                          {"Host", "solvik:8080"},
                                          {"Origin", "http://solvik:8080"}};
    auto fromItself = [&](std::vector<web::Header> extra) {
        extra.insert(extra.end(), own.begin(), own.end());
        return extra;
    };
    // These requests carry both kinds of marks, and both agree. The two probes counted below come
    // from the save alone, as signing in does not ask Home Assistant.
    EXPECT_EQ(cookies(post({{"username", "admin"}, {"password", "secret"}}, fromItself({}))).size(),
              2u);
    EXPECT_EQ(post(with(runningForm(), "name", "Other"), fromItself(signedIn())).status, 200);
    EXPECT_EQ(probed_.size(), 2u);
    EXPECT_EQ(send("GET", "/restart", fromItself(signedIn())).body, "restart|Home");
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(send("POST", "/logout", fromItself({})).status, 303);
    // Reading the panel changes nothing: a link from elsewhere may show it.
    EXPECT_EQ(send("GET", "/admin", {{"Sec-Fetch-Site", "cross-site"}}).body, "login|fresh");
}

TEST_F(AdminPages, SettingsPagesAnswerOnlyUnderTheHouseholdsNames) {
    // The first entry stands for that one name, so a.solvik.example.com is refused. The leading
    // dot of the second covers home.example.org itself and the names below it, such as
    // pi.home.example.org.
    env_.allowedHosts = web::parseHostPolicy("solvik.example.com,.home.example.org");
    struct Kind {
        const char* name;
        std::string method, target;
        bool signedIn;
        std::string body;
        bool firstRun;
    };
    const std::string save = formBody(with(runningForm(), "name", "Other"));
    const Kind kinds[] = {
        {"login view", "GET", "/admin", false, "", false},
        {"panel", "GET", "/admin", true, "", false},
        {"panel by HEAD", "HEAD", "/admin", true, "", false},
        {"panel by DELETE", "DELETE", "/admin", true, "", false},
        {"sign-in", "POST", "/admin", false, "username=admin&password=secret", false},
        {"save", "POST", "/admin", true, save, false},
        {"restart", "GET", "/restart", true, "", false},
        {"restart, signed out", "GET", "/restart", false, "", false},
        {"sign-out", "POST", "/logout", true, "", false},
        {"first-run home page", "GET", "/", false, "", true},
    };
    // The refused name is repeated in the answer with control bytes written out, so ESC becomes
    // the four characters \x1b and CR LF becomes \x0d\x0a. An ordinary name is shown unchanged,
    // with its port.
    const struct {
        std::string host, shown;
    } foreign[] = {
        {"rebind.test:8080", "rebind.test:8080"},
        {"evil.example.com", "evil.example.com"},
        {"a.solvik.example.com", "a.solvik.example.com"},
        {"rebind.test\x1b[2J\r\n", "rebind.test\\x1b[2J\\x0d\\x0a"},
    };
    for (const Kind& k : kinds) {
        for (const auto& f : foreign) {
            SCOPED_TRACE(std::string(k.name) + " for " + f.shown);
            // The request claims to come from the same origin, so the cross-origin check has no
            // objection and the 403 must be due to the host name.
            std::vector<web::Header> headers = {{"Host", f.host},
                                                {"Sec-Fetch-Site", "same-origin"}};
            if (k.signedIn) headers.push_back(signedIn()[0]);
            headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
            auto res = send(k.method, k.target, headers, k.body, k.firstRun);
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "Host not allowed: " + f.shown +
                                    ". Add it to SOLVIK_ALLOWED_HOSTS to use this address.");
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(cookies(res).empty());
        }
    }
    EXPECT_TRUE(probed_.empty());
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(dir_.read("config.json"));

    // The household's own names, and the listed ones, go through.
    for (const char* host :
         {"192.168.1.5:8080", "[::1]:8080", "localhost", "solvik:8080", "solvik.local",
          "nas.lan:8080", "solvik.example.com:443", "home.example.org", "pi.home.example.org"}) {
        SCOPED_TRACE(host);
        std::vector<web::Header> own = {{"Host", host}};
        EXPECT_EQ(send("GET", "/admin", own).body, "login|fresh");
        // The login page has to be asked for before the cookie is added, because with it the same
        // request would show the panel.
        own.push_back(signedIn()[0]);
        EXPECT_EQ(send("GET", "/restart", own).status, 200);
        EXPECT_EQ(send("POST", "/logout", own).status, 303);
        EXPECT_EQ(send("GET", "/", own, {}, true).status, 200);
    }
}

// Seven fields with seven control sequences give 49 saves, each refused with the label that the
// user sees for the field. %1F is the last byte below the space and %7F is DEL, the one refused
// byte above it.
TEST_F(AdminPages, ControlBytesInAnyTextFieldFailBeforeAnyProbe) {
    const struct {
        const char* field;
        const char* named;
    } fields[] = {
        {"base_url", "Home Assistant address"},
        {"api_key", "Access token"},
        {"polled_smart_energy_summation", "Energy meter sensor id"},
        {"fossil_percentage", "Fossil share sensor id"},
        {"username", "User name"},
        {"theme", "Theme"},
        {"name", "Dashboard name"},
    };
    // The running value with one control byte in the middle.
    const std::map<std::string, std::string> running = {
        {"base_url", "ha.local%3A8123"},
        {"api_key", "token"},
        {"polled_smart_energy_summation", "sensor.meter"},
        {"fossil_percentage", "sensor.fossil"},
        {"username", "admin"},
        {"theme", "default"},
        {"name", "Home"}};
    for (const auto& f : fields) {
        for (const char* control : {"%00", "%0A", "%0D%0A", "%09", "%1B", "%1F", "%7F"}) {
            SCOPED_TRACE(std::string(f.field) + " with " + control);
            std::string value = running.at(f.field);
            // The sequence goes into the encoded text, so the middle must not fall inside a %XX
            // group. For "ha.local%3A8123" it does not: 15 / 2 = 7, which is just before the last
            // letter of "local".
            value.insert(value.size() / 2, control);
            EXPECT_EQ(post(with(runningForm(), f.field, value), signedIn()).body,
                      error(std::string(f.named) +
                            " must not contain line breaks or control characters"));
        }
    }
    // The password, when one is set; a kept one is not read.
    auto newPassword = with(runningForm(), "keep_old_password", "");
    // The form contains no tick for keeping the password, so the typed one is read and checked.
    // The next check sends the same password with the box ticked, and there it is ignored.
    EXPECT_EQ(post(with(newPassword, "password", "pass%0Dword"), signedIn()).body,
              error("Password must not contain line breaks or control characters"));
    EXPECT_EQ(post(with(runningForm(), "password", "pass%0Dword"), signedIn()).body,
              error("No changes from previous config."));
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(dir_.read("config.json"));
    // Spaces, and every other byte from 0x20 up but DEL, still go.
    EXPECT_NE(post(with(runningForm(), "name", "H+%C3%B6me+%7E%20%21"), signedIn())
                  .body.find("Restart needed"),
              std::string::npos);
}

TEST_F(AdminPages, SensorIdsMustLookLikeEntityIds) {
    // Accepted ids have one dot with something on both sides, made of small letters, digits and
    // underscores. The row with %26 and %3D decodes to "sensor.a&end_time=x", which would add a
    // parameter if it were put into a query unencoded.
    const struct {
        const char* id;  // as sent, percent-encoded
        bool ok;
    } cases[] = {
        {"sensor.grid_fossil_fuel_percentage", true},
        {"sensor.meter_2", true},
        {"input_number.x", true},
        {"sensor.", false},
        {".meter", false},
        {"sensor", false},
        {"sensor.Meter", false},
        {"Sensor.meter", false},
        {"sensor.my-meter", false},
        {"sensor.a.b", false},
        {"sensor.a+b", false},
        {"sensor.a%26end_time%3Dx", false},
        {"sensor.a%3Ab", false},
        {"sensor.m%C3%A9ter", false},
        {"+sensor.meter", false},
    };
    for (const char* field : {"fossil_percentage", "polled_smart_energy_summation"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field) + " = " + c.id);
            probed_.clear();
            std::string shown = *web::percentDecode(c.id, true);
            auto res = post(with(runningForm(), field, c.id), signedIn());
            if (c.ok) {
                // An accepted id is saved, and the next save is compared with that file. Both
                // sensors are probed just when something has changed, so two accepted rows in a
                // row must not hold the same id.
                EXPECT_EQ(probed_.size(), 2u) << res.body;
            } else {
                EXPECT_EQ(res.body,
                          error("Sensor id must look like sensor.name: " + escapeHTML(shown)));
                EXPECT_TRUE(probed_.empty());
            }
        }
    }
}

TEST_F(AdminPages, ATokenWithControlCharactersFailsBeforeAnyProbe) {
    // The first token decodes to "tok", a line break and the text of a further header line, which
    // must not get into a request to Home Assistant. The others place a single control byte at the
    // end or in the middle.
    for (std::string token :
         {"tok%0D%0AX-Injected%3A+1", "tok%0A", "tok%00", "tok%09x", "tok%7F", "tok%1B"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(post(with(runningForm(), "api_key", token), signedIn()).body,
                  error("Access token must not contain line breaks or control characters"));
    }
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(dir_.read("config.json"));
    // Any other byte goes, as it did.
    EXPECT_NE(
        post(with(runningForm(), "api_key", "t%C3%B6k+en"), signedIn()).body.find("Restart needed"),
        std::string::npos);
}

// One thread is held inside its first probe while the main thread tries to save. The second save
// must not queue behind it: it gets the busy text at once, so one slow answer from Home Assistant
// cannot tie up further requests.
TEST_F(AdminPages, OneSaveAtATimeAsksHomeAssistant) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    holdProbe_ = [&] {
        // exchange lets just the first probe in here. Later probes must pass freely, and a second
        // set_value on the same promise would throw.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    web::Response slow;
    std::thread saving([&] { slow = post(with(runningForm(), "name", "Slow"), signedIn()); });
    // Waiting here makes sure that the slow save already holds the slot; otherwise the main
    // thread's save could come first and take it.
    entered.get_future().wait();

    // Meanwhile: a second save is answered at once, without asking Home
    // Assistant; the local checks still come first.
    EXPECT_EQ(post(with(runningForm(), "name", "Other"), signedIn()).body, error(kSaveBusyText));
    // A form that changes nothing is answered before the slot is asked for, so it does not get the
    // busy text.
    EXPECT_EQ(post(runningForm(), signedIn()).body, error("No changes from previous config."));
    {
        std::lock_guard lock(probedMutex_);
        // The held probe records its entity after the hold, so an entry here could come just from
        // the second save.
        EXPECT_TRUE(probed_.empty());
    }
    release.set_value();
    // The response is written by the other thread, so it may be read after the join and not
    // before.
    saving.join();
    EXPECT_NE(slow.body.find("Restart needed"), std::string::npos) << slow.body;

    // The slot is free again, after a failed save as after a good one.
    failingEntity_ = "sensor.fossil";
    // The slow save has stored the name "Slow", so "Other" is a change and gets as far as the
    // probe that fails. The same form is then sent again and succeeds, which shows that the failed
    // save gave its slot back.
    EXPECT_NE(post(with(runningForm(), "name", "Other"), signedIn()).body.find("no answer"),
              std::string::npos);
    failingEntity_.clear();
    EXPECT_NE(post(with(runningForm(), "name", "Other"), signedIn()).body.find("Restart needed"),
              std::string::npos);
}

}  // namespace
}  // namespace solvik
