// The static route: how request paths name files, and how files are served.

#include "lib/web/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/web/encoding.h"
#include "lib/web/http_date.h"
#include "lib/web/server.h"
#include "lib/web/test_server.h"
#include "tests/support/process.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// Works on strings alone; no file has to exist. A path is decoded, normalised, shortened by the
// prefix, normalised again if the cut left it irregular, and stripped of trailing slashes.
TEST(StaticPath, DecodesNormalisesAndCutsThePrefix) {
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    // The cut counts characters and does not compare them. "/assets/../x/yy/zz/file" becomes
    // "/x/yy/zz/file", loses the 7 characters "/x/yy/z" and ends as "/z/file". "/x/y/z" has only
    // 6, so nothing is left. Decoding happens once: "%252e" turns into "%2e" and stays that way,
    // and a malformed "%zz" is kept.
    const std::vector<Case> cases = {
        {"/assets/app.css", "/app.css"},
        {"/assets", ""},
        {"/assets/", ""},
        {"/assets///", ""},
        {"/ASSETS/App.css", "/App.css"},
        {"/assets//css//app.css", "/css/app.css"},
        {"/assets/css/./../app.css", "/app.css"},
        {"/assets/css/", "/css"},
        {"/assets/a%20b.css", "/a b.css"},
        {"/assets/a%2Fb", "/a/b"},
        {"/assets/%zz%2", "/%zz%2"},
        {"/assets/%252e%252e/x", "/%2e%2e/x"},
        {"/assetsfoo", "/foo"},
        {"/assets/a\\..\\b", "/a\\..\\b"},
        {"/assets/%00", std::nullopt},
        {"/assets/a%00b.css", std::nullopt},
        // Dot segments resolve before the cut, whatever they leave behind.
        {"/assets/../x/yy/zz/file", "/z/file"},
        {"/assets/../x/y/z", ""},
        {"/assets/%2e%2e/%2E%2E/etc/passwd", "/sswd"},
        // A cut that would leave ".." in front stays inside the folder.
        {"/assets/../abcdef../x", "/x"},
    };
    for (const auto& c : cases) {
        // 7 is the length of "/assets".
        EXPECT_EQ(staticRelativePath(c.path, 7), c.want) << c.path;
    }
}

TEST(StaticPath, NormalisesLikeAPathResolver) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Regular paths such as "/a/b/" return early through isNormalPath, and the others go through
    // the segment list; both ways must agree on the rules. A ".." at the root is dropped, so
    // "/a/../../b" gives "/b". A final dot segment stands for a folder and leaves a trailing
    // slash, as in "/a/b/.." to "/a/". Names that merely contain dots, like "..a", are ordinary.
    const std::vector<Case> cases = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a//b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/../../b", "/b"},
        {"/a/..", "/"},
        {"/a/b/.", "/a/b/"},
        {"a/b", "/a/b"},
        {"/..a/b..", "/..a/b.."},
        {"/a/b", "/a/b"},
        {"/.", "/"},
        {"/./a", "/a"},
        {"/a/.b/", "/a/.b/"},
        {"/a//", "/a/"},
        {"/a/b/..", "/a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in), c.want) << c.in;
}

// The request goes to handle() without a client or socket in between that might tidy the target,
// so odd paths arrive exactly as the tests write them.
Request get(std::string target, std::vector<Header> headers = {}) {
    Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = std::move(headers);
    return r;
}

