// load-client: the load generator of bench/load.sh. It keeps N keep-alive
// connections busy with back-to-back GET requests for a while and reports the
// throughput, the latency percentiles and every kind of failure; beside them,
// or alone, it holds M slow connections that send a request head one byte at
// a time and never finish it, or (--stall-body B) that send a whole POST head
// and B bytes of its body at once and then nothing more: the head declares
// 1,000 bytes, or 4 MiB when B is larger.
//
//   load-client --port P [--path /] [--connections N] [--slow M] [--duration S]
//               [--threads T] [--slow-interval-ms MS] [--stall-body B] [--label TEXT]
//
// All connections are opened first; the measured period starts when the last
// one is open ("ready ..." on standard error) and lasts --duration seconds or
// until SIGINT/SIGTERM. The last line is machine-readable:
//   RESULT <label> requests=... rate=... p50_ms=... p99_ms=... max_ms=... errors=... ...

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An answer that takes longer than this counts as a failure.
constexpr auto kRequestTimeout = 10s;
// A connect that takes longer than this counts as a failure (the backlog of a
// busy listener makes a SYN wait for a retry, which takes a second or three).
constexpr auto kConnectTimeout = 20s;
// Connects in flight at once: a burst of 10,000 SYNs overflows any backlog.
constexpr int kPendingConnects = 256;
// The largest answer taken; the dashboard is far smaller.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
// How long the opening of all connections may take.
constexpr auto kOpenTimeout = 120s;
// How long after the end in-flight requests may take before the client stops.
constexpr auto kDrainTimeout = 15s;

struct Options {
    int port = 0;
    std::string path = "/";
    int connections = 0;
    int slow = 0;
    double duration = 5;
    unsigned threads = 4;
    std::chrono::milliseconds slowInterval{1000};
    long long stallBody = -1;  // body bytes a slow client sends before it stalls; -1: a slow head
    std::string label = "load";
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The measured period; its end moves forward on SIGINT.
std::atomic<std::int64_t> gEndNs{INT64_MAX};
std::atomic<bool> gStarted{false};
std::atomic<int> gOpened{0};  // connections whose connect finished, either way
std::atomic<int> gLive{0};    // client coroutines still running

bool ended() {
    return nowNs() >= gEndNs.load();
}

struct Stats {
    std::vector<std::uint32_t> latencyUs;
    std::uint64_t connectFailures = 0;
    std::uint64_t readFailures = 0;  // closed, reset, cut short
    std::uint64_t writeFailures = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t badStatus = 0;  // anything but 200
    std::uint64_t emptyBodies = 0;
    std::uint64_t reconnects = 0;  // the server asked to close: not a failure
    std::uint64_t bytes = 0;
    std::uint64_t slowOpen = 0;
    std::uint64_t slowClosedByServer = 0;
    std::uint64_t slowAnswered = 0;
};

// One I/O thread with its own connections; its members are touched only on its thread.
struct Worker {
    asio::io_context io{1};
    Stats stats;
    int pendingConnects = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;  // for the start
};

asio::awaitable<bool> connect(Worker& w, beast::tcp_stream& stream, const tcp::endpoint& ep) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (w.pendingConnects >= kPendingConnects) {
        pause.expires_after(1ms);
        co_await pause.async_wait(kTuple);
    }
    ++w.pendingConnects;
    stream.expires_after(kConnectTimeout);
    auto [ec] = co_await stream.async_connect(ep, kTuple);
    --w.pendingConnects;
    stream.expires_never();
    if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
    co_return !ec;
}

asio::awaitable<void> waitForStart(Worker& w) {
    if (gStarted) co_return;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      Clock::time_point::max());
    w.waiting.push_back(timer);
    co_await timer->async_wait(kTuple);  // cancelled at the start
}

