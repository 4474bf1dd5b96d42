#include "src/health_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "lib/files/files.h"
#include "lib/text/text.h"

namespace solvik {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read, give or take one read of 512, before the status line must have
// ended: a status line is a few dozen, and a peer that streams without a
// line end gets no further.
constexpr std::size_t kMaxStatusRead = 4096;
// What one line of the log shows at most of what came back.
constexpr std::size_t kMaxShown = 200;

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

// The first line of `head`, at most kMaxShown bytes, control bytes escaped.
std::string shownLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const bool cut = line.size() > kMaxShown;
    std::string out = text::escapeControls(line.substr(0, kMaxShown));
    if (cut) out += "...";
    return out;
}

int fail(std::FILE* log, const std::string& why) {
    std::fprintf(log, "health check: %s\n", why.c_str());
    std::fflush(log);
    return 1;
}

}  // namespace

int healthCheck(std::string_view port, std::chrono::milliseconds timeout, std::FILE* log) {
    if (port.empty()) port = "80";
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535) {
        return fail(log, "PORT \"" + std::string(port) + "\" is not a port number");
    }
    const std::string where = "127.0.0.1:" + std::to_string(number);
    const auto deadline = Clock::now() + timeout;

    const files::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return fail(log, "socket: " + text::systemReason(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(number));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return fail(log, "connect " + where + ": " + text::systemReason(errno));
        if (int err = waitFor(s.get(), POLLOUT, deadline)) {
            return fail(log, "connect " + where + ": " + text::systemReason(err));
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) return fail(log, "connect " + where + ": " + text::systemReason(err));
    }

    const std::string request =
        "GET /healthz HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
    std::string_view pending = request;
    while (!pending.empty()) {
        ssize_t n = ::send(s.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return fail(log, "send to " + where + ": " + text::systemReason(errno));
        }
        if (int err = waitFor(s.get(), POLLOUT, deadline)) {
            return fail(log, "send to " + where + ": " + text::systemReason(err));
        }
    }

    // The status line is all that counts: "HTTP/1.1 200 OK". The deadline
    // holds while bytes keep coming, and the read stops at kMaxStatusRead.
    std::string head;
    while (head.find("\r\n") == std::string::npos && head.size() < kMaxStatusRead) {
        if (int err = waitFor(s.get(), POLLIN, deadline)) {
            return fail(log, "read from " + where + ": " + text::systemReason(err));
        }
        char buf[512];
        ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n > 0) {
            head.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno != EAGAIN && errno != EINTR) {
            return fail(log, "read from " + where + ": " + text::systemReason(errno));
        }
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line.substr(8, 4) != " 200") {
        return fail(log, where + " answered \"" + shownLine(head) + "\"");
    }
    return 0;
}

}  // namespace solvik
