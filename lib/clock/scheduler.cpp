#include "lib/clock/scheduler.h"

#include <cstdio>
#include <exception>

namespace clocks {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// One line on standard error for a run that failed with an exception; the
// schedule goes on (each run owns what it uses, so nothing is left half-done
// for the next).
void reportFailure(const char* what) {
    std::fprintf(stderr, "scheduler: hourly run failed: %s\n", what);
    std::fflush(stderr);
}

// Runs `job`, catching whatever it throws: an exception escaping a thread
// would end the process.
void runCaught(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        reportFailure(e.what());
    } catch (...) {
        reportFailure("unknown exception");
    }
}

}  // namespace

Instant nextHourlyRun(Instant now) {
    // From the next whole second: 10:00:00.000 and 10:00:00.400 both look from 10:00:01.
    Instant t = std::chrono::floor<seconds>(now) + seconds{1};
    // Step to where the local clock next shows mm:ss == 00:00. A step can land
    // on the far side of a clock change, so look again until it holds; offsets
    // change a few times a year, so this ends after a handful of steps.
    for (int i = 0; i < 16; ++i) {
        CivilTime c = civil(toLocal(t));
        if (c.minute == 0 && c.second == 0) return t;
        t += minutes{60 - c.minute} - seconds{c.second};
    }
    return t;
}

HourlyScheduler::HourlyScheduler(const Clock& clock, std::function<void()> job)
    : clock_(clock), job_(std::move(job)) {}

HourlyScheduler::~HourlyScheduler() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void HourlyScheduler::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

std::optional<Instant> HourlyScheduler::waitingFor() const {
    std::lock_guard lock(mutex_);
    return waitingFor_;
}

void HourlyScheduler::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Instant next = nextHourlyRun(clock_.now());
        {
            std::lock_guard lock(mutex_);
            waitingFor_ = next;
        }
        if (!clock_.sleepUntil(next, stop)) return;
        {
            std::lock_guard lock(mutex_);
            waitingFor_.reset();
        }
        // The run gets its own copy of the job, so that it may outlive the
        // scheduler. Out of threads (or memory) this hour is skipped, and the
        // next one is tried.
        try {
            std::thread([job = job_] { runCaught(job); }).detach();
        } catch (const std::exception& e) {
            reportFailure(e.what());
        }
    }
}

}  // namespace clocks
