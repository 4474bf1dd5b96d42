/*
 * Keeps one set of figures under a mutex: started() and finished() write them, and snapshot()
 * copies them out whole, so a reader never gets half of a run's end. Both writers also step an
 * atomic counter while they hold the lock, which lets changes() be asked without locking.
 */
#include "src/refresh_metrics.h"

namespace solvik {
namespace {

double unixSeconds(clocks::Instant t) {
    // Counts on clocks::Instant ticking in microseconds: 3000250000 ticks become 3000.25.
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

}  // namespace

void RefreshMetrics::started(clocks::Instant at) {
    std::lock_guard lock(mutex_);
    figures_.lastAttemptSeconds = unixSeconds(at);
    changes_.fetch_add(1, std::memory_order_release);
}

void RefreshMetrics::finished(clocks::Instant startedAt, clocks::Instant endedAt,
                              std::optional<RefreshFailure> failure) {
    std::lock_guard lock(mutex_);
    // Raised under the lock, ahead of the figures: a reader that already sees the new count waits
    // in snapshot() until they are written.
    changes_.fetch_add(1, std::memory_order_release);
    // From the whole microseconds: a difference of two large doubles would
    // carry their rounding into the digits.
    figures_.lastDurationSeconds = static_cast<double>((endedAt - startedAt).count()) / 1e6;
    // Only a success moves lastSuccessSeconds, while the duration above is kept for failed runs
    // too.
    if (!failure) {
        figures_.lastSuccessSeconds = unixSeconds(endedAt);
        return;
    }
    switch (*failure) {
        case RefreshFailure::FossilPercentage:
            ++figures_.fossilPercentageFailures;
            break;
        case RefreshFailure::PolledSmartEnergySummation:
            ++figures_.polledSmartEnergySummationFailures;
            break;
        case RefreshFailure::CacheWrite:
            ++figures_.cacheFileFailures;
            break;
    }
}

RefreshMetrics::Snapshot RefreshMetrics::snapshot() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

RefreshMetrics& refreshMetrics() {
    static RefreshMetrics metrics;
    return metrics;
}

}  // namespace solvik
