#include "src/week.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/scoped_zone.h"

namespace solvik {
namespace {

// Gives all days the same figures, since the date tests look at nothing but the labels.
CacheFile labelled(std::vector<std::string> labels) {
    CacheFile cache;
    for (auto& l : labels) cache.push_back({l, 50, 1});
    return cache;
}

// The last label is dated near the file date, and the days before it are counted back by position,
// one per entry. A label that disagrees with its position keeps its text but still uses up a day:
// with 17/12 last, "xx" stands for the 15th and "15/12" for the 14th, so both stay, while 13/12
// fits again. If the last label gives no date, the file date takes its place. The reach is 183
// days: 29/02/2028 is found from 30/08 but not from 31/08.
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
        {"a leap day half a year back, to the day",
         {"28/02", "29/02"},
         {2028, 8, 30},
         {"2028-02-28", "2028-02-29"}},
        {"a leap day one day more than half a year back names no date",
         {"28/02", "29/02"},
         {2028, 8, 31},
         {"28/02", "29/02"}},
        {"a leap day a year away is not the last day",
         {"28/02", "29/02"},
         {2027, 3, 1},
         {"2027-02-28", "29/02"}},
        {"invalid day", {"31/04"}, {2026, 4, 30}, {"31/04"}},
        {"one day", {"20/12"}, {2026, 12, 20}, {"2026-12-20"}},
        {"no day", {}, {2026, 12, 20}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isoDates(labelled(c.labels), c.fileDate), c.want);
    }
}

// The last value is the unfinished day and is dropped before the sum is divided by the number of
// values left; with none left the answer is 0. The third row sums to 76, and 76 / 7 = 10.857 is
// cut to 10.85. The cut goes towards minus infinity, so -1.234 becomes -1.24, not -1.23.
TEST(SevenDaysAverage, CutsDownToHundredthsInFloatSteps) {
    const struct {
        const char* name;
        std::vector<float> data;
        float want;
    } cases[] = {
        {"empty", {}, 0},
        {"one day, none finished", {12.5f}, 0},
        {"current day left out", {10, 12.5f, 9.75f, 11, 10.25f, 13, 9.5f, 4.2f}, 10.85f},
        {"green shares", {60, 62.5f, 70, 55.5f, 80, 45, 50, 90}, 60.42f},
        {"float just below the decimal", {7.77f, 100}, 7.76f},
        {"negative goes down", {-1.234f, 0}, -1.24f},
        {"exact hundredths stay", {2.5f, 2.5f, 0}, 2.5f},
        {"two days", {1, 2, 1000}, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(c.data), c.want);
    }
}

TEST(SevenDaysAverage, SumsInThirtyTwoBits) {
    // 16777216 + 1 is 16777216 in float: a wider sum would give 16777217 / 2.
    const std::vector<float> data = {16777216.0f, 1.0f, 0};
    // The trailing 0 is the dropped current day, so two values count: 16777216 / 2 = 8388608.
    EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(data), 8388608.0f);
    // The sum overflows to infinity as in 32-bit hardware, without undefined casts.
    const std::vector<float> huge = {3e38f, 3e38f, 0};
    // Twice 3e38 is beyond the largest float, about 3.4e38; infinity then has to pass through the
    // division and the cut unchanged.
    EXPECT_EQ(sevenDaysAverageExcludingCurrentDay(huge), std::numeric_limits<float>::infinity());
}

TEST(GreenAmount, RoundsEachStepToFloat) {
    // 33.3 / 100 rounds to float before it multiplies the consumption.
    const float pct = 33.3f, kwh = 7.7f;
    EXPECT_EQ(greenAmount(pct, kwh), (pct / 100.0f) * kwh);
    // The same value computed in double and then rounded differs here.
    EXPECT_NE(greenAmount(pct, kwh), static_cast<float>(static_cast<double>(pct) / 100.0 * kwh));
    // 0.625, 12.5 and 7.8125 are all exact in binary, so no rounding enters here.
    EXPECT_EQ(greenAmount(62.5f, 12.5f), 7.8125f);
}

