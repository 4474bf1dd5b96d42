#pragma once
// The HTTP/1.1 server: routes, the static file route, the framework's own
// answers (404, 405, 400, 413, 431, 500) and the listener.
//
// Register every route before listenAndServe; registration is not
// thread-safe. Once serving, the Server may be used from any thread: handle()
// and stop() are safe to call concurrently.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/web/http.h"

namespace web {

struct RouteOptions {
    // The handler may block (network waits, sleeps): it runs on the worker
    // pool, off the I/O threads, so that other connections never wait for it.
    bool blocking = false;
};

// A request head must be complete this long after its first byte: without a
// limit, a few hundred clients that trickle half a header line each would
// hold the connection cap.
inline constexpr std::chrono::seconds kHeadTimeout{30};
// A request body must arrive whole this long after the end of its head, else
// it is answered 408 and the connection closed: the same limit as the head,
// since a stalled body holds its connection and what came of it as long.
inline constexpr std::chrono::seconds kBodyTimeout{30};
// An answer whose sending makes no progress for this long (a client that has
// stopped reading) is abandoned and its connection closed, so that it does
// not hold the connection and the answer's memory for ever. A slow reader
// that keeps reading gets the whole answer.
inline constexpr std::chrono::seconds kSendTimeout{60};
// A connection that sends no byte of a new request for this long is closed
// (a new one, or one kept alive after an answer): long enough for a page's
// next click, short enough that idle clients do not pile up.
inline constexpr std::chrono::seconds kIdleTimeout{75};

struct ServerOptions {
    // I/O threads; 0 means max(2, the processors this process may use).
    unsigned ioThreads = 0;
    // Threads that run blocking handlers.
    unsigned workerThreads = 4;

    // The time-outs above; tests make them short.
    std::chrono::milliseconds headTimeout = kHeadTimeout;
    std::chrono::milliseconds bodyTimeout = kBodyTimeout;
    std::chrono::milliseconds sendTimeout = kSendTimeout;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;

    // Seams for tests, empty in the program: called in the accept loop after
    // each accepted connection, in the file sweep loop before each wait, and
    // in a connection after each read from its socket, so that a test can
    // make any of them throw.
    std::function<void()> afterAccept;
    std::function<void()> beforeSweepWait;
    std::function<void()> afterRead;
};

class Server {
  public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers `handler` for each of `methods` on `path`. A route for GET
    // answers HEAD too (same handler, same status and headers, no body).
    // Paths match without regard to ASCII case or trailing "/". Routes are
    // tried in registration order.
    void route(std::span<const Method> methods, std::string_view path, Handler handler,
               RouteOptions options = {});
    void route(std::initializer_list<Method> methods, std::string_view path, Handler handler,
               RouteOptions options = {}) {
        route(std::span<const Method>(methods.begin(), methods.size()), path, std::move(handler),
              options);
    }
    // Serves the files below `folder` for GET and HEAD on every path that
    // begins with `prefix` (letter case ignored). A request that names no
    // file goes on to the routes registered after it.
    void staticFiles(std::string_view prefix, std::filesystem::path folder);

    // How many (method, route) pairs are registered, HEAD included.
    std::size_t handlerCount() const;

    // Runs one request through routing and the error answers without a
    // socket, as the connection would (blocking handlers run on the calling
    // thread). The response carries every header the server sets except
    // Date, Content-Length and Connection; for HEAD the body is still filled
    // (the connection leaves it out).
    Response handle(const Request& request);

    // Listens on `address` ("host:port"; an empty host means every IPv4
    // interface, e.g. ":8080"), calls `onBound` with the bound port once the
    // socket listens, then serves until stop() is called (returns {}) or the
    // listener fails. The error text names the cause, e.g.
    // "listen tcp :8080: bind: address already in use". Call it once.
    std::expected<void, std::string> listenAndServe(
        std::string_view address, const std::function<void(std::uint16_t port)>& onBound = {});
    // Ends serving: listenAndServe returns after its threads stopped. Safe
    // from any thread, also from a handler, and before listenAndServe.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
