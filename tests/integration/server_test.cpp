// The HTTP server through the real binary: routing, the framework's answers,
// the request limits, static assets, keep-alive, and start-up failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::Connection;
using testsupport::HttpResponse;
using testsupport::TempDir;

// Small on purpose, at 25 bytes: the gzip test relies on this file being sent uncompressed, and
// many others compare a body with it byte for byte.
constexpr const char* kCss = "body { color: #123456; }\n";

// An asset large enough to be sent from its file rather than from memory.
std::string bigScript() {
    std::string text;
    for (int i = 0; text.size() < 300 * 1024; ++i)
        text += "var v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    return text;
}

// A working folder with settings for the theme "fixture" (the start-up
// refresh meets a closed port and fails at once), the theme's templates and
// assets, and a secret beside the assets that must never be served.
void writeFixture(const TempDir& dir) {
    const int closed = testsupport::freePort();
    dir.write("config.json",
              R"({"home_assistant":{"base_url":"http://127.0.0.1:)" + std::to_string(closed) +
                  R"(","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
                  R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
                  R"("password_hash":"x"},"dashboard":{"name":"Test","theme":"fixture",)"
                  R"("footer_links":null,"header_links":null}})");
    dir.write("templates/fixture/base.html", "<main>{{embed}}</main>");
    dir.write("templates/fixture/accuracy-notice.html", "<p>notice</p>");
    dir.write("templates/fixture/assets/app.css", kCss);
    dir.write("templates/fixture/assets/docs/index.html", "<h1>docs</h1>");
    dir.write("templates/fixture/assets/big.js", bigScript());
    // The two files lie one and two levels above the assets, to match targets that climb by one or
    // by two steps. Both contain the word "classified", which is what the test for stray files
    // searches for.
    dir.write("templates/fixture/SECRET.txt", "classified theme file");
    dir.write("templates/SECRET.txt", "classified templates file");
}

std::unique_ptr<ChildProcess> startSolvik(const TempDir& dir, std::optional<std::string> port,
                                          std::vector<std::string> prefix = {}) {
    testsupport::ProcessOptions o;
    o.binary = testsupport::buildDir() / "solvik";
    // With a prefix the first word becomes the program and solvik its last argument, as in
    // "prlimit --nofile=700:700 taskset -c 0 solvik". The path of solvik must be appended to the
    // arguments before `binary` is overwritten.
    if (!prefix.empty()) {
        o.args = std::vector<std::string>(prefix.begin() + 1, prefix.end());
        o.args.push_back(o.binary.string());
        o.binary = prefix.front();
    }
    o.workingDir = dir.path();
    o.env["PORT"] = std::move(port);
    // Without a value for NO_COLOR, the test that looks for colour codes shows that solvik leaves
    // them out because its output is not a terminal.
    o.env["NO_COLOR"] = std::nullopt;
    return std::make_unique<ChildProcess>(o);
}

