// The administration through the real binary: sign-in and its cookies, the
// panel, the settings save probing a fake Home Assistant, and the restart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::HttpResponse;
using testsupport::TempDir;
using namespace std::chrono_literals;

// SHA-256 of "secret": how passwords were stored before Argon2id.
constexpr const char* kSecretHash =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
// What a new password's stored form begins with: Argon2id, 19 MiB, 2 passes.
constexpr const char* kArgon2idPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// The "admin_password_hash" cookie for `username` under the stored password
// string `stored`: HMAC-SHA-256 keyed by the stored string, in lowercase hex.
std::string cookieFor(const std::string& stored, const std::string& username) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), stored.data(), static_cast<int>(stored.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0xF];
    }
    return out;
}

// The "password_hash" member of a config.json text.
std::string storedHashOf(const std::string& config) {
    const std::string key = "\"password_hash\":\"";
    const std::size_t from = config.find(key) + key.size();
    return config.substr(from, config.find('"', from) - from);
}

constexpr const char* kToken = "tok";
constexpr const char* kRestartText =
    "In order to apply changes, please <b>restart Solvik</b>.<br>If you're running via Docker, "
    "click <a href='./restart'>here</a> to restart automatically.";

// A theme that prints what the admin pages hand it.
constexpr const char* kProbeAdmin =
    "admin|{{range .Themes}}{{.Name}}:{{.IsDir}},{{end}}"
    "|{{with .Warning}}{{.Header}}|{{.BodyHTML}}|{{.IsSuccess}}{{else}}no warning{{end}}"
    "|{{.Config.HomeAssistant.BaseURL}}|{{.Config.Administrator.Username}}";

std::string cookieHeader(const std::string& name, const std::string& value) {
    return name + "=" + value + "; path=/; SameSite=Lax; HttpOnly";
}

// A fake Home Assistant, a solvik in its own folder with the probe theme
// "dark", the repository's default theme and a plain file README beside them.
class Admin : public ::testing::Test {
  protected:
    void SetUp() override {
        startHomeAssistant();

        dir.write("templates/README", "the themes");
        dir.write("templates/dark/base.html", "{{embed}}");
        dir.write("templates/dark/admin.html", kProbeAdmin);
        dir.write("templates/dark/login.html", "login|{{if .Failed}}failed{{end}}");
        dir.write("templates/dark/restart.html", "restart|{{.Defaults.DashboardName}}");
        dir.write("templates/dark/index.html", "index");
        dir.write("templates/dark/accuracy-notice.html", "notice");
        fs::create_directory_symlink(testsupport::sourceDir() / "templates/default",
                                     dir.path() / "templates/default");
    }

    // (Re)starts the fake Home Assistant with the two sensors and `extra` options.
    void startHomeAssistant(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--port",  "0",           "--token",
                                         kToken,    "--fossil",    "sensor.fossil",
                                         "--meter", "sensor.meter"};
        args.insert(args.end(), extra.begin(), extra.end());
        ha_.reset();
        ha_ = std::make_unique<ChildProcess>(testsupport::ProcessOptions{
            testsupport::buildDir() / "fake-home-assistant", args, dir.path(), {}});
        ASSERT_TRUE(ha_->waitForStdout("\n")) << ha_->stderrText();
        std::string out = ha_->stdoutText();
        haPort = std::stoi(out.substr(out.rfind(':') + 1));
        haURL = "http://127.0.0.1:" + std::to_string(haPort);
    }

    std::string configJson(const std::string& username, const std::string& passwordHash) const {
        return R"({"home_assistant":{"base_url":")" + haURL + R"(","api_key":")" + kToken +
               R"("},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
               R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":")" +
               username + R"(","password_hash":")" + passwordHash +
               R"("},"dashboard":{"name":"Home","theme":"dark","footer_links":[],)"
               R"("header_links":[{"label":"A","destination":"/x","new_tab":true,"primary":false}]}})";
    }

    // Starts solvik on the config.json given (none: first run) and forgets the
    // requests of its start-up refresh.
    void start(std::optional<std::string> config,
               std::map<std::string, std::optional<std::string>> env = {}) {
        if (config) dir.write("config.json", *config);
        port = testsupport::freePort();
        env["PORT"] = std::to_string(port);
        server = std::make_unique<ChildProcess>(
            testsupport::ProcessOptions{testsupport::buildDir() / "solvik", {}, dir.path(), env});
        ASSERT_TRUE(testsupport::waitForPort(port)) << server->stdoutText() << server->stderrText();
        haRequest("DELETE", "/requests");
    }

    std::string haRequest(const std::string& method, const std::string& target) {
        auto r = testsupport::fetch(haPort, {method, target, {}, {}});
        EXPECT_TRUE(r && r->status == 200) << target;
        return r ? r->body : "";
    }
    // The history requests that Home Assistant has seen since start(), in order.
    std::vector<std::string> haTargets() {
        std::vector<std::string> out;
        std::string log = haRequest("GET", "/requests");
        for (std::size_t pos = 0; (pos = log.find("\"target\":\"", pos)) != std::string::npos;) {
            pos += 10;
            std::string target = log.substr(pos, log.find('"', pos) - pos);
            for (std::size_t amp; (amp = target.find("\\u0026")) != std::string::npos;) {
                target.replace(amp, 6, "&");
            }
            if (target.starts_with("/api/history/")) out.push_back(target);
        }
        return out;
    }

    HttpResponse send(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {}) {
        if (!body.empty())
            headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        auto r = testsupport::fetch(port, {method, target, std::move(headers), std::move(body)});
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        return r.value_or(HttpResponse{});
    }
    HttpResponse post(std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        return send("POST", "/admin", std::move(headers), std::move(body));
    }
    std::vector<std::pair<std::string, std::string>> signedIn() const {
        return {{"Cookie",
                 "admin_username=admin; admin_password_hash=" + cookieFor(kSecretHash, "admin")}};
    }

    // Every settings field, with the running values and the password kept.
    std::string runningForm(const std::string& baseURL = "") const {
        return "base_url=" + (baseURL.empty() ? haURL : baseURL) +
               "&api_key=tok&polled_smart_energy_summation=sensor.meter"
               "&fossil_percentage=sensor.fossil&username=admin&theme=dark&name=Home"
               "&keep_old_password=on";
    }

    std::string panel(const std::string& warning) const {
        return "admin|README:false,dark:true,default:true,|" + warning + "|" + haURL + "|admin";
    }
    std::string error(const std::string& text) const {
        return panel("An error occurred!|" + text + "|false");
    }

    TempDir dir;
    std::unique_ptr<ChildProcess> ha_;
    int haPort = 0;
    std::string haURL;
    int port = 0;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(Admin, WithoutPasswordEveryPostIsASave) {
    start(configJson("admin", ""));
    EXPECT_EQ(send("GET", "/admin").body, panel("no warning"));
    auto res = post("username=admin&password=secret");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, error("Required field is missing: base_url"));
    EXPECT_TRUE(res.headerValues("Set-Cookie").empty());
}

TEST_F(Admin, SignInSetsTwoCookiesAndAWrongOneNone) {
    start(configJson("admin", kSecretHash));
    auto res = post("username=admin&password=secret");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headerValues("Set-Cookie"),
              (std::vector<std::string>{
                  cookieHeader("admin_username", "admin"),
                  cookieHeader("admin_password_hash", cookieFor(kSecretHash, "admin"))}));
    EXPECT_EQ(res.body, panel("no warning"));
    EXPECT_EQ(res.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");

    for (const char* wrong : {"username=admin&password=Secret", "username=Admin&password=secret",
                              "password=secret", ""}) {
        SCOPED_TRACE(wrong);
        auto failed = send("POST", "/admin", {}, wrong);
        EXPECT_EQ(failed.body, "login|failed");
        EXPECT_TRUE(failed.headerValues("Set-Cookie").empty());
        EXPECT_EQ(failed.header("X-Frame-Options"), "SAMEORIGIN");
    }

    EXPECT_EQ(send("GET", "/admin").body, "login|");
    EXPECT_EQ(send("GET", "/admin", signedIn()).body, panel("no warning"));
    EXPECT_EQ(send("PUT", "/admin", signedIn()).body, panel("no warning"));
    EXPECT_EQ(send("GET", "/admin",
                   {{"Cookie", "admin_username=Admin; admin_password_hash=" +
                                   cookieFor(kSecretHash, "admin")}})
                  .body,
              "login|");
    // The cookie of before, the stored value itself, opens nothing.
    EXPECT_EQ(
        send("GET", "/admin",
             {{"Cookie", std::string("admin_username=admin; admin_password_hash=") + kSecretHash}})
            .body,
        "login|");
    std::string upper = cookieFor(kSecretHash, "admin");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(
        send("GET", "/admin", {{"Cookie", "admin_username=admin; admin_password_hash=" + upper}})
            .body,
        "login|");
}