// Eight days whose averages are 10.85 kWh and 60.42 %.
CacheFile eightDays() {
    // The order in an entry is label, green share in percent, consumption in kWh. The last entry
    // counts as the unfinished day, so its 90 and 4.2 stay out of both averages.
    return {{"13/12", 60, 10},    {"14/12", 62.5f, 12.5f}, {"15/12", 70, 9.75f},
            {"16/12", 55.5f, 11}, {"17/12", 80, 10.25f},   {"18/12", 45, 13},
            {"19/12", 50, 9.5f},  {"20/12", 90, 4.2f}};
}

// The instant counts microseconds and a file identity holds nanoseconds, hence the factor of 1000.
std::int64_t nsOf(const clocks::Time& t) {
    return static_cast<std::int64_t>(t.instant.time_since_epoch().count()) * 1000;
}

TEST(MakeWeek, HoldsTheDashboardsFiguresAndTheFileTime) {
    // The zone must be set before localTime, which reads the wall clock figures in it.
    testsupport::ScopedZone zone("Europe/Oslo");
    const clocks::Time written = clocks::localTime(2026, 12, 20, 10, 15, 30);
    // The extra 999 ns are less than one microsecond, so they must not show in the time text.
    auto week = makeWeek(eightDays(), FileIdentity{1, 2, 3, nsOf(written) + 999});

    EXPECT_EQ(week->perDayUsage, 10.85f);
    EXPECT_EQ(week->greenEnergyPercent, 60.42f);
    EXPECT_EQ(week->updatedAtText, "2026-12-20T10:15:30+01:00");
    EXPECT_EQ(week->timeZone, "Europe/Oslo");
    // An ASSERT, because the lines below index into days and would run past the end of a shorter
    // week.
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
    // sys_days counts in UTC whatever zone is set, so this instant is 00:30 on the 21st at +01:00.
    const clocks::Instant lateUtc = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} +
                                    std::chrono::hours{23} + std::chrono::minutes{30};
    auto week = makeWeek({{"20/12", 1, 1}, {"21/12", 1, 1}},
                         FileIdentity{1, 2, 3, lateUtc.time_since_epoch().count() * 1000});
    EXPECT_EQ(week->days.back().date, "2026-12-21");
    EXPECT_EQ(week->updatedAtText, "2026-12-21T00:30:00+01:00");
}

// Neither week has a finished day, so the average must answer 0 rather than divide by zero. A
// single day is still the last one, and so partial.
TEST(MakeWeek, OneDayOrNoneAveragesToZero) {
    EXPECT_EQ(makeWeek({}, {})->perDayUsage, 0);
    auto one = makeWeek({{"20/12", 90, 4.2f}}, {});
    EXPECT_EQ(one->perDayUsage, 0);
    EXPECT_EQ(one->greenEnergyPercent, 0);
    ASSERT_EQ(one->days.size(), 1u);
    EXPECT_TRUE(one->days[0].partial);
}

// This text and the next have the same length and differ in one digit, 90 against 80. The store
// tests rely on that to change the content without changing the size, so keep the lengths equal.
constexpr const char* kOneDay =
    R"([{"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}])";
constexpr const char* kOtherDay =
    R"([{"date":"20/12","green_energy_percentage":80,"polled_smart_energy_summation":4.2}])";

// A folder with cache.json and a store that reads it.
class Store : public ::testing::Test {
  protected:
    void write(std::string_view text) { dir.write("cache.json", text); }
    std::filesystem::path file() const { return dir.path() / "cache.json"; }
    // Reports an error as a test failure and then gives null, so callers assert the pointer before
    // they use it. Tests that expect an error call store.current() themselves.
    std::shared_ptr<const Week> current() {
        auto week = store.current();
        EXPECT_TRUE(week.has_value()) << (week ? "" : week.error());
        return week.value_or(nullptr);
    }
    // Sets the access time along with the modification time. The kernel moves the change time on
    // by itself, and no call here can set that back. A failed ASSERT leaves just this helper, not
    // the test that called it.
    void setModified(const timespec& t) {
        timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }
    timespec modified() {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_mtim;
    }

