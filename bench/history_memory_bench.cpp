// Memory against a hostile history answer: one huge JSON string, either as a
// record's "state" (a string that is kept) or inside an attribute (one that is
// skipped). A peer in a child process streams the answer from a small buffer,
// so only the client's memory is measured. Each run prints the result and the
// process's resident memory after it (now and peak), so that a growing
// figure over repeated runs shows a leak.
//
//   history-memory-bench <state|attribute> <probe|refresh> [runs] [MiB]
//     probe: queryHistory over the last five minutes, as the settings save does
//     refresh: historyDelta over the week, as the start-up refresh does
//   history-memory-bench serve <state|attribute> [MiB]
//     only the peer, for measuring the solvik binary (bench/history_memory.sh)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "lib/files/files.h"
#include "src/api.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kEntity = "sensor.meter";
constexpr const char* kToken = "bench";
constexpr std::size_t kChunk = 1 << 20;

struct Body {
    std::string head;
    std::uint64_t fill = 0;  // bytes of 'x' between head and tail
    std::string tail;
    std::uint64_t size() const { return head.size() + fill + tail.size(); }
};

Body hostileBody(std::string_view where, std::uint64_t mib) {
    constexpr std::string_view kTimes =
        R"("last_changed":"2024-03-09T10:00:00+00:00","last_updated":"2024-03-09T10:00:00+00:00"})";
    Body b;
    b.fill = mib << 20;
    if (where == "state") {
        b.head = R"([[{"entity_id":"sensor.meter","state":")";
        b.tail = std::string(R"(","attributes":{},)") + std::string(kTimes) + "]]";
    } else {
        b.head = R"([[{"entity_id":"sensor.meter","state":"12.5","attributes":{"note":")";
        b.tail = std::string(R"("},)") + std::string(kTimes) + "]]";
    }
    return b;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Answers every connection with `body`, closing after each; never returns.
[[noreturn]] void serve(int listener, const Body& body) {
    std::string chunk(kChunk, 'x');
    for (;;) {
        const files::Fd connection(accept(listener, nullptr, nullptr));
        if (!connection) continue;
        const int fd = connection.get();
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(fd, head) && sendAll(fd, body.head);
        for (std::uint64_t left = body.fill; ok && left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            ok = sendAll(fd, std::string_view(chunk).substr(0, n));
            left -= n;
        }
        if (ok) sendAll(fd, body.tail);
    }
}

// A listening socket on 127.0.0.1 with a port the system picks; none when refused.
files::Fd listenOnLoopback() {
    files::Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), 16) != 0) {
        return files::Fd();
    }
    return fd;
}

int portOf(int listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// "VmRSS" and "VmHWM" of this process, in MiB.
double statusMiB(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
        }
    }
    return -1;
}

// The start and the end of a long text (an error naming a long address).
std::string shortened(std::string s) {
    constexpr std::size_t kEnds = 60;
    if (s.size() > 2 * kEnds + 3) s = s.substr(0, kEnds) + "..." + s.substr(s.size() - kEnds);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "serve") {
        std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
        Body body = hostileBody(argv[2], mib);
        const files::Fd listener = listenOnLoopback();
        if (!listener) return 1;
        std::printf("listening on 127.0.0.1:%d\n", portOf(listener.get()));
        std::fflush(stdout);
        serve(listener.get(), body);
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: history-memory-bench <state|attribute> <probe|refresh> [runs] [MiB]\n"
                     "       history-memory-bench serve <state|attribute> [MiB]\n");
        return 2;
    }
    std::string_view where = argv[1];
    std::string_view path = argv[2];
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    std::uint64_t mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;

    files::Fd listener = listenOnLoopback();
    if (!listener) return 1;
    int port = portOf(listener.get());
    pid_t peer = fork();
    if (peer == 0) serve(listener.get(), hostileBody(where, mib));
    listener.close();

    solvik::Config config;
    config.HomeAssistant.BaseURL = "http://127.0.0.1:" + std::to_string(port);
    config.HomeAssistant.ApiKey = kToken;
    clocks::Time end = clocks::localNow(clocks::systemClock());
    std::printf("%s in %s, %llu MiB, %s path; before: rss %.1f MiB\n", "one string",
                std::string(where).c_str(), static_cast<unsigned long long>(mib),
                std::string(path).c_str(), statusMiB("VmRSS"));
    for (int i = 1; i <= runs; ++i) {
        auto t0 = Steady::now();
        std::string outcome;
        if (path == "probe") {
            clocks::Time start = clocks::toLocal(end.instant - std::chrono::minutes(5));
            auto r = solvik::queryHistory(config, kEntity, start, end);
            outcome = r ? "ok, " + std::to_string(r->size()) + " list(s)" : "error: " + r.error();
        } else {
            clocks::Time start = clocks::startOfDay(clocks::addDays(clocks::dateOf(end), -7));
            auto r = solvik::historyDelta(config, kEntity, start, end);
            outcome = r ? "ok, " + std::to_string(r->size()) + " day(s)" : "error: " + r.error();
        }
        double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        std::printf("run %d: %.2f s, rss %.1f MiB, peak %.1f MiB: %s\n", i, seconds,
                    statusMiB("VmRSS"), statusMiB("VmHWM"), shortened(outcome).c_str());
        std::fflush(stdout);
    }
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    return 0;
}