// Back-to-back requests on one keep-alive connection until the end.
asio::awaitable<void> activeClient(Worker& w, const Options& o, tcp::endpoint ep) {
    const std::string request =
        "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: load-client\r\n\r\n";
    auto stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
    const bool opened = co_await connect(w, *stream, ep);
    ++gOpened;
    if (!opened) ++w.stats.connectFailures;
    co_await waitForStart(w);
    bool connected = opened;
    beast::flat_buffer buffer;
    while (!ended()) {
        if (!connected) {
            buffer.clear();
            stream = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
            if (!co_await connect(w, *stream, ep)) {
                ++w.stats.connectFailures;
                asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
                co_await pause.async_wait(kTuple);  // no busy loop against a closed port
                continue;
            }
            connected = true;
        }
        const auto start = Clock::now();
        stream->expires_after(kRequestTimeout);
        auto [we, wn] = co_await asio::async_write(*stream, asio::buffer(request), kTuple);
        if (we) {
            ++(we == beast::error::timeout ? w.stats.timeouts : w.stats.writeFailures);
            connected = false;
            continue;
        }
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [re, rn] = co_await http::async_read(*stream, buffer, parser, kTuple);
        if (re) {
            // An answer cut short by the end of the period is no failure.
            if (!ended()) ++(re == beast::error::timeout ? w.stats.timeouts : w.stats.readFailures);
            connected = false;
            continue;
        }
        const auto& res = parser.get();
        if (ended()) break;  // finished after the period: not counted
        w.stats.latencyUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        w.stats.bytes += rn;
        if (res.result_int() != 200) ++w.stats.badStatus;
        if (res.body().empty()) ++w.stats.emptyBodies;
        if (!res.keep_alive()) {
            ++w.stats.reconnects;
            connected = false;
        }
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    --gLive;
}

// A request head sent one byte per interval, never finished within the run;
// with --stall-body, a whole head and part of its body, then nothing.
asio::awaitable<void> slowClient(Worker& w, const Options& o, tcp::endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<beast::tcp_stream>(ex);
    const bool opened = co_await connect(w, *stream, ep);
    ++gOpened;
    if (!opened) {
        ++w.stats.connectFailures;
        --gLive;
        co_return;
    }
    // Far longer than any run: the server's head limit is never reached.
    std::string head = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    head.append(4000, 'a');

    // Whatever the server does meanwhile: answers (a time-out, a limit) or closes.
    auto outcome = std::make_shared<int>(0);  // 0 open, 1 answered, 2 closed
    asio::co_spawn(
        ex,
        [stream, outcome]() -> asio::awaitable<void> {
            char byte[512];
            auto [ec, n] = co_await stream->socket().async_read_some(asio::buffer(byte), kTuple);
            if (ec == asio::error::operation_aborted) co_return;
            *outcome = n > 0 ? 1 : 2;
        },
        asio::detached);

    asio::steady_timer tick(ex);
    if (o.stallBody >= 0) {
        const auto bytes = static_cast<std::size_t>(o.stallBody);
        std::string request = "POST " + o.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(bytes < 1000 ? 1000 : 4 * 1024 * 1024) + "\r\n\r\n";
        request.append(bytes, 'a');
        auto [ec, n] = co_await asio::async_write(stream->socket(), asio::buffer(request), kTuple);
        if (ec && *outcome == 0) *outcome = 2;
        // Then nothing more: wait for the server, or for the end of the run.
        while (!ended() && *outcome == 0) {
            const auto end = Clock::time_point(std::chrono::nanoseconds(gEndNs.load()));
            tick.expires_at(std::min(Clock::now() + o.slowInterval, end));
            co_await tick.async_wait(kTuple);
        }
        head.clear();
    }
    for (std::size_t i = 0; i < head.size() && !ended() && *outcome == 0; ++i) {
        auto [ec, n] =
            co_await asio::async_write(stream->socket(), asio::buffer(&head[i], 1), kTuple);
        if (ec) {
            if (*outcome == 0) *outcome = 2;
            break;
        }
        // Wakes at the end of the period at the latest.
        auto until = Clock::now() + o.slowInterval;
        const auto end = Clock::time_point(std::chrono::nanoseconds(gEndNs.load()));
        tick.expires_at(std::min(until, end));
        co_await tick.async_wait(kTuple);
    }
    ++(*outcome == 0   ? w.stats.slowOpen
       : *outcome == 1 ? w.stats.slowAnswered
                       : w.stats.slowClosedByServer);
    beast::error_code ignored;
    stream->socket().close(ignored);
    --gLive;
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "load-client: %s needs a value\n", a.c_str());
            return false;
        }
        std::string v = argv[++i];
        if (a == "--port") {
            o.port = std::atoi(v.c_str());
        } else if (a == "--path") {
            o.path = v;
        } else if (a == "--connections") {
            o.connections = std::atoi(v.c_str());
        } else if (a == "--slow") {
            o.slow = std::atoi(v.c_str());
        } else if (a == "--duration") {
            o.duration = std::atof(v.c_str());
        } else if (a == "--threads") {
            o.threads = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
        } else if (a == "--slow-interval-ms") {
            o.slowInterval = std::chrono::milliseconds(std::atoi(v.c_str()));
        } else if (a == "--stall-body") {
            o.stallBody = std::atoll(v.c_str());
        } else if (a == "--label") {
            o.label = v;
        } else {
            std::fprintf(stderr, "load-client: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.port <= 0 || o.connections + o.slow <= 0) {
        std::fprintf(stderr, "load-client: give --port and --connections or --slow\n");
        return false;
    }
    return true;
}

double percentile(std::vector<std::uint32_t>& v, double p) {
    if (v.empty()) return 0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
}