    // Must stay above the store, whose initializer needs the folder's path.
    testsupport::TempDir dir;
    WeekStore store{dir.path()};
};

TEST_F(Store, ReadsTheFileOnceWhileItStaysTheSame) {
    write(kOneDay);
    auto first = current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entries.at(0).GreenEnergyPercentage, 90);
    // Compares addresses, not contents: a second read of the same text would give another object
    // and fail.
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
    // Both files exist until the rename, so they cannot share an inode number.
    std::filesystem::rename(replacement, file());
    auto second = current();
    ASSERT_TRUE(second);
    // The test still holds the first week, so a new one cannot land at the same address by chance.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->entries.at(0).GreenEnergyPercentage, 80);
}

TEST_F(Store, ReadsAgainWhenTheFileIsRewrittenInPlace) {
    write(kOneDay);
    auto first = current();
    timespec t = modified();
    // The same inode and size; only the time moved, by one nanosecond.
    {
        // "r+" writes over the bytes in place: no truncation and no new inode, and the equal
        // length keeps the size.
        std::FILE* f = std::fopen(file().c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs(kOtherDay, f);
        std::fclose(f);
    }
    // The remainder keeps the field below a full second: 999999999 becomes 0, which still differs
    // from before.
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
    // Has to follow fclose, which flushes the text and thereby moves the modification time.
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
    // Compared with what the reader itself says, so the wording of the parse error is not fixed
    // here.
    EXPECT_EQ(damaged.error(), readCache(dir.path()).error());

    // Repaired with the same size and time: read again, since no error is kept.
    const timespec t = modified();
    // Two bytes, as the damaged text "[{" has, so the size gives no hint of the repair.
    write("[]");
    setModified(t);
    auto repaired = store.current();
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_TRUE((*repaired)->entries.empty());
}

TEST_F(Store, ReadsAChangedFileOnceForConcurrentRequests) {
    write(kOneDay);
    // Fills the store with the old week first, so that the threads meet a changed file and not an
    // empty store.
    current();
    timespec t = modified();
    write(kOtherDay);
    // A whole second makes the change visible even where the two writes fall on one timestamp.
    ++t.tv_sec;
    setModified(t);
    std::vector<std::shared_ptr<const Week>> got(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so the references stay valid, and no
    // two threads write the same element. They are read after the joins.
    for (auto& slot : got) {
        threads.emplace_back([&] {
            auto w = store.current();
            if (w) slot = *w;
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(got[0]);
    // Threads that had made weeks of their own would hold different pointers. A failed request
    // leaves null, which fails here too.
    for (const auto& w : got) EXPECT_EQ(w, got[0]);
}

TEST_F(Store, KeepsTheAnswersOfOneStoreApartFromAnother) {
    write(kOneDay);
    WeekStore other{dir.path()};
    auto mine = current();
    auto theirs = other.current();
    ASSERT_TRUE(theirs.has_value());
    EXPECT_NE(*theirs, mine);
    // The other store's read must not push out the week this one keeps.
    EXPECT_EQ(current(), mine);
}

// The fake looks at the file: the file as it is, with one field moved on.
enum class Field { None, Device, Inode, Size, Seconds, Nanoseconds, ChangeTime };
Field gMoved = Field::None;
int gOpenedLooks = 0;  // looks at an open file: one per open

// Alters the answer of the look, not the file, so one field can move while all the others stay as
// they are.
void move(struct stat* st) {
    switch (gMoved) {
        case Field::None:
            break;
        case Field::Device:
            ++st->st_dev;
            break;
        case Field::Inode:
            ++st->st_ino;
            break;
        case Field::Size:
            ++st->st_size;
            break;
        case Field::Seconds:
            ++st->st_mtim.tv_sec;
            break;
        case Field::Nanoseconds:
            st->st_mtim.tv_nsec = (st->st_mtim.tv_nsec + 1) % 1'000'000'000;
            break;
        case Field::ChangeTime:
            ++st->st_ctim.tv_sec;
            break;
    }
}

// Looks by path and looks at the open file are moved alike, so the store sees one consistent file.
// The functions capture nothing, which is why their state lies in globals.
const StatCalls kMovedCalls = {
    [](const char* path, struct stat* st) {
        if (::stat(path, st) != 0) return -1;
        move(st);
        return 0;
    },
    [](int fd, struct stat* st) {
        if (::fstat(fd, st) != 0) return -1;
        ++gOpenedLooks;
        move(st);
        return 0;
    },
};

// Each field of the identity makes the store read the file again; the change
// time alone makes it open the file again (a permission may have gone) but
// keeps the week.
TEST(StoreIdentity, ReadsAgainWhenAnyOneFieldOfTheIdentityChanges) {
    const struct {
        const char* name;
        Field field;
        bool reread;
    } cases[] = {
        {"device", Field::Device, true},
        {"inode", Field::Inode, true},
        {"size", Field::Size, true},
        {"modification time, seconds", Field::Seconds, true},
        {"modification time, nanoseconds", Field::Nanoseconds, true},
        {"change time", Field::ChangeTime, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        dir.write("cache.json", kOneDay);
        // A fresh folder and store for each case, so no week is left over from the case before.
        const WeekStore store(dir.path(), kMovedCalls);
        gMoved = Field::None;
        auto first = store.current();
        ASSERT_TRUE(first) << first.error();
        const int opened = gOpenedLooks;
        // An error turns into null here and so fails the comparison instead of being dereferenced.
        EXPECT_EQ(store.current().value_or(nullptr), *first);
        EXPECT_EQ(gOpenedLooks, opened) << "opened again though nothing changed";
        gMoved = c.field;
        auto second = store.current();
        // Put back before the ASSERT, which may leave the test early and would otherwise leave the
        // field moved for later tests.
        gMoved = Field::None;
        ASSERT_TRUE(second) << second.error();
        EXPECT_GT(gOpenedLooks, opened) << "not opened again";
        EXPECT_EQ(*second != *first, c.reread);
    }
}

TEST_F(Store, AFileThatMayNoLongerBeReadIsTheErrorAtOnce) {
    // Only the file's own permission bits may stand in the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write(kOneDay);
    // Root gives the file to the unprivileged user, who must own it to change its mode below.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }
    // Read once, then the read permission taken away: a change of mode
    // changes neither the size nor the modification time.
    const std::string seen = testsupport::asNobody([&] {
        auto before = store.current();
        if (::chmod(file().c_str(), 0) != 0) return std::string("chmod failed");
        auto after = store.current();
        return (before ? std::string("a week") : before.error()) + " | " +
               (after ? std::string("a week") : after.error());
    });
    EXPECT_EQ(seen, "a week | open cache.json: permission denied");
}

// A look at the open file that first takes the read permission away, as a
// chmod that lands between the open and its look would.
const char* gTakeAwayFrom = nullptr;
const StatCalls kChmodWhileOpen = {
    ::stat,
    [](int fd, struct stat* st) {
        // Takes the permission away once: the pointer is cleared, so later looks are plain ones.
        // fstat still works afterwards, since an open descriptor does not depend on the file's
        // mode.
        if (gTakeAwayFrom && ::chmod(gTakeAwayFrom, 0) != 0) return -1;
        gTakeAwayFrom = nullptr;
        return ::fstat(fd, st);
    },
};

TEST_F(Store, APermissionTakenAwayWhileTheFileIsOpenedShowsAtTheNextRequest) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write(kOneDay);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }
    // Kept in a variable because gTakeAwayFrom points into it; the string from file() would be
    // gone by the time of the look.
    const std::string path = file().string();
    const WeekStore racing(dir.path(), kChmodWhileOpen);
    const std::string seen = testsupport::asNobody([&] {
        gTakeAwayFrom = path.c_str();
        auto opened = racing.current();  // opened before the change: still answers
        // The look at the open file already carried the change time from after the chmod. A store
        // that went by that look alone would find nothing new here and answer with the week again.
        auto next = racing.current();
        return (opened ? std::string("a week") : opened.error()) + " | " +
               (next ? std::string("a week") : next.error());
    });
    EXPECT_EQ(seen, "a week | open cache.json: permission denied");
}

}  // namespace
}  // namespace solvik
