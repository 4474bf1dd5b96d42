// The page's language through the real binary: Accept-Language and ?lang=
// on every view, the Vary header, and the dashboard's kept pages, one per
// language.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cache_text.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

// Every view prints its name, one translated text and the query its links keep.
constexpr const char* kProbeView = "{{.View}} {{t \"Hello\"}} [{{.LanguageQuery}}]";

// Each test gets its own server process and directory, so a page kept by one test can't answer in
// another. The tests reach the server only through its port and through the files in dir.
class Languages : public ::testing::Test {
  protected:
    void SetUp() override {
        port = testsupport::freePort();
        // Nothing in the fixture listens on this second port. Home Assistant is thus out of reach,
        // and the dashboard depends on the cache.json written below.
        const int closed = testsupport::freePort();
        // A password is set, so that /admin shows the login view.
        dir.write(
            "config.json",
            R"({"home_assistant":{"base_url":"http://127.0.0.1:)" + std::to_string(closed) +
                R"(","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
                R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
                R"("password_hash":"x"},"dashboard":{"name":"Our home","theme":"probe",)"
                R"("footer_links":null,"header_links":null}})");
        // The base page shows the chosen language in its lang attribute, while the view inside
        // shows the translation, so a mismatch between the two is visible in the body.
        dir.write("templates/probe/base.html", "<html lang=\"{{.Language}}\">{{embed}}</html>");
        for (const char* view : {"index", "accuracy-notice", "login", "admin", "restart"}) {
            dir.write(std::string("templates/probe/") + view + ".html", kProbeView);
        }
        // Only German and Norwegian have files. English needs none, because the key "Hello" is
        // itself the English text.
        dir.write("templates/probe/i18n/de.json", R"({"Hello": "Hallo"})");
        dir.write("templates/probe/i18n/nb.json", R"({"Hello": "Hei"})");
        dir.write("cache.json", "[" + testsupport::cacheEntry("20/12", "50", "4") + "]");
        server = std::make_unique<ChildProcess>(testsupport::ProcessOptions{
            testsupport::buildDir() / "solvik", {}, dir.path(), {{"PORT", std::to_string(port)}}});
        // Requests may only start once the port accepts connections. On failure the server's
        // output is printed, as it may tell why it didn't start.
        ASSERT_TRUE(testsupport::waitForPort(port)) << server->stdoutText() << server->stderrText();
    }

    std::optional<testsupport::HttpResponse> get(const std::string& target,
                                                 const std::string& acceptLanguage) {
        testsupport::Request request{"GET", target, {}, {}};
        // An empty string means that no header is sent at all, not a header with an empty value.
        if (!acceptLanguage.empty())
            request.headers.emplace_back("Accept-Language", acceptLanguage);
        return testsupport::fetch(port, request);
    }

    // Members are destroyed in reverse order, so server goes before dir, whose path is its working
    // directory. Keep dir declared first.
    TempDir dir;
    int port = 0;
    std::unique_ptr<ChildProcess> server;
};

