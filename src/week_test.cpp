#include "src/week.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

CacheFile labelled(std::vector<std::string> labels) {
    CacheFile cache;
    for (auto& l : labels) cache.push_back({l, 50, 1});
    return cache;
}

TEST(IsoDates, TakeTheYearFromTheFileDateAndWalkBack) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        clocks::Date fileDate;
        std::vector<std::string> want;
    } cases[] = {
        {"a week in December",
         {"13/12", "14/12", "15/12", "16/12", "17/12", "18/12", "19/12", "20/12"},
         {2026, 12, 20},
         {"2026-12-13", "2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17", "2026-12-18",
          "2026-12-19", "2026-12-20"}},
        {"across New Year",
         {"27/12", "28/12", "29/12", "30/12", "31/12", "01/01", "02/01", "03/01"},
         {2027, 1, 3},
         {"2026-12-27", "2026-12-28", "2026-12-29", "2026-12-30", "2026-12-31", "2027-01-01",
          "2027-01-02", "2027-01-03"}},
        {"written just after midnight, on New Year's Day",
         {"25/12", "26/12", "27/12", "28/12", "29/12", "30/12", "31/12"},
         {2027, 1, 1},
         {"2026-12-25", "2026-12-26", "2026-12-27", "2026-12-28", "2026-12-29", "2026-12-30",
          "2026-12-31"}},
        {"file time set back before New Year",
         {"31/12", "01/01", "02/01"},
         {2026, 12, 30},
         {"2026-12-31", "2027-01-01", "2027-01-02"}},
        {"leap day",
         {"27/02", "28/02", "29/02", "01/03"},
         {2028, 3, 1},
         {"2028-02-27", "2028-02-28", "2028-02-29", "2028-03-01"}},
        {"labels that do not fit stay as they are",
         {"13/12", "15/12", "xx", "16/12", "17/12"},
         {2026, 12, 17},
         {"2026-12-13", "15/12", "xx", "2026-12-16", "2026-12-17"}},
        {"an unreadable last label leaves the file date as the last day",
         {"19/12", "20/12", "20-12"},
         {2026, 12, 21},
         {"2026-12-19", "2026-12-20", "20-12"}},
        {"a last label that names no date nearby",
         {"28/02", "29/02"},
         {2026, 3, 1},
         {"2026-02-28", "29/02"}},
        {"invalid day", {"31/04"}, {2026, 4, 30}, {"31/04"}},
        {"one day", {"20/12"}, {2026, 12, 20}, {"2026-12-20"}},
        {"no day", {}, {2026, 12, 20}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isoDates(labelled(c.labels), c.fileDate), c.want);
    }
}

// Eight days whose averages are 10.85 kWh and 60.42 %.
CacheFile eightDays() {
    return {{"13/12", 60, 10},    {"14/12", 62.5f, 12.5f}, {"15/12", 70, 9.75f},
            {"16/12", 55.5f, 11}, {"17/12", 80, 10.25f},   {"18/12", 45, 13},
            {"19/12", 50, 9.5f},  {"20/12", 90, 4.2f}};
}

std::int64_t nsOf(const clocks::Time& t) {
    return static_cast<std::int64_t>(t.instant.time_since_epoch().count()) * 1000;
}

TEST(MakeWeek, HoldsTheDashboardsFiguresAndTheFileTime) {
    testsupport::ScopedZone zone("Europe/Oslo");
    const clocks::Time written = clocks::localTime(2026, 12, 20, 10, 15, 30);
    auto week = makeWeek(eightDays(), FileIdentity{1, 2, 3, nsOf(written) + 999});

    EXPECT_EQ(week->perDayUsage, 10.85f);
    EXPECT_EQ(week->greenEnergyPercent, 60.42f);
    EXPECT_EQ(week->updatedAtText, "2026-12-20T10:15:30+01:00");
    EXPECT_EQ(week->timeZone, "Europe/Oslo");
    ASSERT_EQ(week->days.size(), 8u);
    EXPECT_EQ(week->days[1].label, "14/12");
    EXPECT_EQ(week->days[1].date, "2026-12-14");
    EXPECT_EQ(week->days[1].consumption, 12.5f);
    EXPECT_EQ(week->days[1].greenSharePercent, 62.5f);
    EXPECT_EQ(week->days[1].greenAmount, 7.8125f);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(week->days[i].partial, i == 7) << i;
    EXPECT_EQ(week->entries, eightDays());
}