// A sign-in POST from the loopback address `from` (another client of the
// same machine), the whole answer as text; "" when none came.
std::string signInFrom(const char* from, int port, const std::string& form) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        const std::string bytes =
            "POST /admin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
                answer.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// Guessing from one address: five failures, then that address waits, logged
// once; nothing else waits, no other address does.
TEST_F(Admin, FailedSignInsInARowMakeThatAddressWait) {
    start(configJson("admin", kSecretHash));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post("username=admin&password=guess" + std::to_string(i)).body, "login|failed");
    }
    for (const char* form : {"username=admin&password=guess5", "username=admin&password=secret"}) {
        SCOPED_TRACE(form);
        auto res = post(form);
        EXPECT_EQ(res.status, 429);
        EXPECT_EQ(res.header("Retry-After"), "1");
        EXPECT_EQ(res.body, "Too many failed sign-ins. Try again in 1 s.");
        EXPECT_TRUE(res.headerValues("Set-Cookie").empty());
    }
    EXPECT_EQ(send("GET", "/admin").body, "login|");
    EXPECT_EQ(send("GET", "/admin", signedIn()).body, panel("no warning"));
    EXPECT_EQ(send("GET", "/").body, "index");
    // Another client of the machine signs in meanwhile.
    const std::string other = signInFrom("127.0.0.2", port, "username=admin&password=secret");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other;
    EXPECT_NE(other.find("Set-Cookie: admin_password_hash=" + cookieFor(kSecretHash, "admin")),
              std::string::npos);

    const std::string log = server->stdoutText();
    const std::string line = "admin: 5 failed sign-ins from 127.0.0.1, locked for 1 s\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << log;
}

TEST_F(Admin, SignInThroughTheQueryString) {
    start(configJson("admin", kSecretHash));
    auto res = send("POST", "/admin?username=admin&password=secret");
    EXPECT_EQ(res.headerValues("Set-Cookie").size(), 2u);
    EXPECT_EQ(res.body, panel("no warning"));
    // The query's value wins over the body's.
    EXPECT_EQ(send("POST", "/admin?password=secret", {}, "username=admin&password=nope")
                  .headerValues("Set-Cookie")
                  .size(),
              2u);
}

TEST_F(Admin, EmptyUsernameIsPassedByAMissingCookie) {
    start(configJson("", kSecretHash));
    EXPECT_EQ(
        send("GET", "/admin", {{"Cookie", "admin_password_hash=" + cookieFor(kSecretHash, "")}})
            .body,
        "admin|README:false,dark:true,default:true,|no warning|" + haURL + "|");
    EXPECT_EQ(post("password=secret").headerValues("Set-Cookie"),
              (std::vector<std::string>{
                  cookieHeader("admin_username", ""),
                  cookieHeader("admin_password_hash", cookieFor(kSecretHash, ""))}));
}

TEST_F(Admin, UserNamesThatCannotComeBackInACookie) {
    start(configJson("a;b\\r\\nX-Injected: 1", kSecretHash));
    // CR LF in the name: that cookie is left out, nothing is injected, the panel shows.
    auto res = post("username=a%3Bb%0D%0AX-Injected%3A+1&password=secret");
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.header("X-Injected"));
    const std::string cookie = cookieFor(kSecretHash, "a;b\r\nX-Injected: 1");
    EXPECT_EQ(res.headerValues("Set-Cookie"),
              std::vector<std::string>{cookieHeader("admin_password_hash", cookie)});
    EXPECT_TRUE(res.body.starts_with("admin|"));
    EXPECT_EQ(send("GET", "/admin", {{"Cookie", "admin_password_hash=" + cookie}}).body, "login|");
}

TEST_F(Admin, UserNameWithASemicolonSignsInOnce) {
    start(configJson("a;b", kSecretHash));
    auto res = post("username=a%3Bb&password=secret");
    EXPECT_EQ(res.headerValues("Set-Cookie").at(0), cookieHeader("admin_username", "a;b"));
    EXPECT_TRUE(res.body.starts_with("admin|"));
    // What a browser sends back holds "a" only.
    EXPECT_EQ(
        send("GET", "/admin",
             {{"Cookie", "admin_username=a; admin_password_hash=" + cookieFor(kSecretHash, "a;b")}})
            .body,
        "login|");
}

