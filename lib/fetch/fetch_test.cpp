/*
 * Tests get() end to end over real loopback sockets, and checks mayCarryCredentials(), proxyFor()
 * and formatDuration() by calling them directly with tables of cases. In a typical network test,
 * fetchAll() calls get() on the test's thread while a ScriptedPeer thread reads the request, asks
 * the test's script for a reply and sends those bytes back raw. The test then checks the result
 * and, through heads() and connections(), what reached the peer. Scripts run on the peer's thread,
 * so whatever they capture by reference must be declared before the peer and so outlive it.
 */
#include "lib/fetch/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/fetch/proxy.h"
#include "tests/support/loopback_listener.h"

namespace fetch {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 that answers each request head with bytes a test
// scripts, so that tests can send what a real server never would (cut
// bodies, resets, odd status lines, a TLS peer that stays silent).
class ScriptedPeer {
  public:
    struct Reply {
        std::string bytes;
        // What happens to the socket once the bytes are sent. KeepOpen goes on polling it for
        // another request, Close ends it in the normal way, Reset aborts it, and Stall leaves it
        // open but neither reads nor writes it again until the peer is destroyed.
        enum class Then { KeepOpen, Close, Reset, Stall } then = Then::KeepOpen;
    };
    // Gets the request head (up to the blank line) and the request's number.
    using Script = std::function<Reply(const std::string& head, int n)>;

    // With readRequests false the peer accepts connections and discards what arrives, so the
    // script is never called and nothing is ever answered.
    explicit ScriptedPeer(Script script, bool readRequests = true)
        : script_(std::move(script)), readRequests_(readRequests) {
        auto listener = testsupport::listenOnLoopback(16);
        listener_ = listener.fd;
        port_ = listener.port;
        // Started last, once listener_ and port_ are set. Neither is written again, so both
        // threads may read them without a lock.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: run() must have ended before listener_ is closed under it and before
    // open_, which it fills without a lock, is read here. The wait is short because run() wakes
    // from poll() at least every 20 ms to look at stop_, unless a script or a send is still in
    // progress.
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
        for (int fd : open_) close(fd);
    }
    int port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Counts accepted connections, including those that never sent a request. Fewer connections
    // than requests means that the client reused one.
    int connections() const { return connections_; }
    // Returns a copy made under the lock, because run() may still be appending while the test
    // looks at the result.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    // One thread serves all connections in turn. Each round rebuilds the poll set, accepts at most
    // one new connection, then reads once from each connection that has something to read. A
    // script or a send that blocks therefore holds up the other connections too.
    void run() {
        std::vector<std::pair<int, std::string>> conns;
        int requests = 0;
        while (!stop_) {
            // Slot 0 is the listener and slot i belongs to conns[i - 1]. The loop below relies on
            // that pairing.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& c : conns) fds.push_back({c.first, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    ++connections_;
                    // Appended behind the connections already polled, so the pairing holds. The
                    // new one has no slot in fds yet and is first read in the next round.
                    conns.emplace_back(fd, std::string());
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                // These are references into conns: setting fd to -1 marks the entry as finished.
                // The entry is erased only after the loop, since removing it here would shift the
                // later ones away from their slots.
                auto& [fd, buf] = conns[i - 1];
                if (!readRequests_) {
                    char sink[4096];
                    if (recv(fd, sink, sizeof sink, 0) <= 0) fd = closeQuietly(fd);
                    continue;
                }
                char chunk[8192];
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    fd = closeQuietly(fd);
                    continue;
                }
                // A head may arrive in several pieces, or several heads in one. The buffer keeps
                // whatever follows the last complete head for the next read.
                buf.append(chunk, static_cast<size_t>(n));
                std::size_t end;
                // The check of fd stops the loop once a reply has closed or parked the connection,
                // even if another complete head is already buffered.
                while (fd >= 0 && (end = buf.find("\r\n\r\n")) != std::string::npos) {
                    std::string head = buf.substr(0, end + 4);
                    buf.erase(0, end + 4);
                    {
                        // Recorded before the reply is sent, so a test whose get() has returned
                        // with an answer is sure to find the request in heads(). The inner block
                        // releases the lock before the script runs.
                        std::lock_guard lock(mutex_);
                        heads_.push_back(head);
                    }
                    // The number counts requests over all connections of this peer, starting at 0,
                    // so a script sees the same sequence whether or not the client reuses a
                    // connection.
                    Reply r = script_(head, requests++);
                    sendAll(fd, r.bytes);
                    if (r.then == Reply::Then::Close) {
                        fd = closeQuietly(fd);
                    } else if (r.then == Reply::Then::Reset) {
                        // Lingering switched on with a time of zero makes close() drop unsent data
                        // and send a TCP reset instead of an orderly end, which the client sees as
                        // a failed read.
                        linger l{1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                        fd = closeQuietly(fd);
                    } else if (r.then == Reply::Then::Stall) {
                        // Handed over to open_, which the destructor closes. With fd at -1 the
                        // entry leaves conns, so the socket is no longer polled and the client
                        // just sees silence.
                        open_.push_back(fd);
                        fd = -1;
                    }
                }
            }
            std::erase_if(conns, [](const auto& c) { return c.first < 0; });
        }
        for (auto& c : conns) close(c.first);
    }
    // Returns -1 so that the caller can close the socket and mark its entry as finished in one
    // assignment.
    static int closeQuietly(int fd) {
        close(fd);
        return -1;
    }
    // send() may take only part of the bytes, hence the loop. An error ends it quietly, because
    // some tests make the client hang up in the middle of a reply; MSG_NOSIGNAL keeps that from
    // killing the test process with SIGPIPE.
    static void sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    Script script_;
    bool readRequests_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Stalled sockets. Only run() touches this until the destructor has joined the thread.
    std::vector<int> open_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

using Reply = ScriptedPeer::Reply;

// A 200 reply whose Content-Length matches the body, so the client knows where it ends and the
// connection can serve another request. `extra` holds whole header lines, each with its own CR LF;
// the blank line is added here.
Reply ok(std::string body, std::string extra = "") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
            "\r\n" + body};
}

