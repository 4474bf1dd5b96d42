/*
 * Speaks HTTP/1.1 over a loopback socket and cuts the incoming bytes into responses. Connection
 * takes in bytes through fill(), which appends to one buffer until a deadline; read() removes one
 * response from the front and keeps what follows it, so a later call can parse the next one on the
 * same connection. fetch() is the one-shot path: connect, send, read.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, hence the casts to
               // unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

files::Fd connectTo(int port) {
    files::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!fd) return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty Fd is how a refused connection reaches connected() and waitForPort().
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return files::Fd();
    return fd;
}
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

Connection::Connection(int port) : fd_(connectTo(port)) {}

Connection::~Connection() = default;

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
        // test program.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends at most one chunk to buffer_. False means a time-out or the end of the stream, and only
// the latter, or a failed recv, sets eof_; closedByPeer() relies on that difference.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<HttpResponse> Connection::read(bool forHead, std::chrono::milliseconds timeout) {
    // One deadline covers head and body together, so a server that trickles bytes cannot stretch
    // the time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    HttpResponse r;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    size_t sp1 = statusLine.find(' ');
    r.version = statusLine.substr(0, sp1);
    // For "HTTP/1.1 404 Not Found", sp1 is 8, atoi reads 404 and stops at the space, sp2 is 12 and
    // the reason becomes "Not Found".
    r.status = std::atoi(statusLine.c_str() + sp1 + 1);
    size_t sp2 = statusLine.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = statusLine.substr(sp2 + 1);
    // A head that is only a status line has no line break left, so pos starts at its end and the
    // header loop does not run.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
    }
    // These responses have no body whatever their headers say; waiting for Content-Length bytes
    // would end in a time-out.
    bool noBody = forHead || r.status == 304 || r.status == 204 || (r.status / 100 == 1);
    if (noBody) return r;
    if (auto cl = r.header("Content-Length")) {
        size_t len = std::stoul(*cl);
        while (buffer_.size() < len) {
            if (!fill(deadline)) return std::nullopt;
        }
        r.body = buffer_.substr(0, len);
        buffer_.erase(0, len);
        return r;
    }
    if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
        while (true) {
            size_t e;
            while ((e = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // A chunk is a hexadecimal size line, the data and a line break. For "1a", e is 2 and
            // len is 26, so 2 + 2 + 26 + 2 = 32 bytes must be buffered before the chunk is taken.
            // The size 0 ends the body.
            size_t len = std::stoul(buffer_.substr(0, e), nullptr, 16);
            while (buffer_.size() < e + 2 + len + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            r.body += buffer_.substr(e + 2, len);
            buffer_.erase(0, e + 2 + len + 2);
            if (len == 0) return r;
        }
    }
    // No length: the body runs to the end of the stream.
    while (fill(deadline)) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
    return r;
}

// Bytes that still arrive are kept in buffer_ and do not count as a close. If an earlier read()
// already met the end of the stream, the answer comes at once.
bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
}

std::optional<HttpResponse> fetch(int port, const Request& request) {
    Connection c(port);
    if (!c.connected()) return std::nullopt;
    std::string bytes = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    bool hasLength = false;
    for (const auto& [n, v] : request.headers) {
        bytes += n + ": " + v + "\r\n";
        if (iequals(n, "Content-Length")) hasLength = true;
    }
    // A Content-Length given by the caller is sent unchanged, so a test can announce a length that
    // differs from the body.
    if (!request.body.empty() && !hasLength) {
        bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    bytes += "Connection: close\r\n\r\n" + request.body;
    if (!c.send(bytes)) return std::nullopt;
    return c.read(request.method == "HEAD");
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (connectTo(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace testsupport
