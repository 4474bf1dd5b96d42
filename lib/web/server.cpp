#include "lib/web/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "lib/text/text.h"
#include "lib/web/http_date.h"
#include "lib/web/static_files.h"
#include "lib/web/status.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The largest request head (request line and headers): bigger heads are
// refused with 431 before they take memory.
constexpr std::size_t kHeaderLimit = 4096;
// The largest request body: the settings form is tiny; nothing needs more.
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
// The most connections served at once, before the file limit lowers it.
constexpr std::size_t kMaxConnections = 262144;
// File descriptors kept free for everything but connections: standard
// streams, the listener, config and cache files, outgoing requests, and the
// static files kept open for reuse.
constexpr std::size_t kReservedDescriptors = 64 + kMaxReusedFiles;
// Each I/O context holds these for itself: its epoll instance, the event it
// is woken by, and its timer.
constexpr std::size_t kDescriptorsPerContext = 3;
// A connection's read buffer is given back when it grew past this size (a
// large body), so idle keep-alive connections stay small.
constexpr std::size_t kIdleBufferLimit = 16 * 1024;
// How much a connection reads at a time while it waits for a request head.
constexpr std::size_t kHeadReadChunk = 4096;
// How much of a refused request is read and dropped before the connection
// closes anyway.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
// How long the accept loop pauses when the process is out of descriptors, or
// before it starts again after an exception, so that neither spins.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Room for the headers a page usually sets (type, nosniff, referrer policy,
// a cookie), so that they do not regrow the list one by one.
constexpr std::size_t kTypicalHeaders = 4;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::uint16_t methodBit(Method m) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(m));
}

// The form in which routes compare: lower case, no trailing "/" (but "/"
// stays "/").
std::string routeKey(std::string_view path) {
    std::string key = text::asciiLower(path);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// A request path as routes compare it (see routeKey), without making the
// lower-case copy on every request.
class RoutePath {
  public:
    explicit RoutePath(std::string_view path) : path_(path) {
        while (path_.size() > 1 && path_.back() == '/') path_.remove_suffix(1);
    }
    // Whether the path's key equals `key` (a routeKey).
    bool is(std::string_view key) const { return path_.size() == key.size() && startsWith(key); }
    // Whether the path's key begins with `prefix` (lower case).
    bool startsWith(std::string_view prefix) const {
        if (path_.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (text::asciiLower(path_[i]) != prefix[i]) return false;
        }
        return true;
    }

  private:
    std::string_view path_;
};

// Statuses whose answers never carry a body.
bool hasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Header texts that could split a response are never sent. A plain loop:
// find_first_of with a three-byte set calls memchr once per byte, which made
// this check a tenth of a small file's answer.
bool safeHeaderText(std::string_view s) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Headers that frame the message belong to the server alone.
bool serverOwnedHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
           equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding") ||
           equalsIgnoreCase(name, "Keep-Alive");
}

// What the server sends for one request.
struct Reply {
    Response response;
    // The body comes from this file instead of response.body.
    std::shared_ptr<const OpenedFile> file;
};

Reply textReply(int status, std::string body) {
    Reply r;
    r.response.status = status;
    r.response.headers.push_back({"Content-Type", std::string(kTextPlain)});
    r.response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.response.body = std::move(body);
    return r;
}

struct PageRoute {
    std::string key;
    std::uint16_t methods = 0;
    Handler handler;
    RouteOptions options;
};

// A registered route, in registration order: a page route or the static one.
using RouteEntry = std::variant<PageRoute, std::unique_ptr<StaticFiles>>;

// Routing's verdict: either the answer, or the page route to run.
struct Decision {
    std::optional<Reply> reply;
    const PageRoute* route = nullptr;
};

// The one line for work that ended with an exception: "web: <what> failed: ...".
void reportFailure(std::string_view what, const std::exception_ptr& e) {
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        reason = ex.what();
    } catch (...) {
    }
    std::fprintf(stderr, "web: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 reason.c_str());
    std::fflush(stderr);
}

// The processors this process may run on (a container's CPU set), else the
// machine's.
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

