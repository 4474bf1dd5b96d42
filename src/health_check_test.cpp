// `solvik --health-check` against peers that answer badly: what it prints and
// that it ends, whatever comes back.

#include "src/health_check.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace solvik {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 that reads the request head and then runs `answer` on
// the connection; it stops when the check hangs up.
class Peer {
  public:
    using Answer = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit Peer(Answer answer) : answer_(std::move(answer)) {
        auto l = testsupport::listenOnLoopback(4);
        fd_ = l.fd;
        port_ = l.port;
        // Started last, because serve() reads fd_ as soon as the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        // Set before the join, which would otherwise wait forever for a peer that nobody connected
        // to. The listener is closed only after the join, since serve() polls and accepts on it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

  private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of 50 ms so that a stop is noticed even when no connection comes.
        while (!stop_ && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop_) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        // Takes in the whole request head before answering: closing a socket with unread input can
        // reset the connection and lose the answer on its way.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        answer_(c, stop_);
        ::close(c);
    }
    Answer answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the test's thread sets it while the peer's thread reads it, in serve() and
    // inside the answer.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends `bytes`; false once the check has hung up.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // The check may hang up in the middle of an answer; MSG_NOSIGNAL turns that into a failed
        // send instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Checked {
    int status;
    std::string log;
};

Checked check(const std::string& port, std::chrono::milliseconds timeout = 5s) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    int status = healthCheck(port, timeout, log);
    // Closing the stream brings `text` and `size` up to date, so it comes before the copy. The
    // buffer then belongs to the caller, hence the free.
    std::fclose(log);
    Checked c{status, std::string(text, size)};
    std::free(text);
    return c;
}

// Each answer lacks a 200, so the check returns 1 and quotes the first line. The answer with bare
// line feeds has no "\r\n" at all: the check reads on until the peer closes, and the cut at "\n"
// happens only when the line is shown. With 5000 bytes before the line end, reading stops at 4607
// bytes at most (4095 and one more read of 512), so that line end is never reached.
TEST(HealthCheck, ShowsOneLineOfAWrongAnswerCutAndEscaped) {
    const struct {
        const char* name;
        std::string answer;
        std::string shown;
    } cases[] = {
        {"another status", "HTTP/1.1 503 Service Unavailable\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable"},
        {"only the first line", "HTTP/1.1 404 Not Found\r\nX-Second: line\r\n\r\nbody",
         "HTTP/1.1 404 Not Found"},
        {"control bytes", "HTTP/1.1 500 \x1b[2J\x1b[31mOops\x7f\r\n\r\n",
         "HTTP/1.1 500 \\x1b[2J\\x1b[31mOops\\x7f"},
        {"a bare line feed ends the line", "HTTP/1.0 302 Moved\nLocation: x\n\n",
         "HTTP/1.0 302 Moved"},
        {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2"},
        {"a megabyte without a line end, then the end", std::string(1 << 20, 'a'),
         std::string(200, 'a') + "..."},
        {"a line end only after 4 KiB", std::string(5000, 'b') + "\r\n\r\n",
         std::string(200, 'b') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, as a peer serves a single connection. The result of sendAll is
        // ignored because the check hangs up early on the long answers.
        Peer peer([&](int fd, const std::atomic<bool>&) { sendAll(fd, c.answer); });
        auto got = check(peer.port());
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.log,
                  "health check: 127.0.0.1:" + peer.port() + " answered \"" + c.shown + "\"\n");
    }
}

TEST(HealthCheck, AStreamWithoutALineEndEndsAfterAFewKiB) {
    Peer peer([](int fd, const std::atomic<bool>& stop) {
        const std::string chunk(4096, 'x');
        // Ends when the check closes its socket and the send fails, or when the peer is being
        // destroyed.
        while (!stop && sendAll(fd, chunk)) {
        }
    });
    // Runs with the full 5 seconds, so the expected "answered" line shows that the byte limit
    // ended the read; running out of time would log "read from" instead.
    auto got = check(peer.port());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.log, "health check: 127.0.0.1:" + peer.port() + " answered \"" +
                           std::string(200, 'x') + "...\"\n");
}

TEST(HealthCheck, ATrickleWithoutALineEndEndsAtTheLimit) {
    // One byte at a time, each well inside the limit: only the limit of the
    // whole check ends it.
    Peer peer([](int fd, const std::atomic<bool>& stop) {
        while (!stop && sendAll(fd, "x")) std::this_thread::sleep_for(10ms);
    });
    // At 10 ms or more a byte, 300 ms bring some 30 bytes, far below 4 KiB, so the deadline is
    // what ends the read.
    auto got = check(peer.port(), 300ms);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.log,
              "health check: read from 127.0.0.1:" + peer.port() + ": connection timed out\n");
}

TEST(HealthCheck, A200Passes) {
    Peer peer([](int fd, const std::atomic<bool>&) {
        // Characters 8 to 11 of the status line, " 200", decide the result; the headers and the
        // body do not count.
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto got = check(peer.port());
    EXPECT_EQ(got.status, 0);
    // A passing check writes nothing to the log.
    EXPECT_EQ(got.log, "");
}

}  // namespace
}  // namespace solvik