std::string headerOf(const std::string& head, std::string_view name) {
    std::string lowerHead;
    for (char c : head) lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, and the colon ends the name,
    // so "Accept" does not match "Accept-Encoding".
    std::string key = "\r\n" + std::string(name) + ":";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "<none>";
    std::size_t start = at + key.size();
    std::size_t end = head.find("\r\n", start);
    // Cut from the original head, whose offsets match the lowered copy byte for byte, so the value
    // keeps its letter case. Only leading spaces are removed; blanks inside the value stay.
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// The outcome of get() beside the body pieces joined together. After a failure the body may hold
// the part that was delivered before it.
struct Collected {
    std::expected<Head, std::string> result;
    std::string body;
};

Collected fetchAll(const std::string& url, std::vector<Header> headers = {},
                   const Options& options = {}) {
    // Starts as an error, because a default-constructed std::expected would hold an empty Head and
    // count as success.
    Collected c{std::unexpected(std::string()), {}};
    c.result = get(
        url, headers, [](const Head&) { return true; },
        [&](std::string_view piece) -> std::expected<void, std::string> {
            c.body.append(piece);
            return {};
        },
        options);
    return c;
}

TEST(Fetch, ReportsTheStatusLineAsReceivedAndStreamsTheBody) {
    struct Case {
        std::string statusLine;
        int status;
        std::string text;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200, "200 OK"},
        {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
        {"HTTP/1.1 204 No Content", 204, "204 No Content"},
        {"HTTP/1.1 299 Something Else Entirely", 299, "299 Something Else Entirely"},
        {"HTTP/1.1 503", 503, "503"},
        // The reason phrase is the peer's text: its control bytes are escaped.
        {"HTTP/1.1 400 Bad \x1b[2J\x1b[31mRequest\x7f", 400,
         "400 Bad \\x1b[2J\\x1b[31mRequest\\x7f"},
        {"HTTP/1.1 404 Not\tFound", 404, "404 Not\\x09Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        // A 204 answer has no body by the rules of HTTP, so the script sends none and the test
        // expects none.
        bool noBody = c.status == 204;
        ScriptedPeer peer([&](const std::string&, int) {
            return Reply{c.statusLine + "\r\nContent-Length: " + (noBody ? "0" : "5") +
                         "\r\nX-Extra: yes\r\n\r\n" + (noBody ? "" : "hello")};
        });
        Collected got = fetchAll(peer.url("/p?q=1"));
        ASSERT_TRUE(got.result.has_value()) << got.result.error();
        EXPECT_EQ(got.result->status, c.status);
        EXPECT_EQ(got.result->statusText, c.text);
        EXPECT_EQ(got.body, noBody ? "" : "hello");
        bool found = false;
        for (const auto& [n, v] : got.result->headers) found |= n == "X-Extra" && v == "yes";
        EXPECT_TRUE(found);
    }
}

// Three calls in a row must share one connection. The query's %3A must not be decoded and the two
// spaces inside the token must survive, as the request is compared byte for byte.
TEST(Fetch, SendsHeadersAsGivenAndReusesTheConnection) {
    ScriptedPeer peer([](const std::string&, int) { return ok("{}"); });
    for (int i = 0; i < 3; ++i) {
        Collected got = fetchAll(peer.url("/a?b=c%3A"), {{"Authorization", "Bearer  tok en"}},
                                 Options{.userAgent = "Solvik"});
        ASSERT_TRUE(got.result.has_value()) << got.result.error();
    }
    auto heads = peer.heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_TRUE(heads[0].starts_with("GET /a?b=c%3A HTTP/1.1\r\n")) << heads[0];
    EXPECT_EQ(headerOf(heads[0], "Authorization"), "Bearer  tok en");
    EXPECT_EQ(headerOf(heads[0], "User-Agent"), "Solvik");
    EXPECT_EQ(headerOf(heads[0], "Accept-Encoding"), "gzip");
    // Host, User-Agent and the compression offer are the client's own; no Accept.
    EXPECT_EQ(headerOf(heads[0], "Accept"), "<none>");
    EXPECT_EQ(peer.connections(), 1) << "the pool keeps the connection for the next call";

    // A caller's own Accept goes out as given.
    ASSERT_TRUE(fetchAll(peer.url("/j"), {{"accept", "application/json"}}).result);
    EXPECT_EQ(headerOf(peer.heads().back(), "Accept"), "application/json");
}

TEST(Fetch, RefusesHeaderTextThatWouldBreakTheLineBeforeConnecting) {
    struct Case {
        const char* name;
        Header header;
        std::string error;  // after `Get "<url>": `; empty when the request goes out
    } cases[] = {
        {"plain token", {"Authorization", "Bearer tok"}, ""},
        {"empty value", {"X-Empty", ""}, ""},
        {"tab and high bytes", {"X-Odd", "a\tb \xc3\xa9"}, ""},
        {"CR LF injecting a header",
         {"Authorization", "Bearer tok\r\nX-Injected: 1"},
         "invalid header field value for \"Authorization\""},
        {"LF alone",
         {"Authorization", "Bearer tok\nX-Injected: 1"},
         "invalid header field value for \"Authorization\""},
        {"CR alone",
         {"Authorization", "Bearer tok\r"},
         "invalid header field value for \"Authorization\""},
        {"NUL",
         {"Authorization", std::string("Bearer t\0k", 10)},
         "invalid header field value for \"Authorization\""},
        {"line break in the name",
         {"X-A\r\nX-Injected", "1"},
         "invalid header field name \"X-A\\x0d\\x0aX-Injected\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([](const std::string&, int) { return ok("{}"); });
        // A valid header goes first, so the refused cases also show that one bad header stops the
        // whole request and not just its own line.
        Collected got = fetchAll(peer.url("/h"), {{"X-First", "kept"}, c.header});
        if (c.error.empty()) {
            ASSERT_TRUE(got.result.has_value()) << got.result.error();
            ASSERT_EQ(peer.heads().size(), 1u);
            EXPECT_EQ(headerOf(peer.heads()[0], c.header.first), c.header.second);
            continue;
        }
        ASSERT_FALSE(got.result.has_value());
        EXPECT_EQ(got.result.error(), "Get \"" + peer.url("/h") + "\": " + c.error);
        EXPECT_EQ(peer.connections(), 0) << "nothing may reach the peer";
    }
}

// The peer announces 100000 bytes, sends 2 and then goes silent. A client that tried to read the
// body would run into the 5 s limit and fail, so success shows that it stopped at the head; zero
// pieces shows that the 2 bytes were not passed on either.
TEST(Fetch, RefusedBodyIsNotRead) {
    ScriptedPeer peer([](const std::string&, int) {
        return Reply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\nxx",
                     Reply::Then::Stall};
    });
    int pieces = 0;
    auto r = get(
        peer.url(), {}, [](const Head& h) { return h.status == 200; },
        [&](std::string_view) -> std::expected<void, std::string> {
            ++pieces;
            return {};
        },
        Options{.totalTimeout = 5s});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->statusText, "500 Internal Server Error");
    EXPECT_EQ(pieces, 0);
}

// Compresses the text in one call. zlib takes the wrapper from windowBits: 15 gives the zlib
// format that HTTP calls "deflate", and 15 + 16 = 31 gives gzip.
std::string gzipped(std::string_view text, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives the worst-case size, so a single deflate() with Z_FINISH has room for
    // the whole output; total_out then trims the string to what was written.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Fetch, DecodesCompressedBodies) {
    std::string text(100000, 'x');
    // The request offers only gzip, yet a peer may answer with deflate all the same, and that body
    // must arrive decoded too.
    for (auto [coding, bits] : {std::pair{"gzip", 31}, std::pair{"deflate", 15}}) {
        SCOPED_TRACE(coding);
        std::string packed = gzipped(text, bits);
        ScriptedPeer peer([&](const std::string&, int) {
            return ok(packed, std::string("Content-Encoding: ") + coding + "\r\n");
        });
        Collected got = fetchAll(peer.url());
        ASSERT_TRUE(got.result.has_value()) << got.result.error();
        EXPECT_EQ(got.body, text);
    }
}

// Each reply breaks in its own way. In the cut body, 10 bytes are announced and 3 sent, which
// leaves the 7 in the message. The cap of 2000 is no whole number of MiB, so its message counts in
// bytes.
TEST(Fetch, TransportFailuresNameTheUrl) {
    struct Case {
        const char* name;
        Reply reply;
        Options options;
        std::string cause;  // what the text after `Get "<url>": ` starts with
    } cases[] = {
        {"cut body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::Close},
         {},
         "transfer closed with 7 bytes remaining"},
        {"reset mid-body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(50000, 'a'),
          Reply::Then::Reset},
         {},
         "Recv failure"},
        {"stalled body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::Stall},
         {.totalTimeout = 300ms},
         "timeout after 300ms"},
        {"silent after the request",
         {"", Reply::Then::Stall},
         {.totalTimeout = 1500ms},
         "timeout after 1.5s"},
        {"body over the cap",
         ok(std::string(3000, 'b')),
         {.maxBodyBytes = 2000},
         "response body larger than 2000 bytes"},
        {"bad gzip",
         ok("not gzip at all", "Content-Encoding: gzip\r\n"),
         {},
         "Error while processing content unencoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](const std::string&, int) { return c.reply; });
        std::string url = peer.url("/x?y=1");
        Collected got = fetchAll(url, {}, c.options);
        ASSERT_FALSE(got.result.has_value());
        std::string prefix = "Get \"" + url + "\": ";
        EXPECT_EQ(got.result.error().substr(0, prefix.size()), prefix);
        // Only the start of the cause is compared, since libcurl's own messages may go on with
        // further detail.
        EXPECT_EQ(got.result.error().substr(prefix.size(), c.cause.size()), c.cause)
            << got.result.error();
    }
}

// The cap is 1 << 20 = 1048576 bytes, exactly 1 MiB, hence the unit in the message. The peer
// announces far more, sends 2 MiB and stalls, so the failure must come from the cap and not from
// the end of the body.
TEST(Fetch, BodyCapInWholeMiBReadsInMiB) {
    ScriptedPeer peer([](const std::string&, int) {
        return Reply{
            "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n" + std::string(2 << 20, 'c'),
            Reply::Then::Stall};
    });
    Collected got = fetchAll(peer.url(), {}, Options{.maxBodyBytes = 1 << 20});
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), "Get \"" + peer.url() + "\": response body larger than 1 MiB");
}

