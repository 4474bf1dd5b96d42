// The history path at full size: a week of meter readings at one per second
// (about 600,000 full rows, some 190 MB of JSON) served by fake-home-assistant
// over loopback, fetched, decoded while it streams in and reduced to eight
// days, as a cache refresh does. Prints the body throughput and this
// process's peak resident memory (the peer runs in its own process).
//
//   history-bench <path to fake-home-assistant> [rows] [runs] [compress]
//
// `compress` is the fake's mode: off (default) or ha (deflate).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/api.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kNow = "2024-03-09T10:15:30Z";
constexpr const char* kMeter = "sensor.meter";
constexpr const char* kToken = "bench";
// One reading per second for seven days and a bit.
constexpr unsigned long kWeekOfSeconds = 7 * 86400 + 10 * 3600;

// The fake, started with its answer fixed by flags; killed on destruction.
class Fake {
  public:
    Fake(const char* binary, unsigned long rows, const char* compress) {
        int out[2];
        if (pipe(out) != 0) return;
        std::string fault = "rows:" + std::to_string(rows) + "@" + kMeter;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(binary, binary, "--port", "0", "--token", kToken, "--meter", kMeter, "--now",
                  kNow, "--compress", compress, "--fault", fault.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto colon = line.rfind(':');
        if (line.starts_with("listening on ") && colon != std::string::npos) {
            port_ = std::atoi(line.c_str() + colon + 1);
        }
    }
    ~Fake() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

long peakResidentKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The decoded body's size, from one more (untimed) request.
std::uint64_t bodySize(const std::string& url) {
    std::uint64_t size = 0;
    auto r = fetch::get(
        url, {{"Authorization", std::string("Bearer ") + kToken}},
        [](const fetch::Head&) { return true; },
        [&](std::string_view piece) -> std::expected<void, std::string> {
            size += piece.size();
            return {};
        });
    return r ? size : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: history-bench <fake-home-assistant> [rows] [runs] [compress]\n");
        return 2;
    }
    unsigned long rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : kWeekOfSeconds;
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* compress = argc > 4 ? argv[4] : "off";
    setenv("TZ", "Europe/Berlin", 1);
    clocks::reloadZone();

    Fake fake(argv[1], rows, compress);
    if (fake.port() == 0) {
        std::fprintf(stderr, "history-bench: fake-home-assistant did not start\n");
        return 1;
    }
    solvik::Config config;
    config.HomeAssistant.BaseURL = "http://127.0.0.1:" + std::to_string(fake.port());
    config.HomeAssistant.ApiKey = kToken;
    clocks::SettableClock clock(clocks::parseRfc3339(kNow)->instant);
    clocks::Time end = clocks::localNow(clock);
    clocks::Time start = clocks::startOfDay(clocks::addDays(clocks::dateOf(end), -7));

    // The first answer is built by the fake and kept; only later runs are timed.
    auto warm = solvik::historyDelta(config, kMeter, start, end, clock);
    if (!warm) {
        std::fprintf(stderr, "history-bench: %s\n", warm.error().c_str());
        return 1;
    }
    std::uint64_t bytes = bodySize(solvik::historyURL(config, kMeter, start, end));

    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Steady::now();
        auto series = solvik::historyDelta(config, kMeter, start, end, clock);
        seconds.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
        if (!series || series->size() != solvik::kSeriesDays) {
            std::fprintf(stderr, "history-bench: %s\n",
                         series ? "wrong series length" : series.error().c_str());
            return 1;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    double best = seconds.front();
    double median = seconds[seconds.size() / 2];
    std::printf("history-bench: %lu rows, %.1f MB of JSON (compression %s), %d runs\n", rows,
                static_cast<double>(bytes) / 1e6, compress, runs);
    std::printf("  fetch + decode + reduce: best %.3f s, median %.3f s\n", best, median);
    std::printf("  body throughput (decoded JSON): best %.0f MB/s, median %.0f MB/s\n",
                static_cast<double>(bytes) / 1e6 / best, static_cast<double>(bytes) / 1e6 / median);
    std::printf("  peak resident memory of this process: %.1f MiB\n",
                static_cast<double>(peakResidentKiB()) / 1024.0);
    return 0;
}
