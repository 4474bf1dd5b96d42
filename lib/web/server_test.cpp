// Routing and the framework's answers, run through Server::handle (no socket).

#include "lib/web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/web/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace web {
namespace {

using fixture::Listening;
using fixture::named;

// Sets only the method and the target. Everything else keeps its default, so a request that goes
// straight to handle() carries no headers and an empty peer.
Request request(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// The routes of the program, with the static route first.
class Routing : public ::testing::Test {
  protected:
    // Routes are tried in the order they are registered, so a path under /assets meets the folder
    // before the named routes. The expected bodies show what named() does: named("home") answers a
    // GET with "home GET".
    void SetUp() override {
        dir_.write("assets/app.css", "body{}");
        server_.staticFiles("/assets", dir_.path() / "assets");
        server_.route({Method::Get}, "/", named("home"));
        server_.route({Method::Get}, "/accuracy-notice", named("notice"));
        // The route is marked as blocking, yet the cases below get its answer as the return value
        // of handle(), like that of the other routes.
        server_.route(kAllMethods, "/admin", named("admin"), {.blocking = true});
        server_.route({Method::Get}, "/restart", named("restart"));
    }
    // Members are destroyed in reverse order, so the folder, declared first, outlives the server
    // that serves files from it.
    testsupport::TempDir dir_;
    Server server_;
};

TEST_F(Routing, CountsEveryMethodOfEveryRoute) {
    // static GET+HEAD, three GET routes with HEAD, nine for /admin.
    EXPECT_EQ(server_.handlerCount(), 2u + 3 * 2u + 9u);
}

TEST_F(Routing, AnswersEachMethodAndPathWithItsRouteOrTheFrameworkStatus) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
        // A row that leaves this out expects no Allow header at all, because the whole optional is
        // compared.
        std::optional<std::string> allow = std::nullopt;
    };
    // Paths match without regard to case or trailing slashes, but methods are case-sensitive:
    // "get" is refused with 400 even on "/", which exists. The 404 text repeats the path as it was
    // sent, without the query.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "home GET"},
        {"HEAD", "/", 200, "home HEAD"},
        {"POST", "/", 405, "Method Not Allowed", "GET, HEAD"},
        {"PUT", "/restart", 405, "Method Not Allowed", "GET, HEAD"},
        {"GET", "/nothing", 404, "Cannot GET /nothing"},
        {"GET", "/nothing?x=1", 404, "Cannot GET /nothing"},
        {"PROPFIND", "/", 400, "Invalid http method"},
        {"get", "/", 400, "Invalid http method"},
        {"GET", "/Accuracy-Notice/", 200, "notice GET"},
        {"GET", "/ACCURACY-NOTICE///", 200, "notice GET"},
        {"GET", "/accuracy-notice?lang=en", 200, "notice GET"},
        // The raw path is matched: no decoding, no dot segments resolved.
        {"GET", "/accuracy%2Dnotice", 404, "Cannot GET /accuracy%2Dnotice"},
        {"GET", "/./accuracy-notice", 404, "Cannot GET /./accuracy-notice"},
        {"GET", "/x/../restart", 404, "Cannot GET /x/../restart"},
        {"DELETE", "/admin", 200, "admin DELETE"},
        {"PATCH", "/Admin/", 200, "admin PATCH"},
        {"CONNECT", "/admin", 200, "admin CONNECT"},
        {"GET", "/assets/app.css", 200, "body{}"},
        {"GET", "/ASSETS/app.css", 200, "body{}"},
        // The static route never answers 405.
        {"POST", "/assets/app.css", 404, "Cannot POST /assets/app.css"},
        {"GET", "/assets/missing.css", 404, "Cannot GET /assets/missing.css"},
        {"GET", "/assets/", 404, "Cannot GET /assets/"},
    };
    for (const auto& c : cases) {
        // Names the row in the message of each failed expectation below, which otherwise would
        // show only the differing values.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Response res = server_.handle(request(c.method, c.target));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Allow"), c.allow);
        // Only the framework's own answers have a fixed type. That of a 200 depends on the route,
        // as with the stylesheet under /assets.
        if (c.status >= 400) {
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(Router, GivesHandlersWithoutContentTypeThePlainTextType) {
    Server s;
    s.route({Method::Get}, "/plain", named("plain"));
    // Returning {} means success; the body stays empty, since only the type matters here.
    s.route({Method::Get}, "/html", [](const Request&, Response& res) -> HandlerResult {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        return {};
    });
    EXPECT_EQ(s.handle(request("GET", "/plain")).header("Content-Type"),
              "text/plain; charset=utf-8");
    // The default fills a gap and does not replace a type that the handler chose.
    EXPECT_EQ(s.handle(request("GET", "/html")).header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Router, TurnsAHandlerErrorIntoA500WithItsText) {
    Server s;
    // The handler fills in a header, a type and both kinds of body before it fails, so the checks
    // can tell what of a half-built answer is kept and what the error replaces.
    s.route({Method::Get}, "/fail", [](const Request&, Response& res) -> HandlerResult {
        res.addHeader("Set-Cookie", "a=1");
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = "<p>half a page</p>";
        // A shared body takes the place of the plain one when an answer is sent (see
        // SendsASharedBodyAsItIs), so a failing handler may have left content in either.
        res.sharedBody = std::make_shared<const std::string>("<p>a kept page</p>");
        return std::unexpected(std::string("render: template index does not exist"));
    });
    s.route({Method::Get}, "/throw",
            [](const Request&, Response&) -> HandlerResult { throw std::runtime_error("bug"); });
    Response res = s.handle(request("GET", "/fail"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "render: template index does not exist");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    // The error replaces the handler's HTML type and its text, but headers such as cookies stay.
    EXPECT_EQ(res.header("Set-Cookie"), "a=1");

    // A thrown exception ends as a 500 as well and does not leave handle(). The test leaves its
    // body open and fixes only the status and the type.
    Response thrown = s.handle(request("GET", "/throw"));
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, TriesRoutesInRegistrationOrder) {
    Server s;
    // "/Page/" and "/page" name the same path, as case and the trailing slash do not count. GET
    // therefore stops at the first route, while POST passes it, since that route does not take
    // POST, and reaches the second.
    s.route({Method::Get}, "/Page/", named("first"));
    s.route({Method::Get, Method::Post}, "/page", named("second"));
    EXPECT_EQ(s.handle(request("GET", "/page")).body, "first GET");
    EXPECT_EQ(s.handle(request("POST", "/page")).body, "second POST");
    // Allow gathers every route of the path, in the fixed order.
    Response res = s.handle(request("DELETE", "/page"));
    EXPECT_EQ(res.status, 405);
    // GET belongs to both routes but is listed once, and HEAD comes along with GET.
    EXPECT_EQ(res.header("Allow"), "GET, HEAD, POST");
}

TEST(Router, GoesOnPastTheStaticRouteWhenItHasNoFile) {
    testsupport::TempDir dir;
    Server s;
    s.staticFiles("/assets", dir.path());
    s.route({Method::Get}, "/assets/generated.js", named("generated"));
    // The folder is still empty, so the static route finds nothing and hands the request on to the
    // next route that matches.
    EXPECT_EQ(s.handle(request("GET", "/assets/generated.js")).body, "generated GET");
    // The static prefix also takes paths that merely begin with it.
    dir.write("foo", "foo file");
    // The prefix "/assets" has 7 characters. Cutting them from "/assetsfoo" leaves "foo", which is
    // normalised to "/foo" and names the file just written.
    EXPECT_EQ(s.handle(request("GET", "/assetsfoo")).body, "foo file");
}

TEST(Router, LeavesOutHeadersThatWouldSplitTheResponse) {
    Server s;
    s.route({Method::Get}, "/", [](const Request&, Response& res) -> HandlerResult {
        res.addHeader("X-Good", "fine");
        // The line break inside the value would start a second header on the wire. The whole
        // header is dropped, not just the part after the break.
        res.addHeader("X-Bad", "a\r\nSet-Cookie: evil=1");
        // A length set by a handler is left out too; 99 would not match the empty body.
        res.addHeader("Content-Length", "99");
        return {};
    });
    Response res = s.handle(request("GET", "/"));
    EXPECT_EQ(res.header("X-Good"), "fine");
    EXPECT_FALSE(res.header("X-Bad"));
    EXPECT_FALSE(res.header("Content-Length"));
}

TEST(Listener, ServesOthersWhileABlockingHandlerWaits) {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. The handler holds references to these three locals, which are declared before
    // the server and so outlive it.
    bool release = false;
    // With one worker, one slow request can wait in its handler while the other two queue. If
    // blocking handlers ran on the I/O threads instead, two of them would hold both threads and
    // /fast would get no answer.
    Server s({.ioThreads = 2, .workerThreads = 1});
    s.route({Method::Post}, "/slow",
            [&](const Request&, Response& res) -> HandlerResult {
                std::unique_lock lock(m);
                // The predicate is needed for more than stray wakeups: with a single worker, later
                // slow requests enter the handler after notify_all has passed, and they must find
                // release already true.
                cv.wait(lock, [&] { return release; });
                res.body = "slow done";
                return {};
            },
            {.blocking = true});
    s.route({Method::Get}, "/fast", named("fast"));
    Listening l(s);

    // More slow requests than there are threads of either kind.
    std::vector<std::unique_ptr<testsupport::Connection>> slow;
    for (int i = 0; i < 3; ++i) {
        // Each slow request has its own connection and is only sent here. Its answer is read after
        // the release, so this loop does not wait for any handler.
        slow.push_back(std::make_unique<testsupport::Connection>(l.port()));
        ASSERT_TRUE(
            slow.back()->send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    }
    // Nothing has set release yet, so no slow request can have finished when these five answers
    // arrive.
    for (int i = 0; i < 5; ++i) {
        auto fast = testsupport::get(l.port(), "/fast");
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->body, "fast GET");
    }
    {
        // Setting the flag under the mutex keeps the change from falling between a waiter's check
        // of the predicate and its going to sleep, where the notification would be lost.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& c : slow) {
        auto res = c->read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "slow done");
    }
}

// A kept answer's bytes go out as they are, to GET over a socket and without
// a body to HEAD.
TEST(Listener, SendsASharedBodyAsItIs) {
    Server s({.ioThreads = 2});
    const auto kept = std::make_shared<const std::string>("<p>the week</p>");
    s.route({Method::Get}, "/kept", [&](const Request&, Response& res) -> HandlerResult {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        // The shared body wins over this one; if the order were reversed, this text would show up
        // in the answer.
        res.body = "not sent";
        res.sharedBody = kept;
        return {};
    });
    Listening l(s);
    auto res = testsupport::get(l.port(), "/kept");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<p>the week</p>");
    auto head = testsupport::fetch(l.port(), {"HEAD", "/kept", {}, {}});
    ASSERT_TRUE(head);
    // HEAD announces the length that GET would send, 15 bytes here, with nothing after the head.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(kept->size()));
    EXPECT_EQ(head->body, "");
}

TEST(Listener, TellsHandlersTheClientsAddress) {
    Server s({.ioThreads = 2});
    s.route({Method::Get}, "/peer", [](const Request& req, Response& res) -> HandlerResult {
        res.body = req.peer;
        return {};
    });
    Listening l(s);
    auto res = testsupport::get(l.port(), "/peer");
    ASSERT_TRUE(res);
    // The address comes alone, without the client's port.
    EXPECT_EQ(res->body, "127.0.0.1");
    // Called directly there is no connection, so peer keeps the empty default.
    EXPECT_EQ(s.handle(request("GET", "/peer")).body, "");
}

TEST(Listener, LogsAnExceptionInTheAcceptLoopAndGoesOnAccepting) {
    // The hook runs in the server's accept loop while the test thread goes on, hence the atomic.
    // The old value is compared, so only the first accepted connection throws.
    std::atomic<int> accepted{0};
    Server s({.afterAccept = [&] {
        if (accepted++ == 0) throw std::runtime_error("injected");
    }});
    s.route({Method::Get}, "/", named("home"));
    testing::internal::CaptureStderr();
    Listening l(s);
    // The connection in hand when the loop threw is lost, and only that one.
    testsupport::Connection lost(l.port());
    ASSERT_TRUE(lost.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The close shows that the server gave up the first connection instead of leaving its client
    // waiting.
    EXPECT_TRUE(lost.closedByPeer());
    auto res = testsupport::get(l.port(), "/");
    // Fetched before the assertion on res, which would return from the test with stderr still
    // captured. The second answer proves that the loop got past the exception, so the log line has
    // been written by now.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "home GET");
    EXPECT_EQ(err, "web: accept loop failed: injected\n");
}

TEST(Listener, LogsAnExceptionInTheFileSweepAndSweepsOn) {
    std::mutex m;
    std::condition_variable cv;
    int waits = 0;
    // The hook notifies before it counts, but it holds the mutex for both, so the woken test
    // thread sees the new count. The throw releases the mutex as lock_guard is unwound.
    Server s({.beforeSweepWait = [&] {
        std::lock_guard lock(m);
        cv.notify_all();
        if (waits++ == 0) throw std::runtime_error("injected");
    }});
    testing::internal::CaptureStderr();
    Listening l(s);
    std::unique_lock lock(m);
    // A second call of the hook can come only if the loop survived the first one's exception. The
    // 20 seconds merely bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waits >= 2; }));
    // Later sweeps enter the hook again and need this mutex, so it must not stay held while the
    // test goes on.
    lock.unlock();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "web: file sweep failed: injected\n");
    // Serving goes on.
    EXPECT_TRUE(testsupport::get(l.port(), "/nothing"));
}

TEST(Listener, NamesTheReasonWhenItCannotListen) {
    Server first;
    // Keeps its port bound until the end of the test, which makes the address below one that is in
    // use.
    Listening l(first);
    const std::string taken = "127.0.0.1:" + std::to_string(l.port());
    struct Case {
        std::string address;
        std::string error;
    };
    // Each message repeats the address as it was given. Service names are not looked up, 65536 is
    // one above the largest 16-bit port, a bare number lacks the colon, and an IPv6 host is
    // refused.
    const std::vector<Case> cases = {
        {taken, "listen tcp " + taken + ": bind: address already in use"},
        {":http", "listen tcp :http: unknown port"},
        {":", "listen tcp :: unknown port"},
        {":65536", "listen tcp :65536: invalid port"},
        {"8080", "listen tcp 8080: missing port in address"},
        {"[::1]:8080", "listen tcp [::1]:8080: no such IPv4 host"},
    };
    for (const auto& c : cases) {
        Server s;
        bool bound = false;
        // The callback receives the port once the server is bound, so it must not run for an
        // address that fails.
        auto result = s.listenAndServe(c.address, [&](std::uint16_t) { bound = true; });
        ASSERT_FALSE(result) << c.address;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(bound);
    }
}

}  // namespace
}  // namespace web