TEST(MakeWeek, CountsTheDatesInTheLocalZoneOfTheFileTime) {
    // 23:30 UTC on 20 December is already the 21st in Oslo: a refresh there
    // labelled its last day 21/12.
    testsupport::ScopedZone zone("Europe/Oslo");
    const clocks::Instant lateUtc = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} +
                                    std::chrono::hours{23} + std::chrono::minutes{30};
    auto week = makeWeek({{"20/12", 1, 1}, {"21/12", 1, 1}},
                         FileIdentity{1, 2, 3, lateUtc.time_since_epoch().count() * 1000});
    EXPECT_EQ(week->days.back().date, "2026-12-21");
    EXPECT_EQ(week->updatedAtText, "2026-12-21T00:30:00+01:00");
}

TEST(MakeWeek, OneDayOrNoneAveragesToZero) {
    EXPECT_EQ(makeWeek({}, {})->perDayUsage, 0);
    auto one = makeWeek({{"20/12", 90, 4.2f}}, {});
    EXPECT_EQ(one->perDayUsage, 0);
    EXPECT_EQ(one->greenEnergyPercent, 0);
    ASSERT_EQ(one->days.size(), 1u);
    EXPECT_TRUE(one->days[0].partial);
}

constexpr const char* kOneDay =
    R"([{"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}])";
constexpr const char* kOtherDay =
    R"([{"date":"20/12","green_energy_percentage":80,"polled_smart_energy_summation":4.2}])";

// A folder with cache.json and a store that reads it.
class Store : public ::testing::Test {
  protected:
    void write(std::string_view text) { dir.write("cache.json", text); }
    std::filesystem::path file() const { return dir.path() / "cache.json"; }
    std::shared_ptr<const Week> current() {
        auto week = store.current();
        EXPECT_TRUE(week.has_value()) << (week ? "" : week.error());
        return week.value_or(nullptr);
    }
    void setModified(const timespec& t) {
        timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }
    timespec modified() {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_mtim;
    }

    testsupport::TempDir dir;
    WeekStore store{dir.path()};
};

TEST_F(Store, ReadsTheFileOnceWhileItStaysTheSame) {
    write(kOneDay);
    auto first = current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entries.at(0).GreenEnergyPercentage, 90);
    EXPECT_EQ(current(), first);
    // Another thread gets the same week, not one of its own.
    std::shared_ptr<const Week> other;
    std::thread([&] { other = current(); }).join();
    EXPECT_EQ(other, first);
}

TEST_F(Store, ReadsAgainWhenTheFileIsReplaced) {
    write(kOneDay);
    auto first = current();
    const timespec before = modified();
    // Replaced by a new file of the same size and the same time: a new inode.
    const auto replacement = dir.path() / "next.json";
    dir.write("next.json", kOtherDay);
    timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
    std::filesystem::rename(replacement, file());
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->entries.at(0).GreenEnergyPercentage, 80);
}

TEST_F(Store, ReadsAgainWhenTheFileIsRewrittenInPlace) {
    write(kOneDay);
    auto first = current();
    timespec t = modified();
    // The same inode and size; only the time moved, by one nanosecond.
    {
        std::FILE* f = std::fopen(file().c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs(kOtherDay, f);
        std::fclose(f);
    }
    t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
    setModified(t);
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entries.at(0).GreenEnergyPercentage, 80);
}

TEST_F(Store, KeepsTheWeekWhenContentChangesWithSizeAndTimeForcedBack) {
    // The one change the identity cannot see: same inode, same size, and the
    // modification time set back to what it was.
    write(kOneDay);
    auto first = current();
    const timespec t = modified();
    {
        std::FILE* f = std::fopen(file().c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs(kOtherDay, f);
        std::fclose(f);
    }
    setModified(t);
    EXPECT_EQ(current(), first);
}

TEST_F(Store, GivesTheReadersErrorAndKeepsNone) {
    auto missing = store.current();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "open cache.json: no such file or directory");

    write("[{");
    auto damaged = store.current();
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error(), readCache(dir.path()).error());

    // Repaired with the same size and time: read again, since no error is kept.
    const timespec t = modified();
    write("[]");
    setModified(t);
    auto repaired = store.current();
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_TRUE((*repaired)->entries.empty());
}

TEST_F(Store, ReadsAChangedFileOnceForConcurrentRequests) {
    write(kOneDay);
    current();
    timespec t = modified();
    write(kOtherDay);
    ++t.tv_sec;
    setModified(t);
    std::vector<std::shared_ptr<const Week>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) {
        threads.emplace_back([&] {
            auto w = store.current();
            if (w) slot = *w;
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(got[0]);
    for (const auto& w : got) EXPECT_EQ(w, got[0]);
}

TEST_F(Store, KeepsTheAnswersOfOneStoreApartFromAnother) {
    write(kOneDay);
    WeekStore other{dir.path()};
    auto mine = current();
    auto theirs = other.current();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_NE(*theirs, mine);
    EXPECT_EQ(current(), mine);
}

}  // namespace
}  // namespace solvik