// The text must come back without the `Get "<url>": ` prefix that transport failures carry, so
// that a caller can tell its own error by its exact words.
TEST(Fetch, BodyHandlerErrorComesBackUnchanged) {
    ScriptedPeer peer([](const std::string&, int) { return ok("12345"); });
    auto r = get(
        peer.url(), {}, [](const Head&) { return true; },
        [](std::string_view) -> std::expected<void, std::string> {
            return std::unexpected(std::string("invalid character 'x'"));
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid character 'x'");
}

TEST(Fetch, ConnectionRefusedAndUnparsableUrls) {
    int port;
    {
        // This peer lives only to the end of the block. Its port was valid a moment ago and now
        // has no listener, so connecting to it is refused.
        ScriptedPeer peer([](const std::string&, int) { return ok(""); });
        port = peer.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api";
    Collected refused = fetchAll(url);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_TRUE(refused.result.error().starts_with("Get \"" + url + "\": "))
        << refused.result.error();

    // The bracket of the IPv6 literal is never closed, so this fails as a parse error. The ftp
    // address below parses well and is turned down for its scheme, which is why that message
    // begins with Get.
    Collected bad = fetchAll("http://[::1/api");
    ASSERT_FALSE(bad.result.has_value());
    EXPECT_TRUE(bad.result.error().starts_with("parse \"http://[::1/api\": "))
        << bad.result.error();

    Collected scheme = fetchAll("ftp://127.0.0.1/api");
    ASSERT_FALSE(scheme.result.has_value());
    EXPECT_EQ(scheme.result.error(),
              "Get \"ftp://127.0.0.1/api\": unsupported protocol scheme \"ftp\"");
}

TEST(Fetch, TlsHandshakeHasItsOwnLimit) {
    // Accepts the connection and never answers the ClientHello.
    ScriptedPeer peer([](const std::string&, int) { return Reply{}; }, /*readRequests=*/false);
    std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    auto start = std::chrono::steady_clock::now();
    Collected got = fetchAll(url, {}, Options{.tlsHandshakeTimeout = 300ms, .totalTimeout = 10s});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), "Get \"" + url + "\": TLS handshake timeout");
    // Tells the two limits apart by time as well as by text: the handshake limit is 300 ms, while
    // the limit for the whole exchange would end it only after 10 s.
    EXPECT_LT(took, 5s);
}

// A TLS peer whose certificate no system root signed: the handshake must fail.
TEST(Fetch, ChecksCertificatesAgainstTheSystemRoots) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself, so there is no chain that
    // could lead to a system root.
    X509_set_issuer_name(cert, name);
    // Comes after the fields are filled in, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one; getsockname() reads it back for
    // the URL.
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 4);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket already listens, so the client can connect before this thread reaches accept().
    // The thread serves exactly one connection.
    std::thread server([&] {
        int fd = accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);  // fails once the client refuses the certificate
        SSL_free(ssl);
        // SSL_free() leaves a descriptor given through SSL_set_fd() open, so it is closed by hand.
        close(fd);
    });
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    Collected got = fetchAll(url);
    // The thread uses ctx and listener, so it must end before they are released. The assertions
    // come after the clean-up because a failed ASSERT returns from the test at once.
    server.join();
    close(listener);
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(got.result.error().starts_with("Get \"" + url + "\": SSL certificate problem"))
        << got.result.error();
}