// Reads the whole file content for the no-socket entry point.
std::string readFileBody(const OpenedFile& file) {
    if (file.content) return *file.content;
    std::string out(file.size, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(file.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

struct Server::Impl {
    explicit Impl(ServerOptions o);

    ServerOptions options;
    std::vector<RouteEntry> routes;
    std::size_t handlers = 0;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> active{0};
    std::size_t connectionCap = kMaxConnections;
    // Where the next connection goes (round robin over the contexts).
    std::size_t nextContext = 0;
    // Declared before what lives on them, so that those go first: pending
    // coroutines still use the members above while they are destroyed.
    // One I/O context per I/O thread, each run by that thread alone, as a
    // worker process of its own: a connection's socket, timers and
    // coroutine stay on one thread, which needs no strand and no lock, and
    // the threads never wake each other. The first also runs the accept and
    // sweep loops.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::optional<asio::steady_timer> acceptGate;
    std::optional<asio::thread_pool> workers;
    std::optional<tcp::acceptor> acceptor;
    std::mutex failureMutex;
    std::string failure;

    asio::io_context& first() { return *contexts.front(); }
    void stopAll();

    Decision decide(const Request& request);
    Reply run(const PageRoute& route, const Request& request) const;
    void finish(Reply& reply) const;

    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> acceptLoop(std::string where, bool pauseFirst);
    asio::awaitable<void> sweepLoop();
    // Spawn the loops with a handler that logs an exception and starts the
    // loop again; when even that fails, serving ends with the error.
    void startAccepting(const std::string& where, bool pauseFirst);
    void startSweeping();
    void endServing(std::string error);
    void connectionEnded();
};

Decision Server::Impl::decide(const Request& request) {
    auto method = parseMethod(request.method);
    if (!method) return {textReply(400, "Invalid http method")};
    const RoutePath key(request.path());
    const bool isGet = *method == Method::Get || *method == Method::Head;
    for (auto& entry : routes) {
        if (auto* page = std::get_if<PageRoute>(&entry)) {
            if ((page->methods & methodBit(*method)) && key.is(page->key)) return {{}, page};
            continue;
        }
        auto& files = *std::get<std::unique_ptr<StaticFiles>>(entry);
        if (!isGet || !key.startsWith(files.prefix())) continue;
        auto answer = files.serve(request.path(), request.header("If-Modified-Since"));
        if (!answer) continue;
        if (answer->status == 400) return {textReply(400, "Are you a hacker?")};
        Reply r;
        r.response.headers.reserve(2);
        r.response.status = answer->status;
        if (answer->status == 200) {
            r.response.headers.push_back({"Content-Type", answer->file->contentType});
            r.file = answer->file;
        }
        r.response.headers.push_back({"Last-Modified", answer->file->lastModified});
        return {std::move(r)};
    }

    std::uint16_t allowed = 0;
    for (auto& entry : routes) {
        if (auto* page = std::get_if<PageRoute>(&entry); page && key.is(page->key)) {
            allowed |= page->methods;
        }
    }
    if (allowed) {
        std::string allow;
        for (Method m : kAllMethods) {
            if (!(allowed & methodBit(m))) continue;
            if (!allow.empty()) allow += ", ";
            allow += methodName(m);
        }
        Reply r = textReply(405, "Method Not Allowed");
        r.response.headers.push_back({"Allow", std::move(allow)});
        return {std::move(r)};
    }
    return {textReply(404, "Cannot " + request.method + " " + std::string(request.path()))};
}

Reply Server::Impl::run(const PageRoute& route, const Request& request) const {
    Reply r;
    r.response.headers.reserve(kTypicalHeaders);
    HandlerResult result;
    try {
        result = route.handler(request, r.response);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web: handler for %s %s threw: %s\n", request.method.c_str(),
                     std::string(request.path()).c_str(), e.what());
        result = std::unexpected(std::string("Internal Server Error"));
    } catch (...) {
        result = std::unexpected(std::string("Internal Server Error"));
    }
    if (!result) {
        // The one error answer: status, plain-text type and the error's text;
        // other headers the handler set stay.
        r.response.status = 500;
        r.response.setHeader("Content-Type", std::string(kTextPlain));
        r.response.body = std::move(result.error());
    }
    return r;
}

void Server::Impl::finish(Reply& reply) const {
    auto& res = reply.response;
    if (res.status < 100 || res.status > 999) res.status = 500;
    std::erase_if(res.headers, [](const Header& h) {
        return serverOwnedHeader(h.name) || !safeHeaderText(h.name) || !safeHeaderText(h.value) ||
               h.name.empty();
    });
    if (!hasNoBody(res.status) && !res.header("Content-Type")) {
        res.headers.push_back({"Content-Type", std::string(kTextPlain)});
    }
}

namespace {

// The status line and headers of a response.
std::string responseHead(const Response& res, std::uint64_t bodySize, bool keepAlive, bool http10) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reasonPhrase(res.status);
    head += "\r\nDate: ";
    head += currentHttpDate();
    head += "\r\n";
    for (const auto& h : res.headers) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (!hasNoBody(res.status)) {
        head += "Content-Length: ";
        head += std::to_string(bodySize);
        head += "\r\n";
    }
    if (!keepAlive) {
        head += "Connection: close\r\n";
    } else if (http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

Request toRequest(bhttp::request<bhttp::string_body>&& msg, std::string peer) {
    Request req;
    req.peer = std::move(peer);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    req.body = std::move(msg.body());
    return req;
}

// The client's address as text; an IPv4 client mapped into IPv6 in its IPv4 form.
std::string peerAddress(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return {};
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

bool isHttpError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// The answer to a request that could not be read, or nullopt when the peer
// just went away.
std::optional<Reply> readFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return textReply(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return textReply(413, "Request Entity Too Large");
    if (!isHttpError(ec) || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
        return std::nullopt;
    }
    return textReply(400, "Bad Request");
}

// Whether a Transfer-Encoding value is the one coding the server decodes.
bool onlyChunked(std::string_view value) {
    bhttp::token_list codings(value);
    auto it = codings.begin();
    return it != codings.end() && beast::iequals(*it, "chunked") && ++it == codings.end();
}

// The 400 answer to a head whose framing the server will not guess at, or
// nullopt when it is sound (RFC 9112). A Transfer-Encoding must be exactly
// "chunked": with a final coding other than chunked the end of the body is
// unknown, and what follows would be read as the next request; other codings
// the server cannot undo. A request names exactly one Host (HTTP/1.0 may
// name none).
std::optional<Reply> framingFault(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    // A second Transfer-Encoding after "chunked" the parser refuses itself.
    auto te = head.find(bhttp::field::transfer_encoding);
    if (te != head.end() && !onlyChunked(te->value())) return textReply(400, "Bad Request");
    const std::size_t hosts = head.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return textReply(400, "Bad Request");
    return std::nullopt;
}

enum class HeadState { Complete, TooLarge, Closed, TimedOut };

// A time limit on the reads of one connection, cheap to set on every
// request: arming stores a time, and the timer is moved only when the new
// limit is earlier than the time it waits for. When it waits for a time
// whose limit was moved later meanwhile, it waits again for the new one.
// When a limit runs out while armed, the socket's pending operations are
// cancelled and expired() turns true. The connection's context runs on one
// thread, so the timer's handler never runs during a read; a handler that a
// later wait (or the end of the connection) left queued does nothing.
class ReadDeadline {
    using Clock = asio::steady_timer::clock_type;

  public:
    explicit ReadDeadline(tcp::socket& socket)
        : state_(std::make_shared<State>(socket.get_executor())) {
        state_->socket = &socket;
    }
    ~ReadDeadline() {
        state_->socket = nullptr;
        state_->timer.cancel();
    }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    // The reads from now on must end within `limit`.
    void arm(std::chrono::milliseconds limit) {
        State& s = *state_;
        s.expired = false;
        s.due = Clock::now() + limit;
        if (!s.waiting || s.due < s.waitingFor) wait(state_);
    }
    // No limit until the next arm (the answer is being made or sent).
    void disarm() { state_->due = Clock::time_point::max(); }
    bool expired() const { return state_->expired; }

  private:
    struct State {
        explicit State(const tcp::socket::executor_type& ex) : timer(ex) {}
        asio::steady_timer timer;
        tcp::socket* socket = nullptr;
        Clock::time_point due = Clock::time_point::max();
        Clock::time_point waitingFor{};
        std::uint64_t generation = 0;
        bool waiting = false;
        bool expired = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        State& s = *state;
        const std::uint64_t generation = ++s.generation;
        s.waiting = true;
        s.waitingFor = s.due;
        s.timer.expires_at(s.due);
        s.timer.async_wait([state, generation](beast::error_code ec) {
            State& now = *state;
            if (now.generation != generation) return;
            now.waiting = false;
            if (ec || !now.socket || now.due == Clock::time_point::max()) return;
            if (Clock::now() < now.due) {
                wait(state);
                return;
            }
            now.expired = true;
            beast::error_code ignored;
            now.socket->cancel(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// Waits until `socket` has bytes to read, or until `deadline` runs out (the
// error is then timed_out). Only a connection that has sent nothing yet waits
// this way, so running out is always the idle time-out.
asio::awaitable<beast::error_code> waitReadable(tcp::socket& socket, const ReadDeadline& deadline) {
    if (deadline.expired()) co_return asio::error::timed_out;
    auto [ec] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (deadline.expired()) co_return asio::error::timed_out;
    co_return ec;
}

// Reads some bytes into `buffers`, or gives up when `deadline` runs out (the
// error is then timed_out).
asio::awaitable<std::pair<beast::error_code, std::size_t>> readSome(
    tcp::socket& socket, const asio::mutable_buffer& buffers, const ReadDeadline& deadline) {
    if (deadline.expired()) co_return std::pair{beast::error_code(asio::error::timed_out), 0};
    auto [ec, n] = co_await socket.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
    if (ec && deadline.expired()) co_return std::pair{beast::error_code(asio::error::timed_out), n};
    co_return std::pair{beast::error_code(ec), n};
}

// Reads until `buffer` begins with a whole request head (up to and including
// the empty line). Closed when the peer went away first, or sent no byte
// within `idle`; TimedOut when the head was not complete `head` after its
// first byte. `deadline` is the connection's, and is left disarmed.
asio::awaitable<HeadState> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                    ReadDeadline& deadline, std::chrono::milliseconds idle,
                                    std::chrono::milliseconds head) {
    bool started = buffer.size() > 0;
    bool headArmed = false;
    if (!started) deadline.arm(idle);
    bool leadingLineSeen = false;
    for (;;) {
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        // One empty line before the request line is dropped (RFC 9112 2.2):
        // some clients send one after a body.
        if (!leadingLineSeen && data.size() >= 2) {
            leadingLineSeen = true;
            if (data.starts_with("\r\n")) {
                buffer.consume(2);
                continue;
            }
        }
        // The empty line that ends the head; a bare line feed ends it too,
        // so that the parser can refuse such a head rather than wait on it.
        std::string_view within = data.substr(0, kHeaderLimit);
        if (within.find("\n\r\n") != std::string_view::npos ||
            within.find("\n\n") != std::string_view::npos) {
            deadline.disarm();
            co_return HeadState::Complete;
        }
        if (data.size() >= kHeaderLimit) {
            deadline.disarm();
            co_return HeadState::TooLarge;
        }
        // The head's own limit runs from its first byte; a head that came
        // whole in one read never needs it.
        started = started || buffer.size() > 0;
        if (started && !headArmed) {
            headArmed = true;
            deadline.arm(head);
        }
        // A new connection waits for bytes before it takes memory for them,
        // so that connections that never send cost no buffer. (Waiting costs
        // a system call, which a connection that has its buffer saves.)
        if (buffer.capacity() == 0) {
            auto waitError = co_await waitReadable(socket, deadline);
            if (waitError) co_return HeadState::Closed;
        }
        auto [readError, n] = co_await readSome(socket, buffer.prepare(kHeadReadChunk), deadline);
        if (readError == asio::error::timed_out && started) co_return HeadState::TimedOut;
        if (readError) co_return HeadState::Closed;
        buffer.commit(n);
    }
}

// Sends the head (held back until the body follows) and then the file
// straight from the page cache. False when the connection failed or the
// file shrank below the promised length.
asio::awaitable<bool> sendHeadThenFile(tcp::socket& socket, std::string_view head,
                                       const OpenedFile& file) {
    while (!head.empty()) {
        auto [ec, n] = co_await socket.async_send(asio::buffer(head), MSG_MORE,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        head.remove_prefix(n);
    }
    off_t offset = 0;
    const auto size = static_cast<off_t>(file.size);
    while (offset < size) {
        ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset,
                               static_cast<std::size_t>(size - offset));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            continue;
        }
        co_return false;
    }
    co_return true;
}

// Ends a connection after its last answer: the sending side is shut, and
// whatever the peer still sends (the rest of a refused body) is read and
// dropped until it closes, so that closing never resets the connection
// before the peer has read the answer.
// A peer that neither sends nor closes is left after `limit`.
asio::awaitable<void> closeGracefully(tcp::socket& socket, ReadDeadline& deadline,
                                      std::chrono::milliseconds limit) {
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline.arm(limit);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [readError, n] = co_await readSome(socket, asio::buffer(sink), deadline);
        if (readError) co_return;
        drained += n;
    }
}

// Ends a connection whose request head took too long: one try at the 408
// answer, without waiting for a client that has shown it does not keep up.
void refuseSlowHead(tcp::socket& socket) {
    Reply r = textReply(408, "Request Timeout");
    std::string bytes = responseHead(r.response, r.response.body.size(), false, false);
    bytes += r.response.body;
    const ssize_t sent =
        ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
}

}  // namespace

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
    const std::string peer = peerAddress(socket);
    beast::flat_buffer buffer;
    ReadDeadline deadline(socket);
    beast::error_code ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // The head's size is checked by readHead; the parser's own count
        // leaves out parts of the head, so it only backs that check up.
        parser.header_limit(2 * kHeaderLimit);
        parser.body_limit(kBodyLimit);

        std::optional<Reply> unreadable;
        switch (
            co_await readHead(socket, buffer, deadline, options.idleTimeout, options.headTimeout)) {
            case HeadState::Closed:
                co_return;
            case HeadState::TimedOut:
                refuseSlowHead(socket);
                co_return;
            case HeadState::TooLarge:
                unreadable = textReply(431, "Request Header Fields Too Large");
                break;
            case HeadState::Complete:
                // The whole head is in the buffer: it is parsed in place.
                // Should the parser still want more, it reads on itself.
                buffer.consume(parser.put(buffer.data(), ec));
                if (ec == bhttp::error::need_more) {
                    ec = {};
                    co_await bhttp::async_read_header(socket, buffer, parser, onError);
                }
                if (!ec) unreadable = framingFault(parser);
                break;
        }
        if (!unreadable && !ec && !parser.is_done()) {
            const auto& head = parser.get();
            if (head.version() >= 11 &&
                equalsIgnoreCase(head[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(kContinue), onError);
                if (ec) co_return;
            }
            co_await bhttp::async_read(socket, buffer, parser, onError);
        }
        if (!unreadable && ec) {
            unreadable = readFailure(ec);
            if (!unreadable) co_return;
        }

        Reply reply;
        bool keepAlive = false;
        bool isHead = false;
        bool http10 = false;
        if (unreadable) {
            reply = std::move(*unreadable);
        } else {
            keepAlive = parser.keep_alive();
            http10 = parser.get().version() < 11;
            Request request = toRequest(parser.release(), peer);
            isHead = request.method == "HEAD";
            Decision d = decide(request);
            if (d.reply) {
                reply = std::move(*d.reply);
            } else if (d.route->options.blocking) {
                const PageRoute* route = d.route;
                reply = co_await asio::co_spawn(
                    *workers,
                    [this, route, &request]() -> asio::awaitable<Reply> {
                        co_return run(*route, request);
                    },
                    asio::use_awaitable);
            } else {
                reply = run(*d.route, request);
            }
        }
        finish(reply);

        const auto& res = reply.response;
        const std::uint64_t size = reply.file ? reply.file->size : res.body.size();
        std::string head = responseHead(res, size, keepAlive, http10);
        const bool sendBody = !isHead && !hasNoBody(res.status);
        if (!sendBody || size == 0) {
            co_await asio::async_write(socket, asio::buffer(head), onError);
        } else if (!reply.file) {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(res.body)};
            co_await asio::async_write(socket, parts, onError);
        } else if (reply.file->content) {
            std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                    asio::buffer(*reply.file->content)};
            co_await asio::async_write(socket, parts, onError);
        } else {
            if (!co_await sendHeadThenFile(socket, head, *reply.file)) co_return;
        }
        if (ec) co_return;
        if (!keepAlive) {
            co_await closeGracefully(socket, deadline, options.headTimeout);
            co_return;
        }
        if (buffer.size() == 0 && buffer.capacity() > kIdleBufferLimit) buffer.shrink_to_fit();
    }
}

void Server::Impl::connectionEnded() {
    if (active.fetch_sub(1) == connectionCap) {
        asio::post(first(), [this] { acceptGate->cancel(); });
    }
}

asio::awaitable<void> Server::Impl::acceptLoop(std::string where, bool pauseFirst) {
    if (pauseFirst) {
        asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptBackoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (;;) {
        while (active.load() >= connectionCap) {
            beast::error_code ignored;
            acceptGate->expires_at(asio::steady_timer::time_point::max());
            co_await acceptGate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // Connections go to the contexts in turn; each stays on its own.
        asio::io_context& home = *contexts[nextContext];
        nextContext = (nextContext + 1) % contexts.size();
        auto [ec, socket] = co_await acceptor->async_accept(
            asio::any_io_executor(home.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::try_again) {
                continue;
            }
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec.value() == ENFILE) {
                asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptBackoff);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            endServing("accept tcp " + where + ": " + text::systemReason(ec));
            co_return;
        }
        if (options.afterAccept) options.afterAccept();
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // sendfile() is called on the descriptor directly: it must not block.
        socket.native_non_blocking(true, ignored);
        active.fetch_add(1);
        try {
            auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), [this](std::exception_ptr e) {
                if (e) reportFailure("connection", e);
                connectionEnded();
            });
        } catch (...) {
            connectionEnded();
            throw;
        }
    }
}

void Server::Impl::startAccepting(const std::string& where, bool pauseFirst) {
    // An exception in the loop loses at most the connection in hand: the
    // listening socket is intact, so accepting goes on after a pause.
    asio::co_spawn(first(), acceptLoop(where, pauseFirst), [this, where](std::exception_ptr e) {
        if (!e) return;
        reportFailure("accept loop", e);
        try {
            startAccepting(where, true);
        } catch (const std::exception& ex) {
            endServing("accept tcp " + where + ": " + ex.what());
        }
    });
}

void Server::Impl::startSweeping() {
    asio::co_spawn(first(), sweepLoop(), [this](std::exception_ptr e) {
        if (!e) return;
        reportFailure("file sweep", e);
        // Without the sweep, files changed on disk would be served in their
        // old form for ever: a server that cannot sweep stops serving.
        try {
            startSweeping();
        } catch (const std::exception& ex) {
            endServing(std::string("file sweep: ") + ex.what());
        }
    });
}

// Called on an I/O thread; listenAndServe then returns the error.
void Server::Impl::endServing(std::string error) {
    {
        std::lock_guard lock(failureMutex);
        if (failure.empty()) failure = std::move(error);
    }
    stopAll();
}

void Server::Impl::stopAll() {
    for (auto& context : contexts) context->stop();
}

asio::awaitable<void> Server::Impl::sweepLoop() {
    asio::steady_timer timer(first());
    for (;;) {
        if (options.beforeSweepWait) options.beforeSweepWait();
        timer.expires_after(kFileSweepInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (auto& entry : routes) {
            if (auto* files = std::get_if<std::unique_ptr<StaticFiles>>(&entry)) (*files)->sweep();
        }
    }
}

Server::Impl::Impl(ServerOptions o) : options(std::move(o)) {
    unsigned threads = options.ioThreads;
    if (threads == 0) threads = std::max(2u, usableCpus());
    contexts.reserve(threads);
    // One thread runs each: the context may skip what sharing would need.
    for (unsigned i = 0; i < threads; ++i)
        contexts.push_back(std::make_unique<asio::io_context>(1));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    stop();
    if (impl_->workers) impl_->workers->join();
}

void Server::route(std::span<const Method> methods, std::string_view path, Handler handler,
                   RouteOptions options) {
    PageRoute r{routeKey(path), 0, std::move(handler), options};
    for (Method m : methods) r.methods |= methodBit(m);
    if (r.methods & methodBit(Method::Get)) r.methods |= methodBit(Method::Head);
    impl_->handlers += static_cast<std::size_t>(std::popcount(r.methods));
    impl_->routes.emplace_back(std::move(r));
}

void Server::staticFiles(std::string_view prefix, std::filesystem::path folder) {
    impl_->routes.emplace_back(std::make_unique<StaticFiles>(prefix, std::move(folder)));
    impl_->handlers += 2;  // GET and HEAD
}

std::size_t Server::handlerCount() const {
    return impl_->handlers;
}

Response Server::handle(const Request& request) {
    Decision d = impl_->decide(request);
    Reply reply = d.reply ? std::move(*d.reply) : impl_->run(*d.route, request);
    impl_->finish(reply);
    if (reply.file && reply.response.status == 200) reply.response.body = readFileBody(*reply.file);
    return std::move(reply.response);
}

namespace {

// "host:port" into an IPv4 endpoint; the error reads as the listener's.
std::expected<tcp::endpoint, std::string> parseAddress(std::string_view address) {
    const std::string where = "listen tcp " + std::string(address);
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(where + ": missing port in address");
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || err != std::errc{} || end != port.data() + port.size()) {
        return std::unexpected(where + ": unknown port");
    }
    if (value > 65535) return std::unexpected(where + ": invalid port");
    asio::ip::address_v4 ip = asio::ip::address_v4::any();
    if (!host.empty()) {
        beast::error_code ec;
        ip = asio::ip::make_address_v4(std::string(host), ec);
        if (ec) return std::unexpected(where + ": no such IPv4 host");
    }
    return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

// Connections are capped below the process's file limit, less what
// `contexts` I/O contexts hold.
std::size_t connectionCapFromLimit(std::size_t contexts) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return kMaxConnections;
    }
    auto files = static_cast<std::size_t>(lim.rlim_cur);
    const std::size_t reserved = kReservedDescriptors + kDescriptorsPerContext * contexts;
    std::size_t usable = files > reserved * 2 ? files - reserved : files / 2;
    return std::clamp<std::size_t>(usable, 1, kMaxConnections);
}

}  // namespace

std::expected<void, std::string> Server::listenAndServe(
    std::string_view address, const std::function<void(std::uint16_t)>& onBound) {
    auto& impl = *impl_;
    auto endpoint = parseAddress(address);
    if (!endpoint) return std::unexpected(endpoint.error());
    const std::string where = "listen tcp " + std::string(address);

    impl.acceptor.emplace(impl.first());
    auto& acceptor = *impl.acceptor;
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return std::unexpected(where + ": socket: " + text::systemReason(ec));
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(*endpoint, ec);
    if (ec) return std::unexpected(where + ": bind: " + text::systemReason(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + ": listen: " + text::systemReason(ec));
    if (impl.stopped.load()) return {};

    impl.connectionCap = connectionCapFromLimit(impl.contexts.size());
    impl.acceptGate.emplace(impl.first());
    impl.workers.emplace(std::max(1u, impl.options.workerThreads));
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    const std::string acceptWhere =
        bound.address().to_string() + ":" + std::to_string(bound.port());

    if (onBound) onBound(bound.port());

    impl.startAccepting(acceptWhere, false);
    impl.startSweeping();

    // Each context runs until stop(), with or without connections.
    for (auto& context : impl.contexts) impl.keepRunning.push_back(asio::make_work_guard(*context));
    std::vector<std::thread> pool;
    pool.reserve(impl.contexts.size() - 1);
    for (std::size_t i = 1; i < impl.contexts.size(); ++i) {
        pool.emplace_back([context = impl.contexts[i].get()] { context->run(); });
    }
    impl.first().run();
    impl.stopAll();
    for (auto& t : pool) t.join();
    std::lock_guard lock(impl.failureMutex);
    if (!impl.failure.empty()) return std::unexpected(impl.failure);
    return {};
}

void Server::stop() {
    impl_->stopped.store(true);
    impl_->stopAll();
}

}  // namespace web
