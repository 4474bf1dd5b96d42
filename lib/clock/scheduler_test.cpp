/*
 * Tests the computation of the next local full hour, then the scheduler thread built on it. The
 * threaded tests drive a SettableClock in lockstep with the scheduler: wait until it publishes the
 * moment it waits for, move the clock there, then wait for the job's counter. State used by a job
 * is held through shared_ptr copies, because runs are detached and the scheduler's destructor does
 * not wait for them.
 */
#include "lib/clock/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace clocks {
namespace {

using namespace std::chrono;

// TearDown runs after the test body's locals are gone, so a scheduler has joined its thread before
// the zone changes again. For the same reason tests pick their zone before calling start().
class ZoneTest : public ::testing::Test {
  protected:
    void useZone(const char* tz) {
        // The variable is set before the reload so that the reload can see it; the 1 replaces a
        // value left by an earlier case.
        setenv("TZ", tz, 1);
        reloadZone();
    }
    void TearDown() override {
        unsetenv("TZ");
        reloadZone();
    }
};

Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return Instant{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
}

TEST_F(ZoneTest, NextRunIsTheNextLocalFullHour) {
    struct Case {
        const char* name;
        const char* tz;
        Instant now;
        Instant expected;
    } cases[] = {
        {"mid-hour", "UTC", utc(2024, 4, 9, 10, 20, 0), utc(2024, 4, 9, 11, 0, 0)},
        {"exactly on the hour looks past it", "UTC", utc(2024, 4, 9, 10, 0, 0),
         utc(2024, 4, 9, 11, 0, 0)},
        {"a fraction into the hour", "UTC", utc(2024, 4, 9, 10, 0, 0, 400),
         utc(2024, 4, 9, 11, 0, 0)},
        {"last second of the hour", "UTC", utc(2024, 4, 9, 10, 59, 59, 999),
         utc(2024, 4, 9, 11, 0, 0)},
        // Adelaide is UTC+10:30 in April: local 11:00 is 00:30 UTC.
        {"half-hour zone", "Australia/Adelaide", utc(2024, 4, 9, 0, 10, 0),
         utc(2024, 4, 9, 0, 30, 0)},
        {"quarter-hour zone", "Asia/Kathmandu", utc(2024, 4, 9, 0, 0, 0),
         utc(2024, 4, 9, 0, 15, 0)},
        // Berlin springs from 02:00 CET to 03:00 CEST at 01:00 UTC.
        {"spring forward", "Europe/Berlin", utc(2024, 3, 31, 0, 30, 0), utc(2024, 3, 31, 1, 0, 0)},
        // Falling back, 02:00 local happens twice: at 00:00 and 01:00 UTC.
        {"fall back, first 02:00", "Europe/Berlin", utc(2024, 10, 26, 23, 30, 0),
         utc(2024, 10, 27, 0, 0, 0)},
        {"fall back, second 02:00", "Europe/Berlin", utc(2024, 10, 27, 0, 30, 0),
         utc(2024, 10, 27, 1, 0, 0)},
        // Lord Howe moves from 02:00 to 02:30: no 02:00, next full hour 03:00 (+11:00).
        {"half-hour clock change", "Australia/Lord_Howe", utc(2024, 10, 5, 15, 10, 0),
         utc(2024, 10, 5, 16, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useZone(c.tz);
        // Lord Howe shows why nextHourlyRun loops: from 15:10:01 UTC (01:40:01 local) the first
        // step lands on 15:30, where the clock already shows 02:30, and a second step of 30
        // minutes reaches 16:00.
        EXPECT_EQ(nextHourlyRun(c.now), c.expected);
    }
}

// Waits (in real time, briefly) until the scheduler sleeps towards `deadline`.
bool waitsFor(const HourlyScheduler& s, Instant deadline) {
    for (int i = 0; i < 2000; ++i) {
        // An empty optional, as between waking and the next round, equals no deadline. The
        // scheduler publishes the moment just before it calls sleepUntil, so a match means that
        // the target is fixed, not that the thread is already asleep.
        if (s.waitingFor() == deadline) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

bool reaches(const std::atomic<int>& runs, int n) {
    for (int i = 0; i < 2000 && runs.load() < n; ++i) std::this_thread::sleep_for(milliseconds(1));
    // Equality, not "at least": a job that ran too often makes this false.
    return runs.load() == n;
}

TEST_F(ZoneTest, RunsEveryHourWithoutCatchUpAfterALateWakeUp) {
    useZone("UTC");
    SettableClock clock(utc(2024, 4, 9, 10, 20, 0));
    // Runs outlive the test's frame on their detached threads: share by ownership.
    auto runsPtr = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& runs = *runsPtr;
    HourlyScheduler scheduler(clock, [runsPtr] { (*runsPtr)++; });
    scheduler.start();

    // Needed before the clock moves: had the scheduler first read the clock at 11:00, it would aim
    // for 12:00 and the expected run would never come.
    ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, 11, 0, 0)));
    EXPECT_EQ(runs.load(), 0);
    clock.set(utc(2024, 4, 9, 11, 0, 0));
    ASSERT_TRUE(reaches(runs, 1));
    ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, 12, 0, 0)));

    // Suspended for five hours: one run on waking, then the next full hour.
    clock.set(utc(2024, 4, 9, 17, 12, 0));
    ASSERT_TRUE(reaches(runs, 2));
    ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, 18, 0, 0)));
    // Gives a wrong catch-up run time to show itself; without the pause the count could be read
    // too early.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(ZoneTest, ARunStillGoingDelaysNothing) {
    useZone("UTC");
    SettableClock clock(utc(2024, 4, 9, 10, 59, 0));
    // `started` counts the runs begun, and `release` keeps them all going until the end of the
    // test.
    struct Shared {
        std::atomic<int> started{0};
        std::atomic<bool> release{false};
    };
    auto shared = std::make_shared<Shared>();
    std::atomic<int>& started = shared->started;
    HourlyScheduler scheduler(clock, [shared] {
        shared->started++;
        while (!shared->release.load()) std::this_thread::sleep_for(milliseconds(1));
    });
    scheduler.start();
    for (int h = 11; h <= 13; ++h) {
        ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, h, 0, 0)));
        clock.set(utc(2024, 4, 9, h, 0, 0));
        // No run has ended yet, so at 13:00 the count of 3 means three runs going at once.
        ASSERT_TRUE(reaches(started, h - 10));
    }
    // Lets the detached threads finish; their own copies keep Shared alive after this frame is
    // gone.
    shared->release = true;
}

