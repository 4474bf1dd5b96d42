// One connection's life over a real loopback socket: read limits, send
// limits, bodies, and what an exception while serving it does.

#include "lib/web/connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/web/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace web {
namespace {

using fixture::Listening;
using fixture::named;

// Time-outs far shorter than the program's, so that the tests wait briefly;
// the other one is long enough never to matter.
constexpr std::chrono::milliseconds kShort{100};
constexpr std::chrono::milliseconds kLong{60000};
// Longer than kShort, with room for a busy machine.
constexpr std::chrono::milliseconds kPastShort{400};

// Whether the server let go of the connection altogether, beyond shutting
// its sending side: what the client sends then is refused (reset) within 10 s.
bool serverLetGo(testsupport::Connection& c) {
    for (int i = 0; i < 500; ++i) {
        if (!c.send("x")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Connection, ClosesConnectionsThatSendNoRequestInTime) {
    Server s({.headTimeout = kLong, .idleTimeout = kShort});
    s.route({Method::Get}, "/", named("home"));
    Listening l(s);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        SCOPED_TRACE("a new connection that never sends");
        testsupport::Connection c(l.port());
        EXPECT_FALSE(c.read(false, std::chrono::seconds(10)));
        EXPECT_TRUE(c.closedByPeer(std::chrono::milliseconds(0)));
    }
    {
        SCOPED_TRACE("a kept-alive connection after its answer");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send(get));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "home GET");
        EXPECT_FALSE(r->header("Connection"));
        EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(10)));
    }
    {
        SCOPED_TRACE("a head begun in time may take longer than the idle time");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send("GET / HT"));
        std::this_thread::sleep_for(kPastShort);
        ASSERT_TRUE(c.send("TP/1.1\r\nHost: x\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "home GET");
    }
}

// The idle time runs from each answer anew, however long the connection has
// been open: the limit of a kept-alive connection moves on with every
// request, also past the time its first wait was set for.
TEST(Connection, GivesAKeptAliveConnectionTheIdleTimeAfterEachAnswer) {
    Server s({.headTimeout = kLong, .idleTimeout = kPastShort});
    s.route({Method::Get}, "/", named("home"));
    Listening l(s);
    testsupport::Connection c(l.port());
    const auto opened = std::chrono::steady_clock::now();
    int answered = 0;
    // Each pause is well within the idle time; together they pass it twice.
    while (std::chrono::steady_clock::now() - opened < 2 * kPastShort + kShort) {
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << "after " << answered;
        auto r = c.read();
        ASSERT_TRUE(r) << "after " << answered;
        EXPECT_EQ(r->body, "home GET");
        ++answered;
        std::this_thread::sleep_for(kShort);
    }
    EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(10)));
}

// The read limits are for the client's requests; an answer that a slow
// reader takes long to read is sent whole.
TEST(Connection, SendsALargeAnswerWholeToAReaderSlowerThanTheReadLimits) {
    const std::string big(32 * 1024 * 1024, 'x');
    Server s({.headTimeout = kShort, .idleTimeout = kShort});
    s.route({Method::Get}, "/big", [&](const Request&, Response& res) -> HandlerResult {
        res.body = big;
        return {};
    });
    Listening l(s);
    testsupport::Connection c(l.port());
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The socket buffers fill and the server waits to write, past both limits.
    std::this_thread::sleep_for(2 * kPastShort);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
}

TEST(Connection, AnswersAHeadThatTakesTooLongWith408AndCloses) {
    Server s({.headTimeout = kShort, .idleTimeout = kLong});
    s.route({Method::Get}, "/", named("home"));
    Listening l(s);
    {
        SCOPED_TRACE("half a head");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
        auto r = c.read(false, std::chrono::seconds(10));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, "Request Timeout");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        // The idle time (kLong) is what the connection waited for; its first
        // byte brings the limit forward.
        SCOPED_TRACE("half a head after an answer on a kept-alive connection");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto first = c.read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "home GET");
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHo"));
        auto r = c.read(false, std::chrono::seconds(10));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("the head's time starts with its first byte, not with the connection");
        testsupport::Connection c(l.port());
        std::this_thread::sleep_for(kPastShort);
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "home GET");
    }
    {
        // After a refused request the server reads what the client still
        // sends, but not for ever.
        SCOPED_TRACE("a refused request whose client neither sends nor closes");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(serverLetGo(c));
    }
}