TEST(Fetch, FollowsRedirectsUpToTheLimit) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    ScriptedPeer peer([](const std::string& head, int) {
        std::size_t at = head.find("/hop/");
        // Skips the 5 characters of "/hop/"; atoi() stops at the space before "HTTP/1.1".
        int n = std::atoi(head.c_str() + at + 5);
        if (n == 0) return ok("arrived");
        return Reply{"HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n - 1) +
                     "\r\nContent-Length: 0\r\n\r\n"};
    });
    Collected ten = fetchAll(peer.url("/hop/10"));
    ASSERT_TRUE(ten.result.has_value()) << ten.result.error();
    EXPECT_EQ(ten.body, "arrived");
    EXPECT_EQ(ten.result->url, peer.url("/hop/0"));

    Collected eleven = fetchAll(peer.url("/hop/11"));
    ASSERT_FALSE(eleven.result.has_value());
    // Ten redirects lead from /hop/11 to /hop/1. Its answer is the eleventh, so the error names
    // the target that was not fetched, /hop/0.
    EXPECT_EQ(eleven.result.error(),
              "Get \"" + peer.url("/hop/0") + "\": stopped after 10 redirects");
}

TEST(Fetch, AuthorizationStaysWithTheOriginalHostAndPort) {
    struct Case {
        const char* name;
        std::vector<std::string> hops;  // Location values in turn; PORT is the peer's port
        bool sent;                      // whether the final request carries Authorization
    } cases[] = {
        {"same host and port", {"/end"}, true},
        {"absolute, same host and port", {"http://127.0.0.1:PORT/end"}, true},
        {"other host name, same port", {"http://localhost:PORT/end"}, false},
        {"other port", {"http://127.0.0.1:OTHER/end"}, false},
        {"away and back", {"http://localhost:PORT/back", "http://127.0.0.1:PORT/end"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in after the peer is built, since its port is not known before then. It is atomic
        // because the script reads it on the peer's thread.
        std::atomic<int> self{0};
        ScriptedPeer other([](const std::string&, int) { return ok("other"); });
        auto expand = [&](std::string s) {
            for (auto [key, port] : {std::pair{"PORT", self.load()}, {"OTHER", other.port()}}) {
                if (auto at = s.find(key); at != std::string::npos) {
                    s.replace(at, std::string_view(key).size(), std::to_string(port));
                }
            }
            return s;
        };
        ScriptedPeer peer([&](const std::string& head, int n) {
            if (head.starts_with("GET /end ")) return ok("end");
            return Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                         expand(c.hops[static_cast<std::size_t>(n)]) +
                         "\r\nContent-Length: 0\r\n\r\n"};
        });
        self = peer.port();
        Collected got =
            fetchAll(peer.url("/start"), {{"Authorization", "Bearer t"}, {"X-Other", "kept"}});
        ASSERT_TRUE(got.result.has_value()) << got.result.error();
        std::vector<std::string> heads = peer.heads();
        // The second peer can only receive the last request of a chain, so appending its heads
        // keeps the final request at the back.
        for (const auto& h : other.heads()) heads.push_back(h);
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(headerOf(heads.front(), "Authorization"), "Bearer t");
        const std::string& last = heads.back();
        EXPECT_TRUE(last.starts_with("GET /end ")) << last;
        EXPECT_EQ(headerOf(last, "Authorization"), c.sent ? "Bearer t" : "<none>");
        EXPECT_EQ(headerOf(last, "X-Other"), "kept");
    }
}

TEST(Fetch, ALocationThatCannotBeReadIsNamedOnOneLine) {
    ScriptedPeer peer([](const std::string&, int) {
        return Reply{
            "HTTP/1.1 302 Found\r\nLocation: http://ha\x1b[2J\x7f.local/\r\n"
            "Content-Length: 0\r\n\r\n"};
    });
    Collected got = fetchAll(peer.url("/start"));
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(got.result.error().starts_with("Get \"" + peer.url("/start") +
                                               "\": failed to parse Location header "
                                               "\"http://ha\\x1b[2J\\x7f.local/\": "))
        << got.result.error();
    // No raw control byte may remain in the message. Where char is signed, a byte above 0x7f is
    // negative and fails here as well.
    for (char c : got.result.error()) EXPECT_FALSE(c < 0x20 || c == 0x7f) << int(c);
}

TEST(Fetch, CredentialsFollowOnlyToTheSameHostOrASubdomainOnTheSamePort) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        bool sent;
    } cases[] = {
        {"same host and port", "http://ha.local:8123/a", "http://ha.local:8123/b", true},
        {"subdomain", "http://ha.local:8123/", "http://api.ha.local:8123/", true},
        {"subdomain of a subdomain", "http://ha.local:8123/", "http://a.b.ha.local:8123/", true},
        {"look-alike host", "http://ha.local:8123/", "http://evilha.local:8123/", false},
        {"look-alike with a dot inside", "http://ha.local:8123/", "http://x.evilha.local:8123/",
         false},
        {"parent domain", "http://api.ha.local:8123/", "http://ha.local:8123/", false},
        {"sibling subdomain", "http://api.ha.local:8123/", "http://web.ha.local:8123/", false},
        {"subdomain of a one-label host", "http://local:8123/", "http://ha.local:8123/", true},
        {"other port", "http://ha.local:8123/", "http://ha.local:8124/", false},
        {"subdomain on another port", "http://ha.local:8123/", "http://api.ha.local:443/", false},
        {"explicit default port", "http://ha.local/", "http://ha.local:80/", true},
        {"other scheme, so another default port", "http://ha.local/", "https://ha.local/", false},
        {"other scheme on the same port", "https://ha.local:8123/", "http://ha.local:8123/", true},
        {"same IPv6 literal", "http://[::1]:8123/", "http://[::1]:8123/x", true},
        {"other IPv6 literal", "http://[::1]:8123/", "http://[::2]:8123/", false},
        {"IPv6 literal ending in the host's text", "http://1:8123/", "http://[::1]:8123/", false},
        {"name to IPv6 literal", "http://ha.local:8123/", "http://[::1]:8123/", false},
        {"IPv4 ending in the host's text", "http://0.1:8123/", "http://10.0.0.1:8123/", false},
        {"same IPv4 literal", "http://192.168.1.5:8123/", "http://192.168.1.5:8123/x", true},
        {"a name under an IPv4 literal", "http://192.168.1.5:8123/", "http://x.192.168.1.5:8123/",
         false},
        {"a name under an IPv6 literal", "http://[::1]:8123/", "http://x.[::1]:8123/", false},
        {"another IPv4 literal", "http://192.168.1.5:8123/", "http://192.168.1.6:8123/", false},
        {"letter case of the host", "http://HA.local:8123/", "http://ha.LOCAL:8123/", true},
        {"letter case of a subdomain", "http://ha.local:8123/", "http://API.Ha.Local:8123/", true},
        {"trailing dot added", "http://ha.local:8123/", "http://ha.local.:8123/", false},
        {"trailing dot on both", "http://ha.local.:8123/", "http://api.ha.local.:8123/", true},
        {"unparsable target", "http://ha.local:8123/", "http://ha.local:99999/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.from + " -> " + c.to);
        EXPECT_EQ(mayCarryCredentials(c.from, c.to), c.sent);
    }
}

