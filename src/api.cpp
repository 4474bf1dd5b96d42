/*
 * Builds a Home Assistant history URL, streams the decoded records and turns them into a series of
 * eight daily values ending today. Records pass from the fetch through a callback, which either
 * collects them or feeds a reducer that groups them by local day. The reducer's days then go
 * through series completion, which fills gaps and pads the front. Grouping and completion must be
 * given the same "now", or they could disagree about which date is today. Failures travel back as
 * error strings in std::expected.
 */
#include "src/api.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "lib/numbers/numbers.h"
#include "src/history_decoder.h"
#include "src/home_assistant_get.h"

namespace solvik {
namespace {

constexpr std::string_view kLogicBug = "You've found a logic bug! Open a bug report ASAP.";

}  // namespace

// Keeps letters, digits and "-_.~", writes a space as "+", and turns every other byte into "%"
// plus two hex digits. A literal "+" (0x2B) becomes "%2B", so the sign of a time offset such as
// +02:00 can't be read back as a space.
std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output characters per input byte is the worst case, so the string never has to grow in
    // the loop.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Plain char may be signed. Without the cast, a byte above 127 could be negative and c >>
        // 4 would index outside kHex.
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string historyURL(const Config& config, std::string_view entityID,
                       const clocks::Time& startTime, const clocks::Time& endTime) {
    // The base URL is used unchanged and the path brings its own leading slash, so a slash at the
    // end of the setting would be doubled.
    std::string url = config.HomeAssistant.BaseURL;
    url += "/api/history/period/";
    url += queryEscape(clocks::formatRfc3339(startTime));
    url += "?filter_entity_id=";
    // Escaped like the times, so that an id can never end the parameter.
    url += queryEscape(entityID);
    url += "&end_time=";
    url += queryEscape(clocks::formatRfc3339(endTime));
    return url;
}

namespace {

std::expected<std::size_t, std::string> fetchHistory(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, ListRecordHandler onRecord, const fetch::Options& options) {
    std::string url = historyURL(config, entityID, startTime, endTime);
    HistoryDecoder decoder(std::move(onRecord));
    return getDecoded(config, url, decoder, options);
}

}  // namespace

// Forwards the records of list 0 only, but returns the count of all lists, so a caller can tell an
// answer without lists from a list without usable records.
std::expected<std::size_t, std::string> streamHistory(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const RecordHandler& onRecord, const fetch::Options& options) {
    return fetchHistory(
        config, entityID, startTime, endTime,
        [&](std::size_t list, const StateRecord& r) {
            if (list == 0) onRecord(r);
        },
        options);
}

std::expected<HistoryResult, std::string> queryHistory(const Config& config,
                                                       std::string_view entityID,
                                                       const clocks::Time& startTime,
                                                       const clocks::Time& endTime,
                                                       const fetch::Options& options) {
    std::vector<StateRecord> first;
    auto lists = fetchHistory(
        config, entityID, startTime, endTime,
        [&](std::size_t list, const StateRecord& r) {
            if (list == 0) first.push_back(r);
        },
        options);
    if (!lists) return std::unexpected(lists.error());
    // The result keeps the number of lists received, though only the first is filled: with three
    // lists, entries 1 and 2 stay empty. With none, the check below avoids touching result[0].
    HistoryResult result(*lists);
    if (!result.empty()) result[0] = std::move(first);
    return result;
}

// ---------------------------------------------------------------------------
// Daily reductions and series completion.

namespace {

// How far the clock may move while a history request runs (its time-out, a
// clock set, a machine suspended) with every reading still grouped into its
// day: the days are gathered around the request's end time and chosen once
// the answer is in, when "today" is known.
constexpr int kClockMoveDays = 7;

// Groups readings into local days around `around`'s date (kClockMoveDays on
// either side of the eight dates ending on it); finish() keeps the eight
// dates ending on the date of the moment it is given.
class DailyReducer {
  public:
    DailyReducer(Reduction kind, const clocks::Time& around) : kind_(kind) {
        // If `around` falls on the 20th, first_ is the 6th and the last day covered is the 27th.
        first_ = clocks::addDays(clocks::dateOf(around), -7 - kClockMoveDays);
        for (std::size_t i = 0; i < bounds_.size(); ++i) {
            // Each boundary is computed from its own date instead of adding 24 hours, so a day
            // lengthened or shortened by a clock change still gets its true limits.
            bounds_[i] = clocks::startOfDay(clocks::addDays(first_, static_cast<int>(i))).instant;
        }
    }