// Answers with the request's body, then the names of its headers.
HandlerResult echo(const Request& req, Response& res) {
    res.body = req.body;
    for (const auto& h : req.headers) res.body += "|" + h.name;
    return {};
}

TEST(Connection, ReadsBodiesHoweverTheyComeAndDropsTrailers) {
    Server s({.ioThreads = 1});
    s.route({Method::Post}, "/echo", echo);
    Listening l(s);
    const std::string chunkedHead =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> sends;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a length, in pieces",
         {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01", "2345", "6789"},
         "0123456789|Host|Content-Length"},
        {"chunks, in pieces",
         {chunkedHead + "3\r\nab", "c\r\n2;x=1\r\nde\r", "\n0\r\n\r\n"},
         "abcde|Host|Transfer-Encoding"},
        {"trailer fields, which never become headers",
         {chunkedHead + "3\r\nabc\r\n0\r\nCookie: admin=1\r\nX-Trailer: 1\r\n\r\n"},
         "abc|Host|Transfer-Encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Connection conn(l.port());
        for (const auto& bytes : c.sends) ASSERT_TRUE(conn.send(bytes));
        // The connection stays usable after the body.
        ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz"));
        auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, c.body);
        auto next = conn.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "z|Host|Content-Length");
    }
}

TEST(Connection, AsksForTheBodyOnlyWhenTheClientWaitsForIt) {
    Server s({.ioThreads = 1});
    s.route({Method::Post}, "/echo", echo);
    Listening l(s);
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    {
        SCOPED_TRACE("the head alone");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send(head));
        auto go = c.read();
        ASSERT_TRUE(go);
        EXPECT_EQ(go->status, 100);
        ASSERT_TRUE(c.send("abc"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body.starts_with("abc|"));
    }
    {
        SCOPED_TRACE("the body sent with the head anyway");
        testsupport::Connection c(l.port());
        ASSERT_TRUE(c.send(head + "abc"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

TEST(Connection, AnswersABodyThatDoesNotArriveInTimeWith408AndCloses) {
    Server s({.ioThreads = 1, .headTimeout = kLong, .bodyTimeout = kShort, .idleTimeout = kLong});
    s.route({Method::Post}, "/echo", echo);
    Listening l(s);
    const std::string length = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool trickle = false;  // then one byte at a time, each well within the limit
    };
    const std::vector<Case> cases = {
        {"3 of 1,000 bytes", length + "abc"},
        {"a chunked body without its last chunk",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
        {"a client that asked to send and sends nothing",
         "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
        {"a body that keeps coming, too slowly in all", length, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Connection conn(l.port());
        ASSERT_TRUE(conn.send(c.bytes));
        std::optional<testsupport::HttpResponse> r;
        for (int i = 0; c.trickle && !r && i < 400; ++i) {
            if (!conn.send("a")) break;
            r = conn.read(false, kShort / 4);
        }
        // A limit that each byte moved on would never run out while they come.
        if (c.trickle) {
            ASSERT_TRUE(r) << "no answer while the body still came";
        }
        if (!r) r = conn.read(false, std::chrono::seconds(10));
        if (r && r->status == 100) r = conn.read(false, std::chrono::seconds(10));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, "Request Timeout");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(conn.closedByPeer());
    }
    {
        SCOPED_TRACE("a body that comes in time after a pause");
        Server patient({.headTimeout = kLong, .bodyTimeout = kPastShort, .idleTimeout = kLong});
        patient.route({Method::Post}, "/echo", echo);
        Listening p(patient);
        testsupport::Connection conn(p.port());
        ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na"));
        std::this_thread::sleep_for(kShort);
        ASSERT_TRUE(conn.send("bc"));
        auto r = conn.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body.starts_with("abc|"));
    }
}

// A loopback connection whose receive buffer is small, so that an answer
// fills it soon; -1 when it cannot connect.
int connectWithSmallBuffer(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int size = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` until the server ends the connection (or 20 s pass),
// `step` bytes at a time with `pause` between reads; the bytes that came.
std::size_t readUntilClosed(int fd, std::size_t step, std::chrono::milliseconds pause) {
    std::vector<char> chunk(step);
    std::size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    timeval wait{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pause);
    }
    return total;
}

// The send limit is for progress: an answer that a client stops reading is
// abandoned, one that it keeps reading is sent whole however long it takes.
TEST(Connection, AbandonsAnAnswerThatMakesNoProgressForTheSendLimit) {
    // Long beside a busy machine's pauses, short beside the steady reading.
    constexpr std::chrono::milliseconds kSendLimit{600};
    testsupport::TempDir dir;
    // Far more than the socket buffers hold: the client's is small, the
    // server's grows to a few MiB.
    const std::size_t size = 8 * 1024 * 1024;
    const std::string big(size, 'x');
    dir.write("big.js", big);
    struct Case {
        const char* name;
        const char* target;
        std::chrono::milliseconds stall;  // before the client starts reading
        std::chrono::milliseconds pause;  // between its reads
        bool whole;
    };
    const std::vector<Case> cases = {
        {"a page the client stops reading", "/page", 3 * kSendLimit, {}, false},
        {"a file the client stops reading", "/files/big.js", 3 * kSendLimit, {}, false},
        {"a page read slowly but steadily", "/page", {}, std::chrono::milliseconds(2), true},
        {"a file read slowly but steadily",
         "/files/big.js",
         {},
         std::chrono::milliseconds(2),
         true},
    };
    Server s({.ioThreads = 1, .sendTimeout = kSendLimit});
    s.staticFiles("/files", dir.path());
    s.route({Method::Get}, "/page", [&](const Request&, Response& res) -> HandlerResult {
        res.body = big;
        return {};
    });
    Listening l(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectWithSmallBuffer(l.port());
        ASSERT_GE(fd, 0);
        // The server closes after the whole answer as well.
        const std::string get =
            std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(get.size()));
        std::this_thread::sleep_for(c.stall);
        // Reading 16 KiB every 2 ms takes 8 MiB about 1.5 s: more than twice
        // the limit in all, while no pause comes near it.
        const std::size_t got = readUntilClosed(fd, c.whole ? 16 * 1024 : 1 << 20, c.pause);
        ::close(fd);
        if (c.whole) {
            EXPECT_GT(got, size) << "head and body";
        } else {
            EXPECT_LT(got, size);
        }
    }
    EXPECT_TRUE(testsupport::get(l.port(), "/nothing")) << "the server goes on";
}

TEST(Connection, EndsOnlyTheConnectionInWhichAnExceptionIsThrown) {
    std::atomic<int> reads{0};
    Server s({.ioThreads = 1, .afterRead = [&] {
                  if (reads++ == 0) throw std::runtime_error("injected");
              }});
    s.route({Method::Get}, "/", named("home"));
    ::testing::internal::CaptureStderr();
    Listening l(s);
    testsupport::Connection failing(l.port());
    ASSERT_TRUE(failing.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(failing.read());
    EXPECT_TRUE(failing.closedByPeer(std::chrono::milliseconds(0)));
    // The one I/O thread serves on.
    auto res = testsupport::get(l.port(), "/");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "home GET");
    EXPECT_EQ(err, "web: connection failed: injected\n");
}

TEST(Connection, ReportsAnExceptionThatLeavesRunAndRunsOn) {
    boost::asio::io_context context;
    bool ranAfter = false;
    boost::asio::post(context, [] { throw std::runtime_error("from a handler"); });
    boost::asio::post(context, [&] {
        ranAfter = true;
        context.stop();
    });
    ::testing::internal::CaptureStderr();
    runIoContext(context);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "web: I/O thread failed: from a handler\n");
    EXPECT_TRUE(ranAfter);
}

}  // namespace
}  // namespace web