// One solvik for every test of the suite that only talks to it.
class Server : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // gtest calls this once before the first test of the suite, when no fixture object exists
        // yet, so the state is static. The plain pointers own their objects, and TearDownTestSuite
        // deletes them.
        dir_ = new TempDir;
        writeFixture(*dir_);
        port_ = testsupport::freePort();
        process_ = startSolvik(*dir_, std::to_string(port_)).release();
        ASSERT_TRUE(process_->waitForStdout("(bound on host 0.0.0.0 and port"))
            << process_->stderrText();
    }
    static void TearDownTestSuite() {
        // The process goes first, as it still works in the folder. Either pointer may be null when
        // the set-up failed half-way, and delete accepts that.
        delete process_;
        delete dir_;
    }

    // Sends raw bytes on a new connection and reads one response.
    static std::optional<HttpResponse> exchange(std::string_view bytes, bool head = false) {
        Connection c(port_);
        if (!c.send(bytes)) return std::nullopt;
        // The reader has to be told about HEAD: such an answer can carry a Content-Length although
        // no body follows, and waiting for one would hang.
        return c.read(head);
    }
    static HttpResponse request(const std::string& method, const std::string& target,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto r = testsupport::fetch(port_, {method, target, std::move(headers), {}});
        // A missing answer is recorded as a failure, and an empty response is returned in its
        // place, so the caller's checks go on and fail too instead of reading an absent value.
        EXPECT_TRUE(r) << method << " " << target;
        return r.value_or(HttpResponse{});
    }

    static inline TempDir* dir_ = nullptr;
    static inline ChildProcess* process_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(Server, AnswersWhatNoRouteTakesInPlainText) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
        std::optional<std::string> allow = std::nullopt;
    };
    // A known route answers a wrong method with 405 and an Allow header, while the assets answer a
    // POST with 404 like an unknown path. The text names the path without its query, and it
    // repeats a target with dots just as it was sent. Methods are matched with regard to case, so
    // "get" is not GET.
    const std::vector<Case> cases = {
        {"POST", "/", 405, "Method Not Allowed", "GET, HEAD"},
        {"DELETE", "/accuracy-notice", 405, "Method Not Allowed", "GET, HEAD"},
        {"GET", "/nothing", 404, "Cannot GET /nothing"},
        {"GET", "/nothing?a=%41", 404, "Cannot GET /nothing"},
        {"PROPFIND", "/", 400, "Invalid http method"},
        {"get", "/", 400, "Invalid http method"},
        {"GET", "/assets/missing.css", 404, "Cannot GET /assets/missing.css"},
        {"POST", "/assets/app.css", 404, "Cannot POST /assets/app.css"},
        {"GET", "/assets/../SECRET.txt", 404, "Cannot GET /assets/../SECRET.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpResponse r = request(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // Both sides are optional, so a case without an `allow` also demands that the header is
        // absent.
        EXPECT_EQ(r.header("Allow"), c.allow);
        EXPECT_TRUE(r.header("Date"));
        EXPECT_FALSE(r.header("Server"));
    }
}

TEST_F(Server, RoutesWithoutRegardToCaseOrTrailingSlashes) {
    // The plain spelling sets the standard, so the test does not depend on what the page says.
    HttpResponse plain = request("GET", "/accuracy-notice");
    for (const char* target : {"/Accuracy-Notice/", "/ACCURACY-NOTICE", "/accuracy-notice//"}) {
        HttpResponse r = request("GET", target);
        EXPECT_EQ(r.status, plain.status) << target;
        EXPECT_EQ(r.body, plain.body) << target;
    }
}