    void add(const StateRecord& r) {
        // A state that doesn't parse as a number is dropped before it can create a day or count as
        // a measurement.
        std::optional<float> parsed = numbers::parseStateNumber(r.State);
        if (!parsed) return;
        float value = *parsed;
        clocks::Instant t = r.LastUpdated.instant;
        if (t < bounds_.front() || t >= bounds_.back()) return;  // far outside the window
        // upper_bound finds the first boundary after t, so the day is the one before it; a reading
        // exactly at bounds_[i] belongs to day i. The range check above keeps the index valid.
        const auto index = static_cast<int>(std::upper_bound(bounds_.begin(), bounds_.end(), t) -
                                            bounds_.begin() - 1);
        Gathered* day = nullptr;
        for (Gathered& d : days_) {
            if (d.index == index) {
                day = &d;
                break;
            }
        }
        if (day == nullptr) {
            const std::int64_t dayNo = clocks::addDays(first_, index).day;
            // The day takes the time of its first reading, in local time. Series completion later
            // reuses that time of day for the fillers that follow it.
            days_.push_back({index, DayData{dayNo, clocks::toLocal(t), 0, 0, 0, 0}});
            day = &days_.back();
        }
        DayData& d = day->data;
        if (kind_ == Reduction::GreenShare) {
            d.Value += value;
            d.Measurements += 1;
            return;
        }
        if (value > d.High) d.High = value;
        if (value < d.Low || d.Low == 0) d.Low = value;
    }

    // The days of the eight dates ending on `now`'s date, in the order of
    // their first readings, each with its value; the others are left out.
    std::vector<DayData> finish(const clocks::Time& now) {
        // With `around` and `now` on the same date, last is 14 and indexes 7 to 14 are kept. If
        // midnight passed in between, last is 15 and the window moves to 8 to 15.
        const int last = clocks::daysBetween(first_, clocks::dateOf(now));
        std::vector<DayData> out;
        for (Gathered& g : days_) {
            if (g.index > last || g.index <= last - static_cast<int>(kSeriesDays)) continue;
            DayData& d = g.data;
            if (kind_ == Reduction::GreenShare) {
                // One hundred minus the mean: readings 30 and 50 give 60. Measurements can't be
                // zero here, because a day is created only when a reading is added to it.
                d.Value = 100.0f - d.Value / static_cast<float>(d.Measurements);
            } else {
                // The spread of the day's readings: 120, 125 and 131 give 11.
                d.Value = d.High - d.Low;
            }
            out.push_back(std::move(d));
        }
        return out;
    }