TEST_F(Admin, LocalChecksComeBeforeHomeAssistant) {
    start(configJson("admin", kSecretHash));
    std::string otherTheme = runningForm();
    otherTheme.replace(otherTheme.find("theme=dark"), 10, "theme=README");
    std::string lineBreakInName = runningForm();
    lineBreakInName.replace(lineBreakInName.find("username=admin"), 14, "username=ad%0Amin");
    const struct {
        const char* name;
        std::string form;
        std::string want;
    } cases[] = {
        {"only the first missing field", "base_url=x&api_key=k&username=u",
         "Required field is missing: polled_smart_energy_summation"},
        {"the running settings", runningForm(), "No changes from previous config."},
        {"a trailing slash", runningForm(haURL + "/"), "No changes from previous config."},
        {"without http://", runningForm(haURL.substr(7)), "No changes from previous config."},
        {"the first theme counts", runningForm() + "&theme=..", "No changes from previous config."},
        {"a path", runningForm(haURL + "/api"), "HomeAssistant base URL is badly formatted"},
        {"a file for a theme", otherTheme, "Theme not found: README"},
        // A NUL would cut the address: the request would go to 127.0.0.1:1.
        {"a NUL in the address", runningForm("http://127.0.0.1:1%00@evil.test"),
         "Home Assistant address must not contain line breaks or control characters"},
        {"a user name with a line break", lineBreakInName,
         "User name must not contain line breaks or control characters"},
        {"a sensor id that would add a parameter",
         "base_url=" + haURL +
             "&api_key=tok&polled_smart_energy_summation=sensor.meter&fossil_percentage=sensor."
             "fossil%26end_time%3Dx&username=admin&theme=dark&name=Home&keep_old_password=on",
         "Sensor id must look like sensor.name: sensor.fossil&amp;end_time=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.form, signedIn()).body, error(c.want));
    }
    EXPECT_TRUE(haTargets().empty());
    EXPECT_EQ(dir.read("config.json"), configJson("admin", kSecretHash));
}

TEST_F(Admin, SaveProbesBothSensorsThenWrites) {
    start(configJson("admin", kSecretHash));
    // A file left readable by all (written by hand, or by an older version).
    ASSERT_EQ(chmod((dir.path() / "config.json").c_str(), 0644), 0);
    std::string form = runningForm();
    form.replace(form.find("name=Home"), 9, "name=+++");  // spaces only
    form.replace(form.find("&keep_old_password=on"), 21, "&password=new+pw");
    auto res = post(form, signedIn());
    EXPECT_EQ(res.body, panel(std::string("Restart needed|") + kRestartText + "|true"));

    auto targets = haTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_TRUE(targets[0].starts_with("/api/history/period/")) << targets[0];
    EXPECT_NE(targets[0].find("filter_entity_id=sensor.fossil&end_time="), std::string::npos)
        << targets[0];
    EXPECT_NE(targets[1].find("filter_entity_id=sensor.meter&end_time="), std::string::npos)
        << targets[1];
    // Over the last five minutes (the clock is read twice).
    auto seconds = [](const std::string& target, std::size_t from) {
        std::size_t t = target.find('T', from) + 1;
        return std::stoi(target.substr(t, 2)) * 3600 + std::stoi(target.substr(t + 5, 2)) * 60 +
               std::stoi(target.substr(t + 10, 2));
    };
    int window = (seconds(targets[0], targets[0].find("end_time=")) -
                  seconds(targets[0], std::string("/api/history/period/").size()) + 86400) %
                 86400;
    EXPECT_TRUE(window == 300 || window == 301) << targets[0];

    // "new pw" as Argon2id, the name of spaces, the links as they were.
    const std::string written = dir.read("config.json").value_or("");
    const std::string stored = storedHashOf(written);
    EXPECT_TRUE(stored.starts_with(kArgon2idPrefix)) << stored;
    std::string want = configJson("admin", stored);
    want.replace(want.find("\"name\":\"Home\""), 13, "\"name\":\"   \"");
    EXPECT_EQ(written, want);
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The saved settings are the ones compared with: the same form again
    // changes nothing, and Home Assistant is not asked.
    haRequest("DELETE", "/requests");
    EXPECT_EQ(post(form, signedIn()).body, error("No changes from previous config."));
    EXPECT_TRUE(haTargets().empty());
}

// The stored form of a password is what the save wrote, Argon2id, or the
// SHA-256 of before: both sign in after a restart, each with its own cookie.
TEST_F(Admin, APasswordSavedAsArgon2idSignsInAfterTheRestart) {
    start(configJson("admin", kSecretHash));
    std::string form = runningForm();
    form.replace(form.find("&keep_old_password=on"), 21, "&password=n%C3%A9w+pw");
    ASSERT_NE(post(form, signedIn()).body.find("Restart needed"), std::string::npos);
    const std::string stored = storedHashOf(dir.read("config.json").value_or(""));
    ASSERT_TRUE(stored.starts_with(kArgon2idPrefix)) << stored;

    server.reset();
    start(std::nullopt);  // on the config.json just written
    for (const char* wrong : {"username=admin&password=secret", "username=admin&password=new+pw",
                              "username=Admin&password=n%C3%A9w+pw"}) {
        SCOPED_TRACE(wrong);
        auto failed = post(wrong);
        EXPECT_EQ(failed.body, "login|failed");
        EXPECT_TRUE(failed.headerValues("Set-Cookie").empty());
    }
    auto res = post("username=admin&password=n%C3%A9w+pw");
    EXPECT_EQ(res.headerValues("Set-Cookie"),
              (std::vector<std::string>{
                  cookieHeader("admin_username", "admin"),
                  cookieHeader("admin_password_hash", cookieFor(stored, "admin"))}));
    EXPECT_EQ(res.body, panel("no warning"));
    EXPECT_EQ(send("GET", "/admin",
                   {{"Cookie",
                     "admin_username=admin; admin_password_hash=" + cookieFor(stored, "admin")}})
                  .body,
              panel("no warning"));
    // The old password's cookie, and the stored string itself, open nothing now.
    for (const std::string& other : {cookieFor(kSecretHash, "admin"), stored}) {
        EXPECT_EQ(send("GET", "/admin",
                       {{"Cookie", "admin_username=admin; admin_password_hash=" + other}})
                      .body,
                  "login|");
    }
}

TEST_F(Admin, FailingFossilProbeStopsTheSave) {
    start(configJson("admin", kSecretHash));
    haRequest("POST", "/control?fault=status:400:Bad%20%3CRequest%3E@sensor.fossil2");
    std::string form = runningForm();
    form.replace(form.find("fossil_percentage=sensor.fossil"), 31,
                 "fossil_percentage=sensor.fossil2");
    auto res = post(form, signedIn());
    EXPECT_EQ(res.body, error("got a non-200 status code. Check the correctness of sensors IDs "
                              "-400 Bad &lt;Request&gt;"));
    auto targets = haTargets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_NE(targets[0].find("filter_entity_id=sensor.fossil2&"), std::string::npos);
    EXPECT_EQ(dir.read("config.json"), configJson("admin", kSecretHash));
}

TEST_F(Admin, FirstRunSaveKeepsTheDefaultLinks) {
    start(std::nullopt);
    auto home = send("GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.headerValues("Set-Cookie"),
              (std::vector<std::string>{cookieHeader("admin_username", ""),
                                        cookieHeader("admin_password_hash", cookieFor("", ""))}));
    EXPECT_EQ(home.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(home.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_NE(home.body.find("name=\"base_url\""), std::string::npos);

    // No password given and not kept: the empty one.
    auto res = post("base_url=" + haURL +
                    "&api_key=tok&polled_smart_energy_summation=sensor.meter"
                    "&fossil_percentage=sensor.fossil&username=admin&theme=dark&name=Home");
    EXPECT_NE(res.body.find("Restart needed"), std::string::npos) << res.body;
    auto written = dir.read("config.json");
    ASSERT_TRUE(written);
    // The empty password, as Argon2id.
    const std::string stored = storedHashOf(*written);
    EXPECT_TRUE(stored.starts_with(kArgon2idPrefix)) << stored;
    EXPECT_EQ(*written,
              R"({"home_assistant":{"base_url":")" + haURL +
                  R"(","api_key":"tok"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
                  R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
                  R"("password_hash":")" +
                  stored +
                  R"("},"dashboard":{"name":"Home","theme":"dark","footer_links":null,)"
                  R"("header_links":[{"label":"Admin","destination":"/admin","new_tab":false,)"
                  R"("primary":false},{"label":"Docs","destination":"/assets/docs.html",)"
                  R"("new_tab":true,"primary":true}]}})");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Admin, AnUnknownSensorIdFailsTheSave) {
    start(configJson("admin", kSecretHash));
    const struct {
        const char* name;
        std::string from, to;
        std::size_t requests;
    } cases[] = {
        {"fossil share", "fossil_percentage=sensor.fossil", "fossil_percentage=sensor.typo", 1},
        {"meter", "polled_smart_energy_summation=sensor.meter",
         "polled_smart_energy_summation=sensor.typo", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        haRequest("DELETE", "/requests");
        std::string form = runningForm();
        form.replace(form.find(c.from), c.from.size(), c.to);
        EXPECT_EQ(post(form, signedIn()).body,
                  error("Home Assistant returned no history for sensor.typo"));
        EXPECT_EQ(haTargets().size(), c.requests);
        EXPECT_EQ(dir.read("config.json"), configJson("admin", kSecretHash));
    }
}

// The requests that Home Assistant has seen since start(), history and
// states alike: "history <entity>" or "state <entity>".
std::vector<std::string> askedFor(const std::string& log) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; (pos = log.find("\"target\":\"", pos)) != std::string::npos;) {
        pos += 10;
        const std::string target = log.substr(pos, log.find('"', pos) - pos);
        if (auto id = target.find("filter_entity_id="); id != std::string::npos) {
            id += 17;
            out.push_back("history " + target.substr(id, target.find("\\u0026", id) - id));
        } else if (target.starts_with("/api/states/")) {
            out.push_back("state " + target.substr(12));
        }
    }
    return out;
}

