// The web app manifest and the service worker route: what the server makes of
// the theme's two files, and how it answers for them.

#include "src/app_shell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "lib/json/json.h"
#include "tests/support/process.h"

namespace solvik {
namespace {

// Builds a request by hand, to be passed straight to server.handle.
web::Request get(std::string target, std::string method = "GET") {
    web::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// The member `name` of a JSON object, or null.
const json::Value* member(const json::Value& object, std::string_view name) {
    // The first match wins, and the pointer leads into `object`, which must outlive it.
    for (const json::Member& m : object.members) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

// Keeps order and duplicates, so one comparison with a list checks which members there are, their
// positions and that none occurs twice.
std::vector<std::string> memberNames(const json::Value& object) {
    std::vector<std::string> names;
    for (const json::Member& m : object.members) names.push_back(m.name);
    return names;
}

// Each case writes at most the manifest, loads the shell and parses the served text again, so
// names are compared after unescaping. No case writes a service worker, so a problem line for a
// missing one would fail here too.
TEST(AppShell, NamesTheManifestAfterTheDashboardAndKeepsTheThemesOtherMembers) {
    struct Case {
        const char* name;
        std::optional<std::string> themeFile;  // nullopt: the theme has none
        std::string dashboardName;
        std::vector<std::string> wantMembers;
        std::string wantName;
        const char* wantProblem;  // a part of the one problem line, or null for none
    };
    const std::vector<std::string> least = {"name", "short_name", "start_url", "scope", "display"};
    const Case cases[] = {
        {"the theme's file, whose own name gives way",
         R"({"id":"./","name":"Theme","display":"standalone","icons":[{"src":"assets/i.png","sizes":"192x192"}],"x":1.50})",
         "Linden Road",
         {"name", "short_name", "id", "display", "icons", "x"},
         "Linden Road",
         nullptr},
        {"every name the theme wrote, duplicates too",
         R"({"short_name":"A","name":"B","name":"C","start_url":"./"})",
         "Linden Road",
         {"name", "short_name", "start_url"},
         "Linden Road",
         nullptr},
        {"no file: the least manifest", std::nullopt, "Linden Road", least, "Linden Road", nullptr},
        {"a dashboard without a name", R"({})", "", {"name", "short_name"}, "Solvik", nullptr},
        {"a name that must be escaped",
         R"({})",
         "Kate's \"Home\" </script> & Co \xc3\xa6\xc3\xb8",
         {"name", "short_name"},
         "Kate's \"Home\" </script> & Co \xc3\xa6\xc3\xb8",
         nullptr},
        {"a file that is not JSON", R"({"name": )", "Linden Road", least, "Linden Road",
         "manifest.webmanifest: unexpected end of JSON input"},
        {"a file that holds a list", R"([{"name":"x"}])", "Linden Road", least, "Linden Road",
         "manifest.webmanifest: the manifest is a JSON array, not an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: a manifest left by an earlier one would spoil the case that
        // has no file.
        testsupport::TempDir theme;
        if (c.themeFile) theme.write(std::string(kThemeManifestFile), *c.themeFile);
        const AppShell shell = loadAppShell(theme.path(), c.dashboardName);

        auto served = json::parse(shell.manifest);
        // Must stop the test on failure, since `*served` is used right below.
        ASSERT_TRUE(served) << shell.manifest;
        EXPECT_EQ(memberNames(*served), c.wantMembers) << shell.manifest;
        for (const char* key : {"name", "short_name"}) {
            const json::Value* v = member(*served, key);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->text, c.wantName) << key;
        }
        // Nothing of the name can end a script block that takes the text in.
        EXPECT_EQ(shell.manifest.find('<'), std::string::npos) << shell.manifest;
        // Holds for the three fallback cases: no file, broken JSON and a list. The member names
        // are already checked; this adds the values.
        if (c.wantMembers == least) {
            EXPECT_EQ(member(*served, "start_url")->text, "./");
            EXPECT_EQ(member(*served, "display")->text, "standalone");
        }
        if (c.wantProblem) {
            ASSERT_EQ(shell.problems.size(), 1u);
            EXPECT_NE(shell.problems[0].find(c.wantProblem), std::string::npos)
                << shell.problems[0];
        } else {
            // The text after << is evaluated only when the check fails, so problems[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(shell.problems.empty()) << shell.problems[0];
        }
    }
}

TEST(AppShell, ReportsAManifestThatCannotBeRead) {
    testsupport::TempDir theme;
    // A folder in the file's place opens read-only without error and fails only at the read, so
    // this reaches readThemeFile's second error path. Unlike removed permissions, it also works
    // when the tests run as root.
    std::filesystem::create_directory(theme.path() / kThemeManifestFile);
    const AppShell shell = loadAppShell(theme.path(), "Linden Road");
    ASSERT_EQ(shell.problems.size(), 1u);
    EXPECT_NE(shell.problems[0].find("read " + (theme.path() / kThemeManifestFile).string() +
                                     ": is a directory"),
              std::string::npos)
        << shell.problems[0];
    // The fault must still leave a usable manifest: this member comes from leastManifest.
    EXPECT_NE(shell.manifest.find(R"("display":"standalone")"), std::string::npos);
}

TEST(AppShell, ServesTheManifestAndTheServiceWorkerFreshEachTime) {
    testsupport::TempDir theme;
    theme.write(std::string(kThemeManifestFile), R"({"display":"standalone"})");
    // The quotes and the final newline would show up any escaping or trimming of the script on its
    // way to the body.
    const std::string worker = "self.addEventListener(\"fetch\", function () {});\n";
    theme.write(std::string(kThemeServiceWorkerFile), worker);
    web::Server server;
    // The AppShell is a temporary that dies with this statement; the requests below succeed only
    // because the handlers own their texts.
    addAppShellRoutes(server, loadAppShell(theme.path(), "Linden Road"));

    struct Case {
        std::string target;
        std::string contentType;
        std::string body;
    };
    const Case cases[] = {
        {"/manifest.webmanifest", "application/manifest+json",
         R"({"name":"Linden Road","short_name":"Linden Road","display":"standalone"})"},
        {"/sw.js", "text/javascript; charset=utf-8", worker},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + c.target);
            const web::Response res = server.handle(get(c.target, method));
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.header("Content-Type"), c.contentType);
            EXPECT_EQ(res.header("Cache-Control"), "no-cache");
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(res.body, c.body);
        }
    }
    // Only GET and HEAD.
    EXPECT_EQ(server.handle(get("/sw.js", "POST")).status, 405);
}

// The folder is empty, so both files are missing: the manifest falls back and is still served,
// while the worker's route is never registered. Neither counts as a problem.
TEST(AppShell, LeavesSwJsUnknownForAThemeWithoutServiceWorker) {
    testsupport::TempDir theme;
    const AppShell shell = loadAppShell(theme.path(), "Linden Road");
    EXPECT_FALSE(shell.serviceWorker);
    EXPECT_TRUE(shell.problems.empty());
    web::Server server;
    addAppShellRoutes(server, shell);
    EXPECT_EQ(server.handle(get("/sw.js")).status, 404);
    EXPECT_EQ(server.handle(get("/manifest.webmanifest")).status, 200);
}

// A PNG's width and height, from its IHDR chunk; nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type and 4 each for width
    // and height. The size test comes first and keeps every later index in range.
    if (head.size() < 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        head.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    auto big = [&](std::size_t at) {
        std::uint32_t v = 0;
        // PNG stores the high byte first: 00 00 02 00 gives 2 << 8 = 512. Without the cast, a byte
        // from 0x80 up would be sign-extended where char is signed and set all the higher bits.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
        return v;
    };
    return std::pair{big(16), big(20)};
}

// The default theme's manifest: installable, every address relative, and
// every icon there in the size it claims.
TEST(AppShell, DefaultThemeManifestNamesIconsThatExistInTheirSizes) {
    const std::filesystem::path theme = testsupport::sourceDir() / "templates" / "default";
    const AppShell shell = loadAppShell(theme, "Linden Road");
    EXPECT_TRUE(shell.problems.empty()) << shell.problems[0];
    ASSERT_TRUE(shell.serviceWorker);
    auto manifest = json::parse(shell.manifest);
    ASSERT_TRUE(manifest);
    // leastManifest has no "id", so finding one also proves that the theme's own file was used.
    for (const char* key : {"start_url", "scope", "id"}) {
        const json::Value* v = member(*manifest, key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(v->text, "./") << key;
    }
    EXPECT_EQ(member(*manifest, "display")->text, "standalone");
    const json::Value* icons = member(*manifest, "icons");
    ASSERT_NE(icons, nullptr);
    bool has192 = false, has512 = false;
    for (const json::Value& icon : icons->items) {
        const std::string src = member(icon, "src")->text;
        const std::string sizes = member(icon, "sizes")->text;
        SCOPED_TRACE(src);
        EXPECT_TRUE(src.starts_with("assets/")) << "not relative to the manifest";
        // The same relative address serves as a path below the theme folder, so the icon is looked
        // up on disk without a server.
        ASSERT_TRUE(std::filesystem::is_regular_file(theme / src));
        // Other image types need only exist: their size is not measured, and they do not count
        // towards the two sizes required below.
        if (member(icon, "type")->text != "image/png") continue;
        auto size = pngSize(theme / src);
        ASSERT_TRUE(size) << "not a PNG";
        // Width and height are joined as the manifest writes them, 192 and 192 to "192x192", so a
        // PNG entry must claim exactly one size.
        EXPECT_EQ(std::to_string(size->first) + "x" + std::to_string(size->second), sizes);
        has192 = has192 || sizes == "192x192";
        has512 = has512 || sizes == "512x512";
    }
    // Also catches an empty icon list, for which the loop above checks nothing.
    EXPECT_TRUE(has192 && has512);
}

}  // namespace
}  // namespace solvik