// Every worker's figures in one.
Stats merged(const std::vector<std::unique_ptr<Worker>>& workers) {
    Stats all;
    for (const auto& w : workers) {
        const Stats& s = w->stats;
        all.latencyUs.insert(all.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
        all.connectFailures += s.connectFailures;
        all.readFailures += s.readFailures;
        all.writeFailures += s.writeFailures;
        all.timeouts += s.timeouts;
        all.badStatus += s.badStatus;
        all.emptyBodies += s.emptyBodies;
        all.reconnects += s.reconnects;
        all.bytes += s.bytes;
        all.slowOpen += s.slowOpen;
        all.slowAnswered += s.slowAnswered;
        all.slowClosedByServer += s.slowClosedByServer;
    }
    return all;
}

// The one RESULT line that bench/load.sh reads.
void printResult(const Options& o, Stats& all, double seconds) {
    const std::size_t requests = all.latencyUs.size();
    const double rate = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
    const double p50 = percentile(all.latencyUs, 0.50);
    const double p99 = percentile(all.latencyUs, 0.99);
    const double max = all.latencyUs.empty()
                           ? 0
                           : *std::max_element(all.latencyUs.begin(), all.latencyUs.end()) / 1000.0;
    const std::uint64_t errors = all.connectFailures + all.readFailures + all.writeFailures +
                                 all.timeouts + all.badStatus + all.emptyBodies;
    std::printf(
        "RESULT %s connections=%d slow=%d seconds=%.2f requests=%zu rate=%.0f p50_ms=%.2f "
        "p99_ms=%.2f max_ms=%.2f errors=%llu connect_failures=%llu read_failures=%llu "
        "write_failures=%llu timeouts=%llu bad_status=%llu empty=%llu reconnects=%llu "
        "mb_per_s=%.1f slow_open=%llu slow_answered=%llu slow_closed=%llu\n",
        o.label.c_str(), o.connections, o.slow, seconds, requests, rate, p50, p99, max,
        static_cast<unsigned long long>(errors),
        static_cast<unsigned long long>(all.connectFailures),
        static_cast<unsigned long long>(all.readFailures),
        static_cast<unsigned long long>(all.writeFailures),
        static_cast<unsigned long long>(all.timeouts),
        static_cast<unsigned long long>(all.badStatus),
        static_cast<unsigned long long>(all.emptyBodies),
        static_cast<unsigned long long>(all.reconnects),
        seconds > 0 ? static_cast<double>(all.bytes) / seconds / 1e6 : 0,
        static_cast<unsigned long long>(all.slowOpen),
        static_cast<unsigned long long>(all.slowAnswered),
        static_cast<unsigned long long>(all.slowClosedByServer));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(o.port));
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>());

    asio::signal_set signals(workers[0]->io, SIGINT, SIGTERM);
    signals.async_wait([](const beast::error_code& ec, int) {
        if (!ec) gEndNs = std::min(gEndNs.load(), nowNs());
    });

    gLive = o.connections + o.slow;
    for (int i = 0; i < o.connections + o.slow; ++i) {
        Worker& w = *workers[static_cast<std::size_t>(i) % workers.size()];
        if (i < o.slow) {
            asio::co_spawn(w.io, slowClient(w, o, ep), asio::detached);
        } else {
            asio::co_spawn(w.io, activeClient(w, o, ep), asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->io.run(); });

    const auto openBy = Clock::now() + kOpenTimeout;
    while (gOpened < o.connections + o.slow && Clock::now() < openBy && !ended()) {
        std::this_thread::sleep_for(10ms);
    }
    const auto start = Clock::now();
    const std::int64_t planned = nowNs() + static_cast<std::int64_t>(o.duration * 1e9);
    gEndNs = std::min(gEndNs.load(), planned);
    gStarted = true;
    for (auto& w : workers) {
        asio::post(w->io, [&w] {
            for (auto& t : w->waiting) t->cancel();
            w->waiting.clear();
        });
    }
    std::fprintf(stderr, "ready %d opened\n", gOpened.load());
    std::fflush(stderr);

    // Until every client is done: the period's end plus the drain time at most.
    while (gLive > 0) {
        const std::int64_t end = gEndNs.load();
        if (end != INT64_MAX &&
            nowNs() >
                end + std::chrono::duration_cast<std::chrono::nanoseconds>(kDrainTimeout).count())
            break;
        std::this_thread::sleep_for(10ms);
    }
    const double seconds = std::chrono::duration<double>(
                               Clock::time_point(std::chrono::nanoseconds(gEndNs.load())) - start)
                               .count();
    signals.cancel();
    for (auto& w : workers) w->io.stop();
    for (auto& t : threads) t.join();

    Stats all = merged(workers);
    printResult(o, all, seconds);
    return 0;
}