  private:
    struct Gathered {
        int index;  // days after first_
        DayData data;
    };
    Reduction kind_;
    clocks::Date first_;
    // One more boundary than there are days, since the last entry closes the final day.
    std::array<clocks::Instant, kSeriesDays + 2 * kClockMoveDays + 1> bounds_{};
    std::vector<Gathered> days_;
};

DayData madeDay(clocks::Date date, std::chrono::microseconds timeOfDay, float value) {
    DayData d;
    d.DayNumber = date.day;
    d.DayTime = clocks::atLocal(date, timeOfDay);
    d.Value = value;
    return d;
}

// Converts the instant to local time first, so the result doesn't depend on the offset t was
// carrying.
std::chrono::microseconds localTimeOfDay(const clocks::Time& t) {
    return clocks::timeOfDay(clocks::toLocal(t.instant));
}

void logLine(const clocks::Time& now, std::string_view text) {
    std::string line = clocks::logPrefix(now);
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// fillMissing with "now" already read.
std::expected<std::vector<DayData>, std::string> completeSeries(std::vector<DayData> days,
                                                                const clocks::Time& now) {
    const clocks::Date today = clocks::dateOf(now);
    std::vector<DayData> ret;
    clocks::Time previousDay;  // the zero time
    float previousValue = 0;
    // Days the algorithm makes; only the first few beyond eight are built,
    // since such a series fails anyway (a day dated year 1 would ask for
    // hundreds of thousands of fillers).
    long long made = 0;
    auto append = [&](DayData d) {
        ++made;
        if (ret.size() <= kSeriesDays) ret.push_back(std::move(d));
    };
    // Adds `count` days after `from`, repeating the last known value and its time of day. It reads
    // previousDay and previousValue by reference, so it must run before the loop moves them on to
    // the next day.
    auto fillAfter = [&](clocks::Date from, int count) {
        auto clock = localTimeOfDay(previousDay);
        for (int k = 1; k <= count; ++k) {
            if (ret.size() > kSeriesDays) {
                // Once nine days are stored, the remaining fillers are only counted, so the error
                // message still gives the full number.
                made += count - k + 1;
                return;
            }
            append(madeDay(clocks::addDays(from, k), clock, previousValue));
        }
    };
    for (std::size_t key = 0; key < days.size(); ++key) {
        DayData& day = days[key];
        if (key != 0) {
            clocks::Date previous = clocks::localDate(previousDay.instant);
            clocks::Date current = clocks::localDate(day.DayTime.instant);
            if (current != clocks::nextDate(previous)) {
                // Days on the 3rd and 6th differ by three, giving two fillers, the 4th and 5th. A
                // repeated or earlier date gives none, but that day itself is still appended and
                // counted.
                fillAfter(previous, std::max(0, clocks::daysBetween(previous, current) - 1));
            }
        }
        // The value and time must be copied out before append moves the day away.
        previousValue = day.Value;
        previousDay = day.DayTime;
        append(std::move(day));
    }
    if (previousDay.isZero()) return std::vector<DayData>{};
    // Carries the last value forward up to and including today, hence no minus one: a last day on
    // the 18th with today the 20th adds the 19th and 20th.
    fillAfter(clocks::localDate(previousDay.instant),
              std::max(0, clocks::daysBetween(clocks::localDate(previousDay.instant), today)));
    if (made < static_cast<long long>(kSeriesDays)) {
        auto clock = localTimeOfDay(now);
        // Pads the front with zero values, working backwards. With five days made and today the
        // 20th, it inserts the 15th, then the 14th, then the 13th, each at the start, which leaves
        // the dates ascending.
        for (long long k = made; k < static_cast<long long>(kSeriesDays); ++k) {
            ret.insert(ret.begin(),
                       madeDay(clocks::addDays(today, -static_cast<int>(k)), clock, 0));
        }
        made = kSeriesDays;
    }
    if (made != static_cast<long long>(kSeriesDays)) {
        logLine(now, kLogicBug);
        return std::unexpected("series completion made " + std::to_string(made) +
                               " days instead of 8 (a day lies outside the eight dates ending " +
                               clocks::formatRfc3339(now).substr(0, 10) + ")");
    }
    return ret;
}

std::expected<std::vector<DayData>, std::string> reduceFetched(
    Reduction kind, const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const clocks::Clock& clock, const fetch::Options& options) {
    // The reducer is centred on the requested end time because the final "today" isn't known until
    // the fetch returns.
    DailyReducer reducer(kind, endTime);
    auto lists = streamHistory(
        config, entityID, startTime, endTime, [&](const StateRecord& r) { reducer.add(r); },
        options);
    if (!lists) return std::unexpected(lists.error());
    // No lists at all is an error, while a list without numeric readings in the window passes
    // through and yields an empty series.
    if (*lists == 0) {
        return std::unexpected("Home Assistant returned no history for " + std::string(entityID));
    }
    // "Today" is the date when the answer is in: a run that asks at 23:59:56
    // and hears after midnight writes the new day's eight dates.
    const clocks::Time now = clocks::localNow(clock);
    return completeSeries(reducer.finish(now), now);
}

}  // namespace

std::expected<std::vector<DayData>, std::string> reduceHistory(
    Reduction kind, const std::vector<StateRecord>& records, const clocks::Clock& clock) {
    // The clock is read once and used for grouping, selection and completion, so a midnight
    // between the steps can't split them.
    const clocks::Time now = clocks::localNow(clock);
    DailyReducer reducer(kind, now);
    for (const StateRecord& r : records) reducer.add(r);
    return completeSeries(reducer.finish(now), now);
}

std::expected<std::vector<DayData>, std::string> historyAverageAndConvertToGreen(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const clocks::Clock& clock, const fetch::Options& options) {
    return reduceFetched(Reduction::GreenShare, config, entityID, startTime, endTime, clock,
                         options);
}

std::expected<std::vector<DayData>, std::string> historyDelta(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const clocks::Clock& clock, const fetch::Options& options) {
    return reduceFetched(Reduction::Consumption, config, entityID, startTime, endTime, clock,
                         options);
}

std::expected<std::vector<DayData>, std::string> fillMissing(std::vector<DayData> days,
                                                             const clocks::Clock& clock) {
    return completeSeries(std::move(days), clocks::localNow(clock));
}

}  // namespace solvik
