#pragma once
// The hourly schedule: a job started at minute 0, second 0 of every hour of
// the local clock, each run on a thread of its own.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/clock/clock.h"

namespace clocks {

// The first instant strictly after `now`, counting from the next whole second,
// at which the local clock shows minute 0 and second 0. Right in zones whose
// offset is not a whole number of hours, and across changes of the clock
// (an hour that occurs twice has two such instants).
Instant nextHourlyRun(Instant now);

// Runs `job` at every local full hour until destroyed. After waking it starts
// the job on a new, detached thread and works out the following moment from
// the time it woke, so a late wake-up (a suspended machine) gives one run and
// no catch-up. A run still going never delays or skips the next one. The job
// must own everything it uses. Safe to destroy from any thread but a job's.
class HourlyScheduler {
  public:
    HourlyScheduler(const Clock& clock, std::function<void()> job);
    ~HourlyScheduler();
    HourlyScheduler(const HourlyScheduler&) = delete;
    HourlyScheduler& operator=(const HourlyScheduler&) = delete;

    // Starts the scheduler's own thread; later calls do nothing.
    void start();
    // The moment the scheduler waits for, once it waits (for tests).
    std::optional<Instant> waitingFor() const;

  private:
    void loop(std::stop_token stop);

    const Clock& clock_;
    std::function<void()> job_;
    mutable std::mutex mutex_;
    std::optional<Instant> waitingFor_;
    std::jthread thread_;
};

}  // namespace clocks