// Swapped sensors, a power sensor for the meter or a meter in Wh fail the
// save with what to do; nothing is written, and the meter is not asked for
// once the fossil share failed.
TEST_F(Admin, ASensorInTheWrongUnitFailsTheSave) {
    start(configJson("admin", kSecretHash));
    const struct {
        const char* name;
        std::string fossil, meter;
        std::string error;  // empty: saved
        std::vector<std::string> asked;
    } cases[] = {
        {"the two swapped",
         "sensor.meter",
         "sensor.fossil",
         "sensor.meter reports kWh, not %: is it the energy meter?",
         {"history sensor.meter", "state sensor.meter"}},
        {"a power sensor for the meter",
         "sensor.fossil",
         "sensor.house_power",
         "sensor.house_power reports W, not kWh: pick the energy meter, not a power sensor",
         {"history sensor.fossil", "state sensor.fossil", "history sensor.house_power",
          "state sensor.house_power"}},
        {"a meter in Wh",
         "sensor.fossil",
         "sensor.house_energy_wh",
         "sensor.house_energy_wh reports Wh, not kWh: add a kWh sensor for this meter in Home "
         "Assistant, or set its unit to kWh in its entity settings",
         {"history sensor.fossil", "state sensor.fossil", "history sensor.house_energy_wh",
          "state sensor.house_energy_wh"}},
        {"both right",
         "sensor.fossil",
         "sensor.meter",
         "",
         {"history sensor.fossil", "state sensor.fossil", "history sensor.meter",
          "state sensor.meter"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        haRequest("DELETE", "/requests");
        const std::string form = "base_url=" + haURL +
                                 "&api_key=tok&polled_smart_energy_summation=" + c.meter +
                                 "&fossil_percentage=" + c.fossil +
                                 "&username=admin&theme=dark&name=Other&keep_old_password=on";
        const auto res = post(form, signedIn());
        EXPECT_EQ(askedFor(haRequest("GET", "/requests")), c.asked);
        if (c.error.empty()) {
            EXPECT_NE(res.body.find("Restart needed|"), std::string::npos) << res.body;
        } else {
            EXPECT_EQ(res.body, error(c.error));
            EXPECT_EQ(dir.read("config.json"), configJson("admin", kSecretHash));
        }
    }
}

// After a save the panel shows what config.json holds until the restart,
// compares with it, and says that it waits for a restart; "Keep the current
// password" keeps the saved password, and the links of the file stay.
TEST_F(Admin, SavedSettingsAreShownAndComparedWithUntilTheRestart) {
    dir.write(
        "templates/dark/admin.html",
        "{{.RestartPending}}|{{with .Saved}}{{.Dashboard.Name}},{{.Sensors.FossilPercentage}},"
        "{{.Administrator.PasswordSet}}{{else}}none{{end}}|{{.Config.Dashboard.Name}}"
        "|{{with .Warning}}{{.Header}}: {{.Body}}{{end}}");
    start(configJson("admin", kSecretHash));
    auto panel = [&] { return send("GET", "/admin", signedIn()).body; };
    auto save = [&](const std::string& name, const std::string& password = "") {
        std::string form = runningForm();
        form.replace(form.find("name=Home"), 9, "name=" + name);
        if (!password.empty()) {
            form.replace(form.find("&keep_old_password=on"), 21, "&password=" + password);
        }
        return post(form, signedIn()).body;
    };
    EXPECT_EQ(panel(), "false|none|Home|");

    EXPECT_TRUE(save("Other").starts_with("true|Other,sensor.fossil,true|Home|Restart needed: "));
    EXPECT_EQ(panel(), "true|Other,sensor.fossil,true|Home|");
    EXPECT_EQ(save("Other"),
              "true|Other,sensor.fossil,true|Home|An error occurred!: No changes "
              "from previous config.");

    // A new password, then another change with the password kept: the new one stays.
    EXPECT_TRUE(save("Other", "n3w").starts_with("true|Other,sensor.fossil,true|Home|Restart"));
    const std::string newHash = storedHashOf(dir.read("config.json").value_or(""));
    EXPECT_TRUE(newHash.starts_with(kArgon2idPrefix)) << newHash;
    EXPECT_TRUE(save("Third").starts_with("true|Third,"));
    EXPECT_EQ(storedHashOf(dir.read("config.json").value_or("")), newHash);

    // Back to the running settings: nothing waits any more.
    dir.write("config.json", configJson("admin", kSecretHash));
    EXPECT_EQ(panel(), "false|none|Home|");

    // Links changed by hand in the file are kept by the next save.
    std::string edited = configJson("admin", kSecretHash);
    edited.replace(edited.find("\"label\":\"A\""), 11, "\"label\":\"B\"");
    dir.write("config.json", edited);
    EXPECT_EQ(panel(), "true|Home,sensor.fossil,true|Home|");
    EXPECT_TRUE(save("Fourth").starts_with("true|Fourth,"));
    EXPECT_NE(dir.read("config.json").value_or("").find("\"label\":\"B\""), std::string::npos);

    // A file that cannot be read as settings: the running ones are shown.
    dir.write("config.json", "{");
    EXPECT_EQ(panel(), "false|none|Home|");
}

TEST_F(Admin, AFailedSignInKeepsTheUserNameTyped) {
    dir.write("templates/dark/login.html", "login|{{if .Failed}}failed|{{.Username}}{{end}}");
    start(configJson("admin", kSecretHash));
    EXPECT_EQ(post("username=Adm%3Cin%3E&password=secret").body, "login|failed|Adm&lt;in&gt;");
    EXPECT_EQ(post("username=admin&password=wrong").body, "login|failed|admin");
    EXPECT_EQ(send("GET", "/admin").body, "login|");
}

TEST_F(Admin, AFailedSaveKeepsWhatWasTyped) {
    // A theme whose panel prints the Form entry whole.
    dir.write("templates/form/base.html", "{{embed}}");
    dir.write("templates/form/admin.html",
              "{{with .Form}}{{range $section, $fields := .}}{{$section}}:"
              "{{range $k, $v := $fields}}{{$k}}={{$v}};{{end}} {{end}}{{else}}no form{{end}}");
    std::string config = configJson("admin", "");
    config.replace(config.find("\"theme\":\"dark\""), 14, "\"theme\":\"form\"");
    start(config);
    const std::string typed =
        "base_url=127.0.0.1%3A1%2F&api_key=long+token&polled_smart_energy_summation=sensor.meter"
        "&fossil_percentage=sensor.typo&username=admin&theme=form&name=Home&password=hunter2";
    auto res = post(typed);
    EXPECT_EQ(res.body,
              "Administrator:KeepOldPassword=false;Username=admin; Dashboard:Name=Home;Theme=form; "
              "HomeAssistant:ApiKey=long token;BaseURL=127.0.0.1:1/; "
              "Sensors:FossilPercentage=sensor.typo;PolledSmartEnergySummation=sensor.meter; ");
    EXPECT_EQ(res.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(send("GET", "/admin").body, "no form");
}

// A first run: a save that fails (a wrong token) with a new password, then
// the token fixed. The box "Keep the current password" comes back as it was
// sent, so the second save cannot keep the empty one unasked; and a save that
// leaves the panel without a password says so.
TEST_F(Admin, AFirstRunPasswordIsNotDroppedSilently) {
    start(std::nullopt);
    const std::string fields =
        "&polled_smart_energy_summation=sensor.meter"
        "&fossil_percentage=sensor.fossil&username=admin&theme=default"
        "&name=Home&base_url=" +
        haURL;
    const std::string unticked =
        "id=\"keep_old_password\" name=\"keep_old_password\" "
        "type=\"checkbox\" value=\"on\" aria-describedby";
    const std::string ticked =
        "id=\"keep_old_password\" name=\"keep_old_password\" "
        "type=\"checkbox\" value=\"on\" checked aria-describedby";
    EXPECT_NE(send("GET", "/").body.find(ticked), std::string::npos);

    auto failed = post("api_key=wrong&password=s3cret" + fields);
    EXPECT_NE(failed.body.find("401 Unauthorized"), std::string::npos) << failed.body;
    EXPECT_NE(failed.body.find(unticked), std::string::npos) << failed.body;
    EXPECT_EQ(failed.body.find("s3cret"), std::string::npos);
    auto kept = post("api_key=wrong&keep_old_password=on" + fields);
    EXPECT_NE(kept.body.find(ticked), std::string::npos) << kept.body;
    EXPECT_FALSE(dir.read("config.json"));

    const std::string warning =
        "Saved without a password: anyone on your network can change these settings.";
    auto withPassword = post("api_key=tok&password=s3cret" + fields);
    EXPECT_NE(withPassword.body.find("Restart needed"), std::string::npos) << withPassword.body;
    EXPECT_EQ(withPassword.body.find(warning), std::string::npos);
    EXPECT_TRUE(storedHashOf(dir.read("config.json").value_or("")).starts_with(kArgon2idPrefix));

    // "Keep the current password" keeps the password saved a moment ago.
    EXPECT_NE(post("api_key=tok&keep_old_password=on" + fields).body.find("No changes"),
              std::string::npos);

    for (const char* none : {"api_key=tok&keep_old_password=on", "api_key=tok"}) {
        SCOPED_TRACE(none);
        fs::remove(dir.path() / "config.json");  // from the first run's settings again
        auto res = post(none + fields);
        EXPECT_NE(res.body.find("Restart needed"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find(warning), std::string::npos) << res.body;
    }
}

TEST_F(Admin, LogoutExpiresBothCookies) {
    start(configJson("admin", kSecretHash));
    auto res = send("POST", "/logout", signedIn());
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header("Location"), "./");
    EXPECT_EQ(res.headerValues("Set-Cookie"),
              (std::vector<std::string>{cookieHeader("admin_username", "") + "; Max-Age=0",
                                        cookieHeader("admin_password_hash", "") + "; Max-Age=0"}));
    EXPECT_EQ(res.body, "");
    auto get = send("GET", "/logout");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Allow"), "POST");
}

// One request as a browser on http://127.0.0.1:<port> (or on http://<host>)
// sends it: Host with the port, then the marks of `headers`.
HttpResponse browserRequest(int port, const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body, std::string host = {}) {
    testsupport::Connection c(port);
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    if (!body.empty()) {
        bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    bytes += "Connection: close\r\n\r\n" + body;
    EXPECT_TRUE(c.send(bytes));
    auto r = c.read(method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpResponse{});
}

// The marks that browsers put on a request, and whether a state change that
// carries them is refused. `{port}` stands for solvik's own port.
struct Marks {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
};
std::vector<Marks> browserMarks(int port) {
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string otherPort = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
    return {
        {"no marks (curl, scripts)", {}, false},
        {"Sec-Fetch-Site: same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
        {"Sec-Fetch-Site: none", {{"Sec-Fetch-Site", "none"}}, false},
        {"Sec-Fetch-Site: same-site", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"Sec-Fetch-Site: cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"Origin: own host and port", {{"Origin", "http://" + own}}, false},
        {"Origin: https, own host and port", {{"Origin", "https://" + own}}, false},
        {"Origin: another port", {{"Origin", "http://" + otherPort}}, true},
        {"Origin: another host", {{"Origin", "http://localhost:" + std::to_string(port)}}, true},
        {"Origin: null", {{"Origin", "null"}}, true},
        {"same-origin beats a foreign Origin",
         {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + otherPort}},
         false},
        {"cross-site beats the own Origin",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://" + own}},
         true},
    };
}

// Every state change (sign-in, save, sign-out, restart by GET and HEAD) with
// every kind of browser mark, signed in and on a first run: a refused one is
// 403 and writes, asks and restarts nothing; the others do what they always did.
TEST_F(Admin, CrossOriginStateChangesAreRefused) {
    struct Kind {
        const char* name;
        std::string method, target;
        bool signedIn;  // sends the cookies of the signed-in administrator
        std::string body;
        int allowedStatus;
        const char* allowedText;  // in the allowed answer's body, if any
    };
    std::string save = runningForm();
    save.replace(save.find("name=Home"), 9, "name=Other");
    std::string firstSave = save;
    firstSave.replace(firstSave.find("&keep_old_password=on"), 21, "&password=pw");
    int saves = 0;

    for (bool firstRun : {false, true}) {
        SCOPED_TRACE(firstRun ? "first run" : "signed in");
        server.reset();
        fs::remove(dir.path() / "config.json");
        if (firstRun) {
            start(std::nullopt);
        } else {
            start(configJson("admin", kSecretHash));
        }
        std::vector<Kind> kinds = {
            {"save", "POST", "/admin", !firstRun, firstRun ? firstSave : save, 200,
             "Restart needed"},
            {"sign-out", "POST", "/logout", !firstRun, "", 303, nullptr},
            // An allowed restart ends the process: it comes last, below.
            {"restart", "GET", "/restart", !firstRun, "", 0, nullptr},
            {"restart by HEAD", "HEAD", "/restart", !firstRun, "", 0, nullptr},
        };
        if (!firstRun) {
            kinds.push_back({"sign-in", "POST", "/admin", false, "username=admin&password=secret",
                             200, "admin|"});
        }
        for (const Kind& k : kinds) {
            for (const Marks& m : browserMarks(port)) {
                if (k.allowedStatus == 0 && !m.refused) continue;
                SCOPED_TRACE(std::string(k.name) + " with " + m.name);
                auto headers = m.headers;
                if (k.signedIn) headers.push_back(signedIn()[0]);
                const auto before = dir.read("config.json");
                haRequest("DELETE", "/requests");
                // Each save a change from the one before it.
                std::string body = k.body;
                if (const auto at = body.find("name=Other"); at != std::string::npos) {
                    body.insert(at + 10, std::to_string(++saves));
                }
                auto res = browserRequest(port, k.method, k.target, headers, body);
                if (m.refused) {
                    EXPECT_EQ(res.status, 403);
                    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
                    if (k.method != "HEAD") {
                        EXPECT_EQ(res.body, "Cross-origin request refused");
                    }
                    EXPECT_TRUE(res.headerValues("Set-Cookie").empty());
                    EXPECT_TRUE(haTargets().empty());
                    EXPECT_EQ(dir.read("config.json"), before);
                } else {
                    EXPECT_EQ(res.status, k.allowedStatus);
                    if (k.allowedText) {
                        EXPECT_NE(res.body.find(k.allowedText), std::string::npos) << res.body;
                    }
                }
            }
        }
        // Reading changes nothing: a link from anywhere may show these pages.
        for (const char* target : {"/", "/admin"}) {
            EXPECT_EQ(
                browserRequest(port, "GET", target, {{"Sec-Fetch-Site", "cross-site"}}, "").status,
                200)
                << target;
        }
        EXPECT_FALSE(server->waitExit(1500ms)) << "a refused restart ended the process";

        // The theme's own restart link still restarts.
        auto headers = browserMarks(port)[firstRun ? 1 : 5].headers;
        if (!firstRun) headers.push_back(signedIn()[0]);
        EXPECT_EQ(browserRequest(port, "GET", "/restart", headers, "").status, 200);
        EXPECT_EQ(server->waitExit(10s), 1);
    }
}

// A page whose own name the attacker's DNS points at this machine (DNS
// rebinding) is same-origin by every browser mark: only its Host tells.
TEST_F(Admin, SettingsPagesRefuseANameTheHouseholdCannotHaveMeant) {
    const std::string refused =
        "Host not allowed: rebind.test:PORT. Add it to SOLVIK_ALLOWED_HOSTS to use this address.";
    for (bool firstRun : {false, true}) {
        SCOPED_TRACE(firstRun ? "first run" : "no password");
        server.reset();
        fs::remove(dir.path() / "config.json");
        if (firstRun) {
            start(std::nullopt,
                  {{"SOLVIK_ALLOWED_HOSTS", "solvik.example.com, .home.example.org"}});
        } else {
            start(configJson("admin", ""),
                  {{"SOLVIK_ALLOWED_HOSTS", "solvik.example.com, .home.example.org"}});
        }
        const std::string p = std::to_string(port);
        const std::string foreign = "rebind.test:" + p;
        std::string want = refused;
        want.replace(want.find("PORT"), 4, p);
        const std::vector<std::pair<std::string, std::string>> sameOrigin = {
            {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + foreign}};
        std::string save = runningForm();
        save.replace(save.find("name=Home"), 9, "name=Taken");
        const struct {
            std::string method, target, body;
        } pages[] = {{"GET", "/admin", ""},     {"POST", "/admin", save},
                     {"OPTIONS", "/admin", ""}, {"POST", "/logout", ""},
                     {"GET", "/restart", ""},   {"GET", firstRun ? "/" : "/admin/", ""}};
        for (const auto& page : pages) {
            SCOPED_TRACE(page.method + " " + page.target);
            haRequest("DELETE", "/requests");
            auto res =
                browserRequest(port, page.method, page.target, sameOrigin, page.body, foreign);
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, want);
            EXPECT_EQ(res.body.find(kToken), std::string::npos);
            EXPECT_TRUE(res.headerValues("Set-Cookie").empty());
            EXPECT_TRUE(haTargets().empty());
        }
        EXPECT_FALSE(dir.read("config.json") &&
                     dir.read("config.json")->find("Taken") != std::string::npos);

        // The pages for everyone answer under any name.
        for (const char* target : {"/accuracy-notice", "/healthz"}) {
            EXPECT_EQ(browserRequest(port, "GET", target, {}, "", foreign).status, 200) << target;
        }
        if (!firstRun) {
            EXPECT_EQ(browserRequest(port, "GET", "/", {}, "", foreign).body, "index");
        }

        // The household's names and the listed ones reach the panel.
        for (const std::string& host : std::vector<std::string>{
                 "localhost:" + p, "solvik:" + p, "solvik.local:" + p, "[::1]:" + p,
                 "solvik.example.com:" + p, "pi.home.example.org"}) {
            SCOPED_TRACE(host);
            auto res = browserRequest(port, "GET", firstRun ? "/" : "/admin", {}, "", host);
            EXPECT_EQ(res.status, 200);
            // The probe theme's panel, or the default theme's on a first run.
            EXPECT_TRUE(res.body.starts_with("admin|") ||
                        res.body.find("name=\"base_url\"") != std::string::npos);
        }
        EXPECT_TRUE(server->running());
    }
}

// Behind Home Assistant's ingress the proxy's peer address is trusted
// (SOLVIK_INGRESS_PEERS, loopback here): the admin cookies live under its
// X-Ingress-Path, and the Host it passes on (Home Assistant's own name) is
// served. From an untrusted peer, or with a malformed path, the header
// counts for nothing. X-Remote-User-* never signs anyone in.
TEST_F(Admin, IngressPathFromATrustedPeerSetsTheCookiePathAndTakesItsHost) {
    const std::string prefix = "/api/hassio_ingress/Zr0-Tk_9aB";
    struct Way {
        const char* name;
        std::string path;  // X-Ingress-Path sent, "" for none
        std::string host;  // "" for 127.0.0.1:<port>
        bool trustedPeer;
        std::string cookiePath;  // "" when the request is refused for its Host
    };
    const Way ways[] = {
        {"a trusted peer, Home Assistant's name", prefix, "ha.example.com:8123", true, prefix},
        {"a trusted peer, an address", prefix, "", true, prefix},
        {"a trusted peer, a malformed path", prefix + "; Domain=example.com", "", true, "/"},
        {"a trusted peer, a malformed path, a foreign name", prefix + ",x", "ha.example.com:8123",
         true, ""},
        {"a trusted peer, no path", "", "", true, "/"},
        {"another peer, Home Assistant's name", prefix, "ha.example.com:8123", false, ""},
        {"another peer, an address", prefix, "", false, "/"},
    };
    auto withPath = [](std::vector<std::pair<std::string, std::string>> headers,
                       const std::string& path) {
        if (!path.empty()) headers.emplace_back("X-Ingress-Path", path);
        return headers;
    };
    for (bool trusted : {true, false}) {
        std::map<std::string, std::optional<std::string>> env;
        if (trusted) env["SOLVIK_INGRESS_PEERS"] = "10.9.9.9, 127.0.0.1";
        for (bool firstRun : {false, true}) {
            server.reset();
            fs::remove(dir.path() / "config.json");
            if (firstRun) {
                start(std::nullopt, env);
            } else {
                start(configJson("admin", kSecretHash), env);
            }
            for (const Way& w : ways) {
                if (w.trustedPeer != trusted) continue;
                SCOPED_TRACE(std::string(w.name) + (firstRun ? ", first run" : ", signed in"));
                auto cookies = [&](const std::string& name, const std::string& value) {
                    return name + "=" + value + "; path=" + w.cookiePath +
                           "; SameSite=Lax; HttpOnly";
                };
                auto request = [&](const std::string& method, const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   const std::string& body) {
                    return browserRequest(port, method, target, withPath(headers, w.path), body,
                                          w.host);
                };
                const auto entry =
                    firstRun ? request("GET", "/", {}, "")
                             : request("POST", "/admin", {}, "username=admin&password=secret");
                const auto out = request(
                    "POST", "/logout",
                    firstRun ? std::vector<std::pair<std::string, std::string>>{} : signedIn(), "");
                if (w.cookiePath.empty()) {
                    EXPECT_EQ(entry.status, 403);
                    EXPECT_TRUE(entry.body.starts_with("Host not allowed: ha.example.com:8123."))
                        << entry.body;
                    EXPECT_TRUE(entry.headerValues("Set-Cookie").empty());
                    EXPECT_EQ(out.status, 403);
                    continue;
                }
                EXPECT_EQ(entry.status, 200) << entry.body;
                const std::string user = firstRun ? "" : "admin";
                const std::string stored = firstRun ? "" : kSecretHash;
                EXPECT_EQ(entry.headerValues("Set-Cookie"),
                          (std::vector<std::string>{
                              cookies("admin_username", user),
                              cookies("admin_password_hash", cookieFor(stored, user))}));
                EXPECT_EQ(out.status, 303);
                EXPECT_EQ(
                    out.headerValues("Set-Cookie"),
                    (std::vector<std::string>{cookies("admin_username", "") + "; Max-Age=0",
                                              cookies("admin_password_hash", "") + "; Max-Age=0"}));
            }
            if (!firstRun) {
                // Home Assistant's word about its user opens nothing.
                auto res = browserRequest(port, "GET", "/admin",
                                          withPath({{"X-Remote-User-Id", "1"},
                                                    {"X-Remote-User-Name", "admin"},
                                                    {"X-Remote-User-Display-Name", "admin"}},
                                                   prefix),
                                          "");
                EXPECT_EQ(res.body, "login|");
            }
        }
    }
    // An entry that is no address is named once in the log and left out.
    server.reset();
    start(configJson("admin", kSecretHash), {{"SOLVIK_INGRESS_PEERS", "homeassistant, 127.0.0.1"}});
    EXPECT_NE(server->stdoutText().find("SOLVIK_INGRESS_PEERS: \"homeassistant\" is not an IP "
                                        "address; it is left out\n"),
              std::string::npos)
        << server->stdoutText();
    EXPECT_EQ(
        browserRequest(port, "GET", "/admin", {{"X-Ingress-Path", prefix}}, "", "ha.example.com")
            .status,
        200);
}

// The lines of the fake Home Assistant's request log (--log) that carry
// `text`, each as its target.
std::vector<std::string> loggedTargetsWith(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < log.size()) {
        std::size_t end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(begin, end - begin);
        begin = end + 1;
        if (line.find(text) == std::string::npos) continue;
        const std::size_t t = line.find("\"target\":\"") + 10;
        out.push_back(line.substr(t, line.find('"', t) - t));
    }
    return out;
}

// Inside the add-on (SUPERVISOR_TOKEN set) the first run asks for no address
// and no token, the save stores the Supervisor's address as it is, and the
// probes and the refresh carry the Supervisor's token, to the Supervisor's
// address only. The token never shows in a page, a log or config.json.
TEST_F(Admin, InsideTheAddOnTheSupervisorsTokenReachesHomeAssistant) {
    const std::string secret = "sup-Secret-7f3a";
    const std::string haLog = (dir.path() / "ha.log").string();
    startHomeAssistant({"--supervisor-token", secret, "--log", haLog});
    const std::string supervisorURL = haURL + "/core";
    const std::map<std::string, std::optional<std::string>> addon = {
        {"SUPERVISOR_TOKEN", secret}, {"SOLVIK_SUPERVISOR_URL", supervisorURL}};
    // Every server of this test stops here: none wrote the token in its log.
    auto stop = [&] {
        if (server) {
            EXPECT_EQ(server->stdoutText().find(secret), std::string::npos) << server->stdoutText();
            EXPECT_EQ(server->stderrText().find(secret), std::string::npos) << server->stderrText();
        }
        server.reset();
    };

    start(std::nullopt, addon);
    const auto home = send("GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("Connected through Home Assistant"), std::string::npos);
    EXPECT_EQ(home.body.find("name=\"base_url\""), std::string::npos);
    EXPECT_EQ(home.body.find("name=\"api_key\""), std::string::npos);
    EXPECT_NE(home.body.find("name=\"fossil_percentage\""), std::string::npos);
    EXPECT_EQ(home.body.find(secret), std::string::npos);

    // Only the sensors, the name, the theme and the credentials.
    const std::string form =
        "polled_smart_energy_summation=sensor.meter&fossil_percentage=sensor.fossil"
        "&username=admin&theme=dark&name=Home&password=pw";
    auto saved = post(form);
    EXPECT_NE(saved.body.find("Restart needed"), std::string::npos) << saved.body;
    EXPECT_EQ(saved.body.find(secret), std::string::npos);
    const std::string written = dir.read("config.json").value_or("");
    EXPECT_TRUE(written.starts_with(R"({"home_assistant":{"base_url":")" + supervisorURL +
                                    R"(","api_key":""},)"))
        << written;
    EXPECT_EQ(written.find(secret), std::string::npos);
    const auto probes = loggedTargetsWith(dir.read("ha.log").value_or(""), "Bearer " + secret);
    ASSERT_EQ(probes.size(), 4u);
    EXPECT_TRUE(probes[0].starts_with("/core/api/history/period/")) << probes[0];
    EXPECT_NE(probes[0].find("filter_entity_id=sensor.fossil"), std::string::npos);
    EXPECT_EQ(probes[1], "/core/api/states/sensor.fossil");
    EXPECT_NE(probes[2].find("filter_entity_id=sensor.meter"), std::string::npos);
    EXPECT_EQ(probes[3], "/core/api/states/sensor.meter");

    // The search for sensors goes through the Supervisor too, with no fields.
    const auto sensors = send("POST", "/admin/sensors");
    EXPECT_EQ(sensors.status, 200) << sensors.body;
    EXPECT_NE(sensors.body.find("\"entity_id\":\"sensor.fossil\""), std::string::npos);
    EXPECT_EQ(loggedTargetsWith(dir.read("ha.log").value_or(""), "Bearer " + secret).back(),
              "/core/api/states");

    // The next start fetches the week through the Supervisor.
    stop();
    start(std::nullopt, addon);
    EXPECT_TRUE(dir.read("cache.json")) << server->stdoutText();
    EXPECT_EQ(server->stdoutText().find("Error"), std::string::npos) << server->stdoutText();

    // Outside the add-on nothing changed: the address and the token are asked for.
    stop();
    fs::remove(dir.path() / "config.json");
    start(std::nullopt);
    EXPECT_NE(send("GET", "/").body.find("name=\"base_url\""), std::string::npos);
    EXPECT_NE(post(form).body.find("Required field is missing: base_url"), std::string::npos);

    // Another address inside the add-on needs its own token, and the
    // Supervisor's never goes there.
    stop();
    start(std::nullopt, addon);
    EXPECT_NE(
        post("base_url=" + haURL + "&" + form).body.find("Required field is missing: api_key"),
        std::string::npos);

    // The refresh at start with the settings of each way.
    struct Way {
        const char* name;
        bool inAddOn;
        std::string baseURL, apiKey;
        bool fetches;
    };
    const Way ways[] = {
        {"the add-on, the Supervisor's address, no token", true, supervisorURL, "", true},
        {"the add-on, Home Assistant's own address and token", true, haURL, kToken, true},
        {"the add-on, Home Assistant's own address, no token", true, haURL, "", false},
        {"outside, the Supervisor's address, no token", false, supervisorURL, "", false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        stop();
        fs::remove(dir.path() / "cache.json");
        std::string config = configJson("admin", kSecretHash);
        config.replace(config.find(haURL), haURL.size(), w.baseURL);
        config.replace(config.find("\"api_key\":\"tok\""), 15, "\"api_key\":\"" + w.apiKey + "\"");
        start(config, w.inAddOn ? addon : std::map<std::string, std::optional<std::string>>{});
        EXPECT_EQ(dir.read("cache.json").has_value(), w.fetches) << server->stdoutText();
        if (!w.fetches) {
            EXPECT_NE(server->stdoutText().find("-401 Unauthorized"), std::string::npos)
                << server->stdoutText();
        }
    }

    // Wherever the token went, it went to the Supervisor's address only, and
    // the server never wrote it anywhere.
    const std::string log = dir.read("ha.log").value_or("");
    const auto carried = loggedTargetsWith(log, secret);
    EXPECT_GE(carried.size(), 6u);
    for (const std::string& target : carried) {
        EXPECT_TRUE(target.starts_with("/core/api/")) << target;
    }
    EXPECT_EQ(server->stdoutText().find(secret), std::string::npos);
    EXPECT_EQ(server->stderrText().find(secret), std::string::npos);

    // What a theme is handed on the first run, inside the add-on and outside.
    fs::remove(dir.path() / "templates/default");
    for (const char* view : {"base", "login", "restart", "index", "accuracy-notice"}) {
        dir.write(std::string("templates/default/") + view + ".html", "{{embed}}");
    }
    dir.write("templates/default/admin.html",
              "{{.Supervised}}|{{.Config.HomeAssistant.BaseURL}}|{{.Config.HomeAssistant.ApiKey}}");
    for (bool inAddOn : {true, false}) {
        SCOPED_TRACE(inAddOn ? "the add-on" : "outside");
        stop();
        fs::remove(dir.path() / "config.json");
        start(std::nullopt, inAddOn ? addon : std::map<std::string, std::optional<std::string>>{});
        EXPECT_EQ(send("GET", "/").body, inAddOn ? "true|" + supervisorURL + "|" : "false||");
    }

    // A theme that prints all it is handed (maps print every entry) finds
    // the token in no view of the add-on: the first run's panel, a failed
    // save's, the sign-in, the dashboard, the notice, the restart.
    for (const char* view : {"admin", "login", "restart", "index", "accuracy-notice"}) {
        dir.write(std::string("templates/default/") + view + ".html", "{{.}}");
    }
    stop();
    fs::remove(dir.path() / "config.json");
    start(std::nullopt, addon);
    std::vector<std::pair<std::string, HttpResponse>> pages;
    pages.emplace_back("the first run's panel", send("GET", "/"));
    pages.emplace_back("a failed save", post("fossil_percentage=sensor.fossil&name=Home"));
    stop();
    std::string config = configJson("admin", kSecretHash);
    config.replace(config.find(haURL), haURL.size(), supervisorURL);
    config.replace(config.find("\"api_key\":\"tok\""), 15, "\"api_key\":\"\"");
    config.replace(config.find("\"theme\":\"dark\""), 14, "\"theme\":\"default\"");
    start(config, addon);
    pages.emplace_back("the sign-in", send("GET", "/admin"));
    pages.emplace_back("a failed sign-in", post("username=admin&password=wrong"));
    pages.emplace_back("the panel", send("GET", "/admin", signedIn()));
    pages.emplace_back("the dashboard", send("GET", "/"));
    pages.emplace_back("the notice", send("GET", "/accuracy-notice"));
    pages.emplace_back("the restart", send("GET", "/restart", signedIn()));
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        EXPECT_EQ(page.status, 200) << page.body;
        EXPECT_NE(page.body.find("map["), std::string::npos) << page.body;
        EXPECT_EQ(page.body.find(secret), std::string::npos) << page.body;
    }
    EXPECT_NE(pages.front().second.body.find("Supervised:true"), std::string::npos)
        << pages.front().second.body;
    stop();
}

// The panel's search for sensors: what Home Assistant has for each setting,
// with the save's checks, refusals and error texts.
TEST_F(Admin, FindsTheSensorsOfEachSettingInHomeAssistant) {
    start(configJson("admin", kSecretHash));
    const std::string form = "base_url=" + haURL + "&api_key=tok";
    auto search = [&](const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        return send("POST", "/admin/sensors", std::move(headers), body);
    };
    auto found = search(form, signedIn());
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.header("Content-Type"), "application/json");
    EXPECT_EQ(found.header("Cache-Control"), "no-store");
    // The fossil share in %, the meters that count in an energy unit (kWh
    // first), never the power sensor.
    const std::string fossil =
        "{\"entity_id\":\"sensor.fossil\",\"name\":\"Grid fossil fuel percentage\",\"state\":\"";
    EXPECT_TRUE(found.body.starts_with("{\"fossil\":[" + fossil)) << found.body;
    const std::size_t meter = found.body.find("],\"meter\":[{\"entity_id\":\"sensor.meter\"");
    EXPECT_NE(meter, std::string::npos) << found.body;
    EXPECT_NE(found.body.find("},{\"entity_id\":\"sensor.house_energy_wh\",\"name\":\"House energy "
                              "in Wh\",\"state\":\""),
              std::string::npos)
        << found.body;
    EXPECT_TRUE(found.body.ends_with("\"unit\":\"Wh\"}]}")) << found.body;
    EXPECT_EQ(found.body.find("house_power"), std::string::npos) << found.body;

    const struct {
        const char* name;
        std::string body;
        bool signedIn;
        int status;
        std::string text;
    } refusals[] = {
        {"not signed in", form, false, 403, "Sign in to find sensors"},
        {"no address", "api_key=tok", true, 400, "Required field is missing: base_url"},
        {"no token", "base_url=" + haURL, true, 400, "Required field is missing: api_key"},
        {"an address with a path", "base_url=" + haURL + "/api&api_key=tok", true, 400,
         "HomeAssistant base URL is badly formatted"},
        {"a token with a line break", form + "%0D%0AX-Injected%3A+1", true, 400,
         "Access token must not contain line breaks or control characters"},
        {"a token that Home Assistant refuses", "base_url=" + haURL + "&api_key=wrong", true, 502,
         "got a non-200 status code. Check the correctness of sensors IDs -401 Unauthorized"},
        {"nothing answers", "base_url=http://127.0.0.1:1&api_key=tok", true, 502, ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        haRequest("DELETE", "/requests");
        auto res = search(
            r.body, r.signedIn ? signedIn() : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
        if (!r.text.empty()) {
            EXPECT_EQ(res.body, r.text);
        } else {
            EXPECT_TRUE(res.body.starts_with("Get \"http://127.0.0.1:1/api/states\": "))
                << res.body;
        }
        if (r.status != 502) {
            EXPECT_EQ(haRequest("GET", "/requests"), "");
        }
    }
    // The save's guards: another origin, a foreign name; only POST.
    EXPECT_EQ(browserRequest(port, "POST", "/admin/sensors",
                             {{"Sec-Fetch-Site", "cross-site"}, signedIn()[0]}, form)
                  .body,
              "Cross-origin request refused");
    EXPECT_EQ(
        browserRequest(port, "POST", "/admin/sensors", {signedIn()[0]}, form, "rebind.test").status,
        403);
    EXPECT_EQ(send("GET", "/admin/sensors", signedIn()).status, 405);

    // While Home Assistant hangs, a second search is told to come back.
    haRequest("POST", "/control?fault=hang");
    testsupport::Connection hanging(port);
    ASSERT_TRUE(
        hanging.send("POST /admin/sensors HTTP/1.1\r\nHost: x\r\nCookie: " + signedIn()[0].second +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(form.size()) + "\r\n\r\n" + form));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (haRequest("GET", "/requests").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    auto busy = search(form, signedIn());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Another search for sensors is in progress, try again in a minute");
    EXPECT_EQ(send("GET", "/admin", signedIn()).status, 200);
}

TEST_F(Admin, ATokenWithALineBreakIsRefusedBeforeAnyProbe) {
    start(configJson("admin", kSecretHash));
    std::string form = runningForm();
    form.replace(form.find("api_key=tok"), 11, "api_key=tok%0D%0AX-Injected%3A+1");
    EXPECT_EQ(post(form, signedIn()).body,
              error("Access token must not contain line breaks or control characters"));
    EXPECT_TRUE(haTargets().empty());
    EXPECT_EQ(dir.read("config.json"), configJson("admin", kSecretHash));
}

TEST_F(Admin, RestartNeedsAuthorization) {
    start(configJson("admin", kSecretHash));
    auto res = send("GET", "/restart");
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.header("Location"), "./");
    EXPECT_EQ(res.body, "");
    // From /restart/, "./" would be itself: one level up is the home page.
    auto slash = send("GET", "/restart/");
    EXPECT_EQ(slash.status, 307);
    EXPECT_EQ(slash.header("Location"), "../");
    EXPECT_FALSE(server->waitExit(1500ms));
    EXPECT_EQ(send("GET", "/admin").body, "login|");
}

TEST_F(Admin, RestartEndsTheProcessAboutASecondLater) {
    start(configJson("admin", kSecretHash));
    auto begin = std::chrono::steady_clock::now();
    auto res = send("GET", "/restart", signedIn());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "restart|Home");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    auto status = server->waitExit(10s);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(status, 1);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

TEST_F(Admin, SlowHomeAssistantDelaysNoOtherRequest) {
    start(configJson("admin", kSecretHash));
    haRequest("POST", "/control?fault=slow:20000");
    std::string form = runningForm();
    form.replace(form.find("name=Home"), 9, "name=Other");
    std::string body = form;
    testsupport::Connection saving(port);
    ASSERT_TRUE(saving.send("POST /admin HTTP/1.1\r\nHost: x\r\nCookie: " + signedIn()[0].second +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    // Wait until the probe is in flight.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (haTargets().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(haTargets().size(), 1u);

    // Generous bounds: this is about not waiting behind the probe, not speed.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(send("GET", "/").body, "index");
    EXPECT_EQ(send("GET", "/admin", signedIn()).body, panel("no warning"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(saving.read(false, 100ms));
}

TEST_F(Admin, AHangingHomeAssistantHoldsOneSaveAndNothingElse) {
    start(configJson("admin", kSecretHash));
    haRequest("POST", "/control?fault=hang");
    auto saveBytes = [&](const std::string& name) {
        std::string form = runningForm();
        form.replace(form.find("name=Home"), 9, "name=" + name);
        return "POST /admin HTTP/1.1\r\nHost: x\r\nCookie: " + signedIn()[0].second +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
    };
    testsupport::Connection hanging(port);
    ASSERT_TRUE(hanging.send(saveBytes("Hanging")));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (haTargets().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(haTargets().size(), 1u);

    // More saves than the worker pool has threads, all at once: each is told
    // at once to come back, and none reaches Home Assistant.
    std::vector<std::unique_ptr<testsupport::Connection>> others;
    for (int i = 0; i < 6; ++i) {
        others.push_back(std::make_unique<testsupport::Connection>(port));
        ASSERT_TRUE(others.back()->send(saveBytes("Other" + std::to_string(i))));
    }
    for (auto& c : others) {
        auto r = c->read(false, 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, error("Another save is in progress, try again in a minute"));
    }
    EXPECT_EQ(haTargets().size(), 1u);

    // The panel, a sign-in and the dashboard answer meanwhile. Generous
    // bounds: this is about not waiting behind the probe, not speed.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(send("GET", "/admin", signedIn()).body, panel("no warning"));
    EXPECT_EQ(post("username=admin&password=secret").headerValues("Set-Cookie").size(), 2u);
    EXPECT_EQ(send("GET", "/").body, "index");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(hanging.read(false, 100ms));
}

}  // namespace