TEST_F(ZoneTest, LogsARunThatThrowsAndKeepsTheSchedule) {
    useZone("UTC");
    SettableClock clock(utc(2024, 4, 9, 10, 59, 0));
    struct Shared {
        std::atomic<int> runs{0};
        std::atomic<bool> failed{false};
    };
    auto shared = std::make_shared<Shared>();
    HourlyScheduler scheduler(clock, [shared] {
        // The increment yields the old value, so only the first run throws.
        if (shared->runs++ == 0) {
            shared->failed = true;
            throw std::bad_alloc();
        }
    });
    // Capturing starts before the scheduler does, so that the failure line cannot slip past it.
    testing::internal::CaptureStderr();
    scheduler.start();
    ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, 11, 0, 0)));
    clock.set(utc(2024, 4, 9, 11, 0, 0));
    ASSERT_TRUE(reaches(shared->runs, 1));
    // The run's copy of the job is gone once its thread is done, line and all.
    for (int i = 0; i < 2000 && shared.use_count() > 2; ++i) {
        // Two owners remain at rest: the local pointer and the scheduler's stored job. A third is
        // a run in progress, and its counter goes up before the failure line is written, so the
        // counter alone does not show that the line is out.
        std::this_thread::sleep_for(milliseconds(1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shared->failed.load());
    EXPECT_EQ(err, "scheduler: hourly run failed: std::bad_alloc\n");
    // The process is still here, and the next hour runs again.
    ASSERT_TRUE(waitsFor(scheduler, utc(2024, 4, 9, 12, 0, 0)));
    clock.set(utc(2024, 4, 9, 12, 0, 0));
    // Reaching 2 shows that the exception ended only its own run and not the scheduler's loop.
    ASSERT_TRUE(reaches(shared->runs, 2));
}

}  // namespace
}  // namespace clocks