// A theme folder with assets, a file beside the assets and one far outside.
class StaticFilesTest : public ::testing::Test {
  protected:
    // Only theme/assets is served. base.html lies one level above it and secret.txt two, and both
    // contain the word SECRET, which the escape test searches for. The names with an unknown
    // extension or none make the server judge the type by content.
    void SetUp() override {
        dir_.write("theme/assets/app.css", "body{color:red}");
        dir_.write("theme/assets/css/site.css", "p{}");
        dir_.write("theme/assets/docs/index.html", "<h1>docs</h1>");
        dir_.write("theme/assets/noindex/a.txt", "a");
        dir_.write("theme/assets/page.unknownext", "  <!DOCTYPE html><html></html>");
        dir_.write("theme/assets/blob.unknownext", std::string("\x01\x02\x03", 3));
        dir_.write("theme/assets/plain", "just words");
        dir_.write("theme/assets/logo.PNG", "\x89PNG\r\n\x1a\n");
        dir_.write("theme/base.html", "SECRET-TEMPLATE");
        dir_.write("secret.txt", "SECRET-OUTSIDE");
        server_.staticFiles("/assets", dir_.path() / "theme/assets");
    }
    // All fetches of a test share one server and so its list of opened files. A file that was
    // fetched and then rewritten still gives the old content until its reuse time is over.
    Response fetch(std::string target, std::vector<Header> headers = {}) {
        return server_.handle(get(std::move(target), std::move(headers)));
    }
    testsupport::TempDir dir_;
    Server server_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndModificationTime) {
    struct Case {
        const char* target;
        const char* body;
        const char* type;
    };
    // A folder answers with its index.html, with or without the trailing slash and without a
    // redirect. Its type follows from the name, because open() appends "/index.html" to the path
    // before it looks at the extension.
    const std::vector<Case> cases = {
        {"/assets/app.css", "body{color:red}", "text/css; charset=utf-8"},
        {"/assets/css/site.css", "p{}", "text/css; charset=utf-8"},
        {"/assets/docs/", "<h1>docs</h1>", "text/html; charset=utf-8"},
        {"/assets/docs", "<h1>docs</h1>", "text/html; charset=utf-8"},
        {"/assets/page.unknownext", "  <!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {"/assets/blob.unknownext", "\x01\x02\x03", "application/octet-stream"},
        {"/assets/plain", "just words", "text/plain; charset=utf-8"},
        {"/assets/logo.PNG", "\x89PNG\r\n\x1a\n", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The Range header is there to be ignored: the answer stays a 200 with the whole body, and
        // no Accept-Ranges invites such requests.
        Response res = fetch(c.target, {{"Range", "bytes=0-1"}});
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Content-Type"), c.type);
        EXPECT_TRUE(res.header("Last-Modified"));
        EXPECT_FALSE(res.header("Accept-Ranges"));
        EXPECT_FALSE(res.header("Cache-Control"));
        EXPECT_FALSE(res.header("Content-Encoding"));
    }
}

TEST_F(StaticFilesTest, HasNothingForMissingFilesAndBareDirectories) {
    // The last target treats a regular file as a folder, which the system refuses to open. The two
    // folders open, but hold no index.html.
    for (const char* target :
         {"/assets/missing.css", "/assets/", "/assets/noindex/", "/assets/app.css/x"}) {
        Response res = fetch(target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, std::string("Cannot GET ") + target);
    }
    // The 404 for "/assets/" above does not stand in the way, because only files that were opened
    // enter the reuse list. Both spellings below give the same empty relative path.
    dir_.write("theme/assets/index.html", "home of assets");
    EXPECT_EQ(fetch("/assets/").body, "home of assets");
    EXPECT_EQ(fetch("/assets").body, "home of assets");
}

TEST_F(StaticFilesTest, NeverReachesOutsideTheAssetsFolder) {
    // The paths try plain, encoded and doubly encoded dots, backslashes, absolute paths and the
    // fixed-length cut. For example, "/assets/../abcdef../base.html" normalises to
    // "/abcdef../base.html", the cut leaves "../base.html", and the second normalising makes it
    // "/base.html", looked up inside the assets folder. An absolute path is only appended to the
    // folder.
    const std::vector<std::string> attacks = {
        "/assets/../secret.txt",
        "/assets/../../secret.txt",
        "/assets/%2e%2e/base.html",
        "/assets/%2e%2e/%2e%2e/secret.txt",
        "/assets/%2E%2E%2F%2E%2E%2Fsecret.txt",
        "/assets/..%2fbase.html",
        "/assets/%252e%252e/base.html",
        "/assets/..\\base.html",
        "/assets/%5c..%5cbase.html",
        "/assets//../base.html",
        "/assets/.%2e/base.html",
        "/assets/../abcdef../base.html",
        "/assets/../abcdef../../secret.txt",
        "/assets/css/../../base.html",
        "/assets/" + (dir_.path() / "secret.txt").string(),
        "/assets/%2f" + (dir_.path() / "secret.txt").string(),
    };
    for (const auto& target : attacks) {
        Response res = fetch(target);
        // The body is what counts, so the status is left open. A 404 repeats the target, but the
        // targets spell "secret" in lower case and the search is case-sensitive, so that echo does
        // not match.
        EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << target;
    }
}

TEST_F(StaticFilesTest, RefusesZeroBytes) {
    // The system call takes a zero-terminated path: with the byte let through, it would end after
    // "app.css" and that file would be served under a .png name. serve() answers 400 before it
    // opens anything.
    Response res = fetch("/assets/app.css%00.png");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Are you a hacker?");
}

TEST_F(StaticFilesTest, FollowsSymbolicLinksOnlyInsideTheFolder) {
    // The first two links lead to places inside the folder, one by an absolute target and one by a
    // relative one. The other two lead out.
    fs::create_symlink(dir_.path() / "theme/assets/app.css",
                       dir_.path() / "theme/assets/alias.css");
    fs::create_symlink("css", dir_.path() / "theme/assets/styles");
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "theme/assets/leak.txt");
    fs::create_symlink(dir_.path() / "theme", dir_.path() / "theme/assets/up");
    EXPECT_EQ(fetch("/assets/alias.css").body, "body{color:red}");
    EXPECT_EQ(fetch("/assets/styles/site.css").body, "p{}");
    EXPECT_EQ(fetch("/assets/leak.txt").status, 404);
    // The path looks as if it were below the folder, and the file is opened. Only its real path,
    // theme/base.html, shows that it lies outside, which is why open() checks the descriptor's
    // path and not the requested one.
    EXPECT_EQ(fetch("/assets/up/base.html").status, 404);
}

TEST_F(StaticFilesTest, AnswersNotModifiedFromTheModificationSecond) {
    const fs::path file = dir_.path() / "theme/assets/app.css";
    // A modification time with a fraction of a second: the header cuts it.
    timespec times[2] = {{1700000000, 0}, {1700000000, 750000000}};
    // The second entry is the modification time, 0.75 seconds past the full second. It must be set
    // before the first fetch, since the opened file is reused together with the time it had then.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string lastModified = formatHttpDate(1700000000);
    ASSERT_EQ(fetch("/assets/app.css").header("Last-Modified"), lastModified);

    struct Case {
        std::string since;
        int status;
    };
    // A date at or after the file's second gives 304, one second earlier gives 200. If the
    // fraction counted, the file would look newer than its own Last-Modified and the first row
    // would fail. The two older HTTP date forms name the same second, and text that is no date is
    // ignored.
    const std::vector<Case> cases = {
        {lastModified, 304},
        {formatHttpDate(1700000001), 304},
        {formatHttpDate(1699999999), 200},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", 304},
        {"Tue Nov 14 22:13:20 2023", 304},
        {"yesterday", 200},
        {"", 200},
    };
    for (const auto& c : cases) {
        Response res = fetch("/assets/app.css", {{"If-Modified-Since", c.since}});
        EXPECT_EQ(res.status, c.status) << c.since;
        // A 304 has no content, so it carries no type either.
        if (c.status == 304) {
            EXPECT_EQ(res.body, "") << c.since;
            EXPECT_FALSE(res.header("Content-Type")) << c.since;
        }
    }
}

TEST_F(StaticFilesTest, ReusesAnOpenedFileForAWhile) {
    EXPECT_EQ(fetch("/assets/app.css").body, "body{color:red}");
    // The next fetch falls within the 10 seconds of kFileReuseTime. The file is small enough to be
    // held in memory, and serve() does not look at the disk again while it reuses an entry.
    dir_.write("theme/assets/app.css", "changed");
    EXPECT_EQ(fetch("/assets/app.css").body, "body{color:red}");
    // A file not opened before is read fresh.
    EXPECT_EQ(fetch("/assets/css/site.css").body, "p{}");
}

// A stylesheet of about `size` bytes that gzip shrinks well.
std::string styles(std::size_t size) {
    std::string text;
    // Whole rules are added until the size is reached, so the text can be longer than asked by
    // less than one rule.
    for (int i = 0; text.size() < size; ++i) {
        text += ".card-" + std::to_string(i) + " { margin: " + std::to_string(i % 17) + "px; }\n";
    }
    return text;
}

// Bytes that gzip cannot shrink, in a text file all the same.
std::string noise(std::size_t size) {
    std::string text(size, '\0');
    // A fixed start gives the same bytes on each run. It must not be zero, because shifts and XORs
    // of zero stay zero.
    std::uint32_t x = 2463534242u;
    for (auto& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each 32-bit state is used.
        c = static_cast<char>(x);
    }
    return text;
}

TEST_F(StaticFilesTest, SendsTheGzipFormOfTextToClientsThatTakeIt) {
    const std::string css = styles(6000);       // kept in memory
    const std::string script = styles(300000);  // sent from its descriptor
    dir_.write("theme/assets/site.css", css);
    dir_.write("theme/assets/app.js", script);
    // styles() overshoots by less than one rule, under 30 bytes here, so 100 less keeps the file
    // below the minimum.
    dir_.write("theme/assets/tiny.css", styles(kMinCompressedSize - 100));
    // The name makes it text, so compression is tried, but the result is kept only if it saves
    // more than a tenth: below 3600 of these 4000 bytes.
    dir_.write("theme/assets/noise.txt", noise(4000));
    // The repetitive content would shrink well; it is the image type that rules out a gzip form.
    dir_.write("theme/assets/photo.png", "\x89PNG\r\n\x1a\n" + styles(4000));
    struct Case {
        const char* target;
        bool hasGzipForm;
    };
    const std::vector<Case> cases = {
        {"/assets/site.css", true},   {"/assets/app.js", true},     {"/assets/tiny.css", false},
        {"/assets/noise.txt", false}, {"/assets/photo.png", false},
    };
    for (const auto& c : cases) {
        // Dropping the 7 characters of "/assets" leaves the path below the folder. Reading the
        // file back gives the bytes to compare with.
        const auto original = dir_.read("theme/assets" + std::string(c.target).substr(7)).value();
        for (const char* accept : {"gzip, deflate, br", "gzip;q=0", ""}) {
            SCOPED_TRACE(std::string(c.target) + ", Accept-Encoding: " + accept);
            std::vector<Header> headers{{"Range", "bytes=0-9"}};
            if (*accept) headers.push_back({"Accept-Encoding", accept});
            Response res = fetch(c.target, headers);
            ASSERT_EQ(res.status, 200);
            // "gzip;q=0" names gzip only to refuse it, so the comma in the test string matters.
            const bool gzipped = c.hasGzipForm && std::string_view(accept).starts_with("gzip,");
            EXPECT_EQ(res.header("Content-Encoding"),
                      gzipped ? std::optional<std::string_view>("gzip") : std::nullopt);
            // Vary depends on whether the file has a gzip form, not on which form this client got.
            // A cache that stored the plain answer must also know that others may receive a
            // different one.
            EXPECT_EQ(res.header("Vary"), c.hasGzipForm
                                              ? std::optional<std::string_view>("Accept-Encoding")
                                              : std::nullopt);
            EXPECT_TRUE(res.header("Last-Modified"));
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
            if (gzipped) {
                EXPECT_LT(res.body.size(), original.size() / 2);
                EXPECT_EQ(fixture::gunzip(res.body), original);
            } else {
                // Compared inside EXPECT_TRUE so that a failure prints the size and not up to
                // 300000 bytes of content.
                EXPECT_TRUE(res.body == original) << res.body.size() << " bytes";
            }
        }
    }
    // A revalidation says that the answer varies, and sends no body.
    Response first = fetch("/assets/site.css");
    const std::string since(*first.header("Last-Modified"));
    Response same =
        fetch("/assets/site.css", {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", since}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    // The 304 stands for an answer that depends on Accept-Encoding, so it has to say so even
    // without a body.
    EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(same.header("Content-Encoding"));
}

TEST(StaticFilesGzip, CompressesEachVersionOfAFileOnce) {
    testsupport::TempDir dir;
    dir.write("site.css", styles(5000));
    // Every request opens the file again.
    StaticFiles files("/assets", dir.path(), std::chrono::milliseconds(0));
    auto first = files.serve("/assets/site.css", std::nullopt);
    auto second = files.serve("/assets/site.css", std::nullopt);
    ASSERT_TRUE(first && second);
    // With a reuse time of 0 no entry is ever young enough, so each call makes a new OpenedFile,
    // and the pointers differ.
    ASSERT_NE(first->file, second->file) << "opened anew";
    ASSERT_TRUE(first->file->gzip);
    // Comparing shared pointers compares addresses, not bytes. They are equal only if the second
    // open took the stored form from the compressed list.
    EXPECT_EQ(first->file->gzip, second->file->gzip) << "the same gzip form, not made again";

    const std::string changed = styles(7000);
    // The new size alone makes another Version, so the stored form no longer matches and is
    // replaced under the same path.
    dir.write("site.css", changed);
    auto third = files.serve("/assets/site.css", std::nullopt);
    ASSERT_TRUE(third && third->file->gzip);
    // The first answer still holds its gzip form, so that memory cannot have been reused for the
    // new one, and different addresses really mean different objects.
    EXPECT_NE(third->file->gzip, first->file->gzip);
    EXPECT_EQ(fixture::gunzip(*third->file->gzip), changed);
}

TEST_F(StaticFilesTest, ServesLargeFilesWhole) {
    // At 3145745 bytes the file is far above the 8 KiB kept in memory, so its content has to come
    // from the descriptor.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    // A first byte unlike the rest lets the comparison notice content that starts at the wrong
    // offset, which a run of equal bytes would hide.
    big[0] = '<';
    dir_.write("theme/assets/big.bin", big);
    Response res = fetch("/assets/big.bin");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), big.size());
    EXPECT_EQ(res.body, big);
}

}  // namespace
}  // namespace web
