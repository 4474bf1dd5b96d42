#pragma once
// Test support: a plain HTTP/1.1 client over a real loopback socket, for
// integration tests that must see the bytes the server sends.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/files/files.h"

namespace testsupport {

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string body;
    // First value of a header, its name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> headerValues(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port. Not thread-safe.
class Connection {
  public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool connected() const { return static_cast<bool>(fd_); }
    // Sends bytes as they are; false when the connection is gone.
    bool send(std::string_view bytes);
    // Reads one response. `forHead` says that it answers a HEAD request (no
    // body follows despite Content-Length). nullopt on time-out or when the
    // connection closed before a whole response came.
    std::optional<HttpResponse> read(bool forHead = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when the server closed the connection (reads end of stream) within `timeout`.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    files::Fd fd_;
    std::string buffer_;
    bool eof_ = false;
};

struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Sends one request with "Connection: close" (plus Host, and Content-Length when
// there is a body) and reads its response; nullopt when none came.
std::optional<HttpResponse> fetch(int port, const Request& request);
inline std::optional<HttpResponse> get(int port, std::string target) {
    return fetch(port, Request{"GET", std::move(target), {}, {}});
}

// Waits until something accepts connections on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
