#include "lib/web/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <charconv>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "lib/text/text.h"
#include "lib/web/connection.h"
#include "lib/web/encoding.h"
#include "lib/web/static_files.h"
#include "lib/web/wire.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The most connections served at once, before the file limit lowers it.
constexpr std::size_t kMaxConnections = 262144;
// File descriptors kept free for everything but connections: standard
// streams, the listener, config and cache files, outgoing requests, and the
// static files kept open for reuse.
constexpr std::size_t kReservedDescriptors = 64 + kMaxReusedFiles;
// Each I/O context holds these for itself: its epoll instance, the event it
// is woken by, and its timer.
constexpr std::size_t kDescriptorsPerContext = 3;
// How long the accept loop pauses when the process is out of descriptors, or
// before it starts again after an exception, so that neither spins.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Room for the headers a page usually sets (type, nosniff, referrer policy,
// a cookie), so that they do not regrow the list one by one.
constexpr std::size_t kTypicalHeaders = 4;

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

// The answer of the static route for a file it found. A text file that has
// a gzip form is sent in it to a client that takes gzip; its every answer
// says that it varies with Accept-Encoding.
Reply staticReply(const Request& request, const StaticAnswer& answer) {
    const OpenedFile& file = *answer.file;
    Reply r;
    r.response.headers.reserve(5);
    r.response.status = answer.status;
    if (answer.status == 200) {
        r.response.headers.push_back({"Content-Type", file.contentType});
        if (file.gzip && acceptsGzip(request.header("Accept-Encoding"))) {
            r.response.headers.push_back({"Content-Encoding", "gzip"});
            r.bytes = file.gzip;
        } else if (file.content) {
            r.bytes = file.content;
        } else {
            r.file = answer.file;
        }
    }
    if (file.gzip) r.response.headers.push_back({"Vary", "Accept-Encoding"});
    r.response.headers.push_back({"Last-Modified", file.lastModified});
    // A theme's file is taken as the type its name gives, never sniffed
    // into another (a text file into a script).
    r.response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    return r;
}

}  // namespace

struct Server::Impl final : Responder {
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
    // Routes `request` and runs its handler, a blocking one on the worker pool.
    asio::awaitable<Reply> respond(Request& request) override;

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
        return {staticReply(request, *answer)};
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

asio::awaitable<Reply> Server::Impl::respond(Request& request) {
    Decision d = decide(request);
    if (d.reply) co_return std::move(*d.reply);
    if (!d.route->options.blocking) co_return run(*d.route, request);
    const PageRoute* route = d.route;
    co_return co_await asio::co_spawn(
        *workers,
        [this, route, &request]() -> asio::awaitable<Reply> { co_return run(*route, request); },
        asio::use_awaitable);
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
        r.response.sharedBody.reset();
    }
    r.bytes = std::move(r.response.sharedBody);
    return r;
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
            // serveConnection lets no exception out: it reports its own.
            asio::co_spawn(executor, serveConnection(std::move(socket), *this, options),
                           [this](const std::exception_ptr&) { connectionEnded(); });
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
    finishResponse(reply.response);
    if (reply.bytes) {
        reply.response.body = *reply.bytes;
    } else if (reply.file) {
        reply.response.body = readWhole(*reply.file);
    }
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
        pool.emplace_back([context = impl.contexts[i].get()] { runIoContext(*context); });
    }
    runIoContext(impl.first());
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