// A regional tag falls back to its base, so de-AT gives de, and nn-NO gives nb ahead of the
// English at 0.5. In "de;q=0, *" German is excluded and the wildcard yields English. A known
// ?lang= beats the header, in any case or escaping: DE and %64e both give de. An unknown, empty or
// malformed value is ignored, and the header decides again.
TEST_F(Languages, EveryViewIsWrittenInTheChosenLanguage) {
    const struct {
        const char* target;
        const char* acceptLanguage;
        const char* body;
        bool varies;  // Vary: Accept-Language
    } cases[] = {
        {"/", "", "<html lang=\"en\">index Hello []</html>", true},
        {"/", "de-AT,de;q=0.9,en;q=0.5", "<html lang=\"de\">index Hallo []</html>", true},
        {"/", "fr, en;q=0.5", "<html lang=\"en\">index Hello []</html>", true},
        {"/", "nn-NO, en;q=0.5", "<html lang=\"nb\">index Hei []</html>", true},
        {"/", "de;q=0, *", "<html lang=\"en\">index Hello []</html>", true},
        {"/?lang=nb", "de", "<html lang=\"nb\">index Hei [?lang=nb]</html>", false},
        {"/?kiosk&lang=DE", "nb", "<html lang=\"de\">index Hallo [?lang=de]</html>", false},
        {"/?lang=%64e", "", "<html lang=\"de\">index Hallo [?lang=de]</html>", false},
        {"/?lang=en", "de", "<html lang=\"en\">index Hello [?lang=en]</html>", false},
        {"/?lang=xx", "de", "<html lang=\"de\">index Hallo []</html>", true},
        {"/?lang=%22%3E", "nb", "<html lang=\"nb\">index Hei []</html>", true},
        {"/?lang=", "de", "<html lang=\"de\">index Hallo []</html>", true},
        {"/accuracy-notice", "de", "<html lang=\"de\">accuracy-notice Hallo []</html>", true},
        {"/accuracy-notice?lang=nb", "", "<html lang=\"nb\">accuracy-notice Hei [?lang=nb]</html>",
         false},
        {"/admin", "de", "<html lang=\"de\">login Hallo []</html>", true},
        {"/admin?lang=nb", "de", "<html lang=\"nb\">login Hei [?lang=nb]</html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " with " + c.acceptLanguage);
        auto r = get(c.target, c.acceptLanguage);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.body);
        // The header must be missing, not merely different, when the query chose the language,
        // since the answer then doesn't depend on Accept-Language.
        EXPECT_EQ(r->header("Vary"),
                  c.varies ? std::optional<std::string>("Accept-Language") : std::nullopt);
    }
}

// The dashboard keeps its rendered page per version of cache.json: each
// language must get its own, whichever thread answers and whatever it
// answered before.
TEST_F(Languages, TheDashboardKeepsAPagePerLanguage) {
    // The first three entries share the target "/" and differ only in the header. The first and
    // last share the language but not the link query, "[]" against "[?lang=de]", so a page kept by
    // language alone would be wrong for one of them.
    const struct {
        const char* target;
        const char* acceptLanguage;
        const char* body;
    } cycle[] = {
        {"/", "de", "<html lang=\"de\">index Hallo []</html>"},
        {"/", "nb", "<html lang=\"nb\">index Hei []</html>"},
        {"/", "", "<html lang=\"en\">index Hello []</html>"},
        {"/?lang=de", "", "<html lang=\"de\">index Hallo [?lang=de]</html>"},
    };
    // One connection, so that its requests tend to meet the same thread, and
    // more rounds than the server has threads.
    testsupport::Connection connection(port);
    ASSERT_TRUE(connection.connected());
    for (int round = 0; round < 40; ++round) {
        for (const auto& c : cycle) {
            SCOPED_TRACE("round " + std::to_string(round) + ": " + c.target + " with " +
                         c.acceptLanguage);
            // HTTP/1.1 keeps the connection open by default, so all 160 requests, 40 rounds of
            // four, can use it. Each answer is read in full before the next request is sent.
            std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n";
            if (*c.acceptLanguage)
                request += std::string("Accept-Language: ") + c.acceptLanguage + "\r\n";
            ASSERT_TRUE(connection.send(request + "\r\n"));
            auto r = connection.read();
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->body, c.body);
        }
        // A new version of the week now and then: the pages are made again.
        if (round % 10 == 9) {
            // After rounds 9, 19 and 29 the next requests meet a changed file. The round number
            // goes into the entry so that each version differs from the one before. The expected
            // bodies stay the same, because the probe view prints none of the cached values.
            dir.write("cache.json",
                      "[" + testsupport::cacheEntry("21/12", "50", std::to_string(round)) + "]");
        }
    }
}

}  // namespace