TEST(Proxy, PicksTheSchemesProxyUnlessNoProxyNamesTheHost) {
    // The values serve http, https and the exceptions, in that order. A plain name excepts the
    // host and its subdomains, while a leading "." or "*." excepts the subdomains only. A network
    // matches by its prefix, an entry with a port matches that port alone, and blanks around the
    // commas do not count.
    ProxyEnvironment env{"http://p:3128", "proxy.lan:8080",
                         "skip.example, .sub.example,*.star.example, 10.0.0.0/8, 192.168.1.5, "
                         "ported.example:8123, [2001:db8::1]"};
    struct Case {
        const char* scheme;
        const char* host;
        const char* port;
        const char* want;
    } cases[] = {
        {"http", "ha.example", "80", "http://p:3128"},
        {"https", "ha.example", "443", "http://proxy.lan:8080"},
        {"http", "localhost", "8123", ""},
        {"http", "127.0.0.1", "8123", ""},
        {"http", "127.9.9.9", "8123", ""},
        {"http", "[::1]", "8123", ""},
        {"http", "skip.example", "80", ""},
        {"http", "a.skip.example", "80", ""},
        {"http", "sub.example", "80", "http://p:3128"},
        {"http", "x.sub.example", "80", ""},
        {"http", "star.example", "80", "http://p:3128"},
        {"http", "x.star.example", "80", ""},
        {"http", "10.1.2.3", "80", ""},
        {"http", "11.1.2.3", "80", "http://p:3128"},
        {"http", "192.168.1.5", "80", ""},
        {"http", "ported.example", "8123", ""},
        {"http", "ported.example", "80", "http://p:3128"},
        {"http", "[2001:db8::1]", "80", ""},
        {"http", "HA.EXAMPLE", "80", "http://p:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + ":" + c.port);
        EXPECT_EQ(proxyFor(env, c.scheme, c.host, c.port), c.want);
    }
    // A lone "*" turns the proxy off for a host that no other entry names.
    EXPECT_EQ(proxyFor(ProxyEnvironment{"http://p", "", "*"}, "http", "ha.example", "80"), "");
    EXPECT_EQ(proxyFor(ProxyEnvironment{"", "", ""}, "http", "ha.example", "80"), "");
}

TEST(Proxy, RequestsGoThroughTheProxyFromTheEnvironment) {
    ScriptedPeer proxy([](const std::string&, int) { return ok("via proxy"); });
    setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    // Names under .invalid are reserved and never resolve, so an answer can only have come through
    // the proxy.
    Collected got =
        fetchAll("http://homeassistant.invalid:8123/api/x?y=1", {{"Authorization", "Bearer t"}});
    // Cleared before the first assertion, since a failed ASSERT would leave the variable set for
    // the tests that run later in this process.
    unsetenv("HTTP_PROXY");
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    EXPECT_EQ(got.body, "via proxy");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    // A plain http request to a proxy carries the whole URL in its first line, which is how the
    // proxy learns where to send it.
    EXPECT_TRUE(heads[0].starts_with("GET http://homeassistant.invalid:8123/api/x?y=1 HTTP/1.1"))
        << heads[0];
}

TEST(Duration, ReadsLikeGo) {
    // Minutes are not split off, so a full minute stays "60s". Below one second the text counts in
    // ms; above it, the fraction loses its trailing zeros: 1500 ms gives "1.5s" and 1001 ms gives
    // "1.001s".
    EXPECT_EQ(formatDuration(60s), "60s");
    EXPECT_EQ(formatDuration(1500ms), "1.5s");
    EXPECT_EQ(formatDuration(250ms), "250ms");
    EXPECT_EQ(formatDuration(1001ms), "1.001s");
}

}  // namespace
}  // namespace fetch