TEST_F(Server, AnswersHeadWithTheHeadersOfGetAndNoBody) {
    const std::string gzip = "Accept-Encoding: gzip\r\n";
    // A page, a small asset and a large one, because each may be produced in a different way.
    for (std::string target : {"/accuracy-notice", "/assets/app.css", "/assets/big.js"}) {
        for (const std::string& fields : {std::string(), gzip}) {
            SCOPED_TRACE(target + (fields.empty() ? "" : ", gzip"));
            Connection c(port_);
            // HEAD then GET on one connection: a body after HEAD would spoil the GET.
            ASSERT_TRUE(c.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\nGET " +
                               target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
            auto head = c.read(true);
            auto get = c.read();
            ASSERT_TRUE(head && get);
            EXPECT_EQ(head->status, get->status);
            // The clock may move on by a second between the two answers, so Date is left out. The
            // remaining headers must agree in value and in order.
            auto withoutDate = [](std::vector<std::pair<std::string, std::string>> h) {
                std::erase_if(h, [](const auto& kv) { return kv.first == "Date"; });
                return h;
            };
            EXPECT_EQ(withoutDate(head->headers), withoutDate(get->headers));
            // HEAD was just found to send the same headers, so this also shows that its length is
            // that of the real body. With gzip it is the compressed size, as the client does not
            // unpack the body.
            EXPECT_EQ(get->header("Content-Length"), std::to_string(get->body.size()));
        }
    }
}

TEST_F(Server, ServesAssetsWithTypeAndModificationTime) {
    HttpResponse r = request("GET", "/assets/app.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kCss);
    EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // Asserted and not just expected, because the next request takes its date out of this header.
    ASSERT_TRUE(r.header("Last-Modified"));
    EXPECT_FALSE(r.header("Accept-Ranges"));
    EXPECT_FALSE(r.header("Cache-Control"));

    // Sending back the very date that was received must give 304, which shows that an unchanged
    // file counts as not modified. The date in 1970 lies before the file was written, so there the
    // full answer is due.
    HttpResponse same =
        request("GET", "/assets/app.css", {{"If-Modified-Since", *r.header("Last-Modified")}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    HttpResponse old =
        request("GET", "/assets/app.css", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(old.status, 200);
    HttpResponse big = request("GET", "/assets/big.js");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(big.header("X-Content-Type-Options"), "nosniff");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 300 KiB.
    EXPECT_TRUE(big.body == bigScript()) << big.body.size() << " bytes";

    HttpResponse ranged = request("GET", "/assets/app.css", {{"Range", "bytes=0-3"}});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, kCss);
}

TEST_F(Server, SendsTextAssetsCompressedToClientsThatTakeGzip) {
    const std::string script = bigScript();
    HttpResponse plain = request("GET", "/assets/big.js");
    // The uncompressed answer needs Vary as well. Otherwise a shared cache could store it and hand
    // it to every client, whatever encodings they accept.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(plain.header("Content-Encoding"));
    EXPECT_TRUE(plain.body == script);

    // Ranges are not served: a Range asks for nothing but the whole answer.
    for (const char* range : {"", "bytes=0-99"}) {
        // An empty string stands for no Range field at all; the second round sends one and must
        // get the same compressed answer in full.
        SCOPED_TRACE(std::string("Range: ") + range);
        std::vector<std::pair<std::string, std::string>> fields{{"Accept-Encoding", "gzip"}};
        if (*range) fields.emplace_back("Range", range);
        HttpResponse gzipped = request("GET", "/assets/big.js", fields);
        EXPECT_EQ(gzipped.status, 200);
        EXPECT_EQ(gzipped.header("Content-Encoding"), "gzip");
        EXPECT_EQ(gzipped.header("Vary"), "Accept-Encoding");
        EXPECT_EQ(gzipped.header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(gzipped.header("Last-Modified"), plain.header("Last-Modified"));
        EXPECT_FALSE(gzipped.header("Accept-Ranges"));
        // These are the two bytes that open any gzip stream. Together with the size below a third
        // of the script, they show that the body really is compressed and not just labelled so.
        EXPECT_TRUE(gzipped.body.starts_with("\x1f\x8b"));
        EXPECT_LT(gzipped.body.size(), script.size() / 3);
    }

    HttpResponse same =
        request("GET", "/assets/big.js",
                {{"Accept-Encoding", "gzip"},
                 {"If-Modified-Since", plain.header("Last-Modified").value_or("")}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
    // A small file is sent as it is, to everyone.
    HttpResponse small = request("GET", "/assets/app.css", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(small.header("Content-Encoding"));
    EXPECT_FALSE(small.header("Vary"));
}

TEST_F(Server, ServesADirectoryByItsIndexOnly) {
    EXPECT_EQ(request("GET", "/assets/docs/").body, "<h1>docs</h1>");
    EXPECT_EQ(request("GET", "/assets/").status, 404);
    EXPECT_EQ(request("GET", "/assets").status, 404);
    // The folder is shared by the whole suite. The index is added while solvik runs, which shows
    // that it is found without a restart, and it is removed at the end because the 404 checks
    // above would fail on a repeated run.
    dir_->write("templates/fixture/assets/index.html", "<h1>assets</h1>");
    EXPECT_EQ(request("GET", "/assets/").body, "<h1>assets</h1>");
    EXPECT_EQ(request("GET", "/assets").body, "<h1>assets</h1>");
    fs::remove(dir_->path() / "templates/fixture/assets/index.html");
}

TEST_F(Server, NeverServesAnythingOutsideTheAssets) {
    // The targets climb with plain dots, with encoded dots and slashes, with a backslash and with
    // doubled slashes. "%252e" becomes "%2e" after one round of decoding and dots only after a
    // second, so it would reveal a path that is decoded twice.
    for (const char* target :
         {"/assets/../SECRET.txt", "/assets/%2e%2e/SECRET.txt", "/assets/%2E%2E%2FSECRET.txt",
          "/assets/%2e%2e/%2e%2e/SECRET.txt", "/assets/..%2F..%2FSECRET.txt",
          "/assets/%252e%252e/SECRET.txt", "/assets/..\\SECRET.txt", "/assets//..//SECRET.txt",
          "/assets/../abcdef../SECRET.txt", "/assets/%2e%2e/abcdef%2e%2e/SECRET.txt"}) {
        HttpResponse r = request("GET", target);
        // Only the body is checked, since the targets may fail in different ways; what counts is
        // that neither secret comes back.
        EXPECT_EQ(r.body.find("classified"), std::string::npos) << target;
    }
    // "%00" decodes to a zero byte, at which a C string ends. A path cut off there would name
    // app.css, so the request must be refused instead.
    HttpResponse nul = request("GET", "/assets/app.css%00.txt");
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(nul.body, "Are you a hacker?");
}

// A request whose head (request line, headers and the empty line) is `size` bytes.
std::string headOfSize(std::size_t size) {
    // The start is 40 bytes long and the closing line ends are 4, so a size of 4096 gets 4052 fill
    // letters. The size must be at least 44, or the unsigned subtraction wraps round to a huge
    // number.
    std::string start = "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST_F(Server, RefusesRequestsThatCannotBeRead) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* body;
    };
    const std::string bodyLimitHead = "POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    // The limits are tested from both sides where possible. A head of 4096 bytes passes and gets
    // an ordinary 404, and one byte more gives 431. The body limit of 4 MiB is 4,194,304 bytes, so
    // 4,194,305 is the first length too many; the chunked case writes the same length in
    // hexadecimal, as chunk sizes are, as 400001.
    const std::vector<Case> cases = {
        {"head of 4096 bytes", headOfSize(4096), 404, "Cannot GET /nothing"},
        {"head of 4097 bytes", headOfSize(4097), 431, "Request Header Fields Too Large"},
        {"head without end", "GET / HTTP/1.1\r\nX: " + std::string(8000, 'a'), 431,
         "Request Header Fields Too Large"},
        {"body of 4 MiB + 1", bodyLimitHead + "4194305\r\n\r\n" + std::string(4194305, 'b'), 413,
         "Request Entity Too Large"},
        {"chunked body over 4 MiB",
         "POST /admin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" +
             std::string(0x400001, 'c') + "\r\n0\r\n\r\n",
         413, "Request Entity Too Large"},
        // Chunk-size lines and trailers have limits of their own, and trailer
        // fields are never held beyond them.
        {"a trailer field of 65,534 bytes",
         "POST /admin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
             std::string(65534, 'a') + "\r\n\r\n",
         431, "Request Header Fields Too Large"},
        {"a chunk extension over 4 KiB",
         "POST /admin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
             std::string(8192, 'a') + "\r\nx\r\n0\r\n\r\n",
         400, "Bad Request"},
        {"garbage request line", "HELLO\r\n\r\n", 400, "Bad Request"},
        {"no version", "GET /\r\n\r\n", 400, "Bad Request"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, "Bad Request"},
        {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "Bad Request"},
        {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(port_);
        // The result is not checked, because the server may answer and close before it has taken
        // all of the bytes, and the send can then fail although the answer is right.
        conn.send(c.bytes);
        auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        // The one case with 404 was read in full, so its connection may stay open. After the
        // others the server cannot tell where the next request would begin, or does not want to
        // read that far.
        if (c.status != 404) {
            EXPECT_TRUE(conn.closedByPeer());
        }
    }
    // A body of exactly 4 MiB is read and handed on.
    auto r = exchange(bodyLimitHead + "4194304\r\n\r\n" + std::string(4194304, 'b'));
    ASSERT_TRUE(r);
    // What the login makes of such a body is not the point here, so any status but 413 will do.
    EXPECT_NE(r->status, 413);
}

TEST_F(Server, RefusesFramingItWouldHaveToGuessAndClosesTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each body is itself a whole request: read as one, it would be answered.
    const std::string hidden = "GET /assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = std::to_string(hidden.size());
    // Sends no length, so the coding is the only hint at where the body ends. If it is not exactly
    // one chunked, there is no telling the body from a next request.
    auto withCoding = [&](const std::string& coding) {
        return "POST /admin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
               hidden;
    };
    // The list mixes two kinds of doubt: where the body ends, and which host or target is meant.
    // All of them expect the same 400, and the hidden request follows each head.
    const std::vector<Case> cases = {
        {"a coding that only ends in chunked", withCoding("xchunked")},
        {"identity", withCoding("identity")},
        {"gzip", withCoding("gzip")},
        {"chunked, then identity", withCoding("chunked, identity")},
        {"chunked twice", withCoding("chunked, chunked")},
        {"gzip before chunked", withCoding("gzip, chunked")},
        {"an empty coding", withCoding("")},
        {"two fields, chunked last",
         "POST /admin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             hidden},
        {"a coding beside a length", "POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         length + "\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden},
        {"HTTP/1.1 without Host", "GET /assets/app.css HTTP/1.1\r\n\r\n" + hidden},
        {"two Hosts", "GET /assets/app.css HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + hidden},
        {"two Hosts in HTTP/1.0",
         "GET /assets/app.css HTTP/1.0\r\nConnection: keep-alive\r\nHost: x\r\nHost: x\r\n\r\n" +
             hidden},
        {"two empty lines before the request line", "\r\n\r\n" + hidden},
        {"chunked with a parameter", withCoding("chunked;x")},
        {"a Host with a blank", "GET /assets/app.css HTTP/1.1\r\nHost: a b\r\n\r\n" + hidden},
        {"a Host with user information",
         "GET /assets/app.css HTTP/1.1\r\nHost: u@h\r\n\r\n" + hidden},
        {"a Host with an empty port", "GET /assets/app.css HTTP/1.1\r\nHost: h:\r\n\r\n" + hidden},
        {"a target without its leading slash",
         "GET assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n" + hidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(port_);
        ASSERT_TRUE(conn.send(c.bytes));
        auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "Bad Request");
        EXPECT_EQ(r->header("Connection"), "close");
        // Nothing after the refused head is answered.
        EXPECT_TRUE(conn.closedByPeer());
    }
}

TEST_F(Server, ReadsTheFramingItKnows) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string body;
    };
    // Serves both as a case of its own, after one empty line, and as the request that follows each
    // case.
    const std::string css = "GET /assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunked",
         "POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         "Cannot POST /nothing"},
        {"chunked in capitals",
         "POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
         "Cannot POST /nothing"},
        {"one empty line before the request line", "\r\n" + css, kCss},
        {"HTTP/1.0 without Host", "GET /assets/app.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         kCss},
        {"an absolute-form target",
         "GET http://solvik.local:8080/assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n", kCss},
        {"an IPv6 Host", "GET /assets/app.css HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", kCss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(port_);
        // Both requests leave in one piece, so the server must find the exact end of the first to
        // read the second. One byte too many or too few would spoil the stylesheet request.
        ASSERT_TRUE(conn.send(c.bytes + css));
        auto first = conn.read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, c.body);
        // The connection stays usable: the request after it is answered.
        auto second = conn.read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200);
        EXPECT_EQ(second->body, kCss);
    }
    // An empty line after a body, before the next request (older clients).
    Connection conn(port_);
    // The declared length covers just "ab". The line end after it belongs to neither request and
    // has to be skipped, as is done with a single empty line at the start of a connection.
    ASSERT_TRUE(
        conn.send("POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n" + css));
    auto first = conn.read();
    auto second = conn.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(second->body, kCss);
}

TEST_F(Server, KeepsConnectionsAliveAndAnswersHttp10) {
    Connection c(port_);
    // Pipelined: both answers come, in order.
    ASSERT_TRUE(c.send(
        "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(second->body, kCss);
    // This is the third request on the same connection, which shows that the 404 before it did not
    // end it.
    ASSERT_TRUE(c.send("GET /assets/app.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());

    Connection old(port_);
    // HTTP/1.0 closes after the answer unless the client asks otherwise, so the server must close
    // here without being told to.
    ASSERT_TRUE(old.send("GET /assets/app.css HTTP/1.0\r\n\r\n"));
    auto r10 = old.read();
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->status, 200);
    EXPECT_EQ(r10->body, kCss);
    EXPECT_TRUE(old.closedByPeer());

    Connection kept(port_);
    // The second round uses the same connection, so it works only if the server has kept its
    // promise to leave it open.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.send("GET /assets/app.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = kept.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("Connection"), "keep-alive");
    }
}

TEST_F(Server, AnswersManyKeepAliveClientsAtOnce) {
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<Connection>> clients;
    // All connections are made before the first request is sent, so the server has to hold 200 of
    // them together.
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Connection>(port_));
    for (int round = 0; round < 2; ++round) {
        // Every other client asks for the large file.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const char* path = i % 2 ? "/assets/big.js" : "/assets/app.css";
            ASSERT_TRUE(
                clients[i]->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        int answered = 0;
        const std::string big = bigScript();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto r = clients[i]->read();
            // Odd clients must get the script and even ones the stylesheet, so an answer that went
            // to the wrong connection is not counted. One total per round keeps a failure to a
            // single message.
            if (r && r->status == 200 && r->body == (i % 2 ? big : kCss)) ++answered;
        }
        EXPECT_EQ(answered, kClients) << "round " << round;
    }
}

// The text of the one line that a fatal start-up error writes ("YYYY/MM/DD
// HH:MM:SS text"), or nullopt when standard error holds anything else.
std::optional<std::string> fatalText(const std::string& err) {
    // A pattern in which d stands for a digit and any other character for itself. It is 20
    // characters long, and the loop compares the start of the text with it place by place.
    const std::string form = "dddd/dd/dd dd:dd:dd ";
    if (err.size() <= form.size() || err.back() != '\n') return std::nullopt;
    for (std::size_t i = 0; i < form.size(); ++i) {
        bool digit = err[i] >= '0' && err[i] <= '9';
        if (form[i] == 'd' ? !digit : err[i] != form[i]) return std::nullopt;
    }
    // Takes what lies between the stamp and the final line end. For an output of 25 bytes that is
    // 25 - 20 - 1 = 4 characters. An empty text or another line end inside it means that this was
    // not one fatal line.
    std::string text = err.substr(form.size(), err.size() - form.size() - 1);
    if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
    return text;
}

// Ends with exit status 1 and one fatal line; returns its text.
std::string expectFatal(ChildProcess& p) {
    // Waiting for the end comes first, so that standard error is complete when it is read.
    EXPECT_EQ(p.waitExit(), 1) << p.stdoutText();
    auto text = fatalText(p.stderrText());
    EXPECT_TRUE(text) << p.stderrText();
    return text.value_or("");
}

TEST(StartUp, PrintsTheBannerOnceBoundWithoutColourOffATerminal) {
    TempDir dir;
    writeFixture(dir);
    const int port = testsupport::freePort();
    auto p = startSolvik(dir, std::to_string(port));
    ASSERT_TRUE(p->waitForStdout("PID")) << p->stderrText();
    const std::string out = p->stdoutText();
    EXPECT_NE(out.find("Solvik"), std::string::npos);
    EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(out.find("(bound on host 0.0.0.0 and port " + std::to_string(port) + ")"),
              std::string::npos);
    EXPECT_NE(out.find("Disabled"), std::string::npos);
    EXPECT_NE(out.find(std::to_string(p->pid())), std::string::npos);
    // The escape character opens each terminal colour code, so its absence means that the banner
    // is plain text.
    EXPECT_EQ(out.find('\033'), std::string::npos);
    EXPECT_EQ(p->stderrText(), "");
}

TEST(StartUp, EndsWithTheReasonWhenThePortIsTaken) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket must listen and not just be bound: on Linux a port with a listener stays refused
    // even to a socket that sets SO_REUSEADDR.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    TempDir dir;
    writeFixture(dir);
    auto p = startSolvik(dir, port);
    EXPECT_EQ(expectFatal(*p), "listen tcp :" + port + ": bind: address already in use");
    EXPECT_EQ(p->stdoutText().find("bound on host"), std::string::npos);
    ::close(holder);
}

TEST(StartUp, EndsWhenThePortIsNotAPort) {
    // A word, the first number beyond the largest port 65535, and a negative number. Only the
    // start of the message is compared, since the reason after it may differ.
    for (const char* port : {"eighty", "65536", "-1"}) {
        TempDir dir;
        writeFixture(dir);
        auto p = startSolvik(dir, port);
        EXPECT_TRUE(expectFatal(*p).starts_with(std::string("listen tcp :") + port + ": ")) << port;
    }
}

TEST(StartUp, EndsWhenTheSettingsCannotBeDecoded) {
    TempDir dir;
    writeFixture(dir);
    // Replaces the settings of the fixture with JSON that breaks off in the middle of an object.
    dir.write("config.json", "{\"dashboard\": {\"theme\": ");
    const int port = testsupport::freePort();
    auto p = startSolvik(dir, std::to_string(port));
    EXPECT_NE(expectFatal(*p), "");
    EXPECT_EQ(p->stdoutText(), "");
    // Nothing may listen on the port, so settings that cannot be read must end the program for
    // good.
    EXPECT_FALSE(Connection(port).connected());
}

// Past the connection cap new connections wait in the backlog until one ends.
TEST(StartUp, HoldsConnectionsPastTheCapInTheBacklog) {
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "needs prlimit";
    TempDir dir;
    writeFixture(dir);
    const int port = testsupport::freePort();
    const fs::path taskset = "/usr/bin/taskset";
    if (!fs::exists(taskset)) GTEST_SKIP() << "needs taskset";
    // 700 descriptors: the cap is 700 less the 320 kept in reserve (64 and
    // the 256 static files that may stay open), less 3 for each of the two
    // I/O threads that one processor gets.
    constexpr int kCap = 700 - 320 - 2 * 3;
    // taskset confines solvik to one processor, which fixes the number of its I/O threads whatever
    // the machine has; the sum above depends on that.
    auto p = startSolvik(dir, std::to_string(port),
                         {prlimit.string(), "--nofile=700:700", taskset.string(), "-c", "0"});
    ASSERT_TRUE(p->waitForStdout("PID")) << p->stderrText();

    const std::string get = "GET /assets/app.css HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < kCap; ++i) {
        open.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(open.back()->send(get));
        // An answer proves that the server has accepted the connection. Being connected alone does
        // not, as the system also completes connections that are still in the backlog.
        ASSERT_TRUE(open.back()->read()) << i;
    }
    Connection waiting(port);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(get));
    // The connection is open and its request is sent, yet no answer may come within 300 ms,
    // because all 374 places are taken.
    EXPECT_FALSE(waiting.read(false, std::chrono::milliseconds(300)));
    // Destroying one client frees a place. The waiting request was sent long before and is not
    // repeated, so the answer shows that it was kept until its turn came.
    open.pop_back();
    auto r = waiting.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
