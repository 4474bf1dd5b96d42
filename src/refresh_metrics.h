#pragma once
// What the refresh runs of this process did, for /metrics: when the last run
// started and ended, how long it took, and the failures by step. The refresh
// records into it; the metrics route reads it. Knows nothing of either.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "lib/clock/clock.h"

namespace solvik {

// The step at which a refresh run gave up.
enum class RefreshFailure {
    FossilPercentage,            // the green-share series could not be had
    PolledSmartEnergySummation,  // the consumption series could not be had
    CacheWrite,                  // cache.json could not be replaced
};

// What the refresh runs of this process did. Safe to share between threads.
class RefreshMetrics {
  public:
    struct Snapshot {
        std::uint64_t fossilPercentageFailures = 0;
        std::uint64_t polledSmartEnergySummationFailures = 0;
        std::uint64_t cacheFileFailures = 0;
        // Unix seconds; 0 while no run has started, or none has succeeded.
        double lastAttemptSeconds = 0;
        double lastSuccessSeconds = 0;
        // How long the run that ended last took; 0 until one ended.
        double lastDurationSeconds = 0;
    };

    // A run began at `at`.
    void started(clocks::Instant at);
    // The run that began at `startedAt` ended at `endedAt`, with `failure` or
    // (nullopt) successfully.
    void finished(clocks::Instant startedAt, clocks::Instant endedAt,
                  std::optional<RefreshFailure> failure);
    Snapshot snapshot() const;
    // How often the figures changed so far: two snapshots taken at the same
    // count are equal. Cheap, for callers that keep what they made of one.
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  private:
    mutable std::mutex mutex_;
    Snapshot figures_;
    std::atomic<std::uint64_t> changes_{0};
};

// The process's one set, which the refresh records into and /metrics reads.
RefreshMetrics& refreshMetrics();

}  // namespace solvik
