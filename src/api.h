#pragma once
// Energy history: one sensor's states from Home Assistant's history endpoint
// (queryHistory), their reduction to one value per local day (the green share
// and the daily consumption), and the completion of a series to the eight
// dates ending today (fillMissing). Nothing here keeps state; every function
// may run on several threads at once. The network calls block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/fetch/fetch.h"
#include "src/config.h"
#include "src/history_decoder.h"

namespace solvik {

// One day of a sensor's series.
struct DayData {
    std::int64_t DayNumber = 0;  // day of the month, local
    clocks::Time DayTime;        // a moment on the day's local date, in the local zone
    std::int64_t Measurements = 0;
    float Value = 0;
    float High = 0;
    float Low = 0;
    bool operator==(const DayData&) const = default;
};

// The length of every completed series: today and the seven dates before it.
inline constexpr std::size_t kSeriesDays = 8;

// The history endpoint's address for `entityID` between the two times:
// BaseURL + "/api/history/period/" + start + "?filter_entity_id=" + entityID
// + "&end_time=" + end, each time as RFC 3339 in its own offset without
// fractions, query-escaped; the entity id query-escaped as well.
std::string historyURL(const Config& config, std::string_view entityID,
                       const clocks::Time& startTime, const clocks::Time& endTime);

// Query-component escaping: letters, digits and - _ . ~ stay, a blank
// becomes "+", every other byte %XX with upper-case hex digits.
std::string queryEscape(std::string_view text);

// Asks Home Assistant for the states of `entityID` between the two times
// with the header "Authorization: Bearer <token>", the token of bearerToken()
// for the process's Supervisor (src/supervisor.h). Errors: the client's
// (`Get "<url>": ...`, also `Get "<url>": state longer than 64 KiB` for a
// kept text beyond the decoder's limit), "got a non-200 status code. Check
// the correctness of sensors IDs -<code and reason as received>", or a
// decoding error of the body. A body of [] or null gives an empty result
// without error.
std::expected<HistoryResult, std::string> queryHistory(const Config& config,
                                                       std::string_view entityID,
                                                       const clocks::Time& startTime,
                                                       const clocks::Time& endTime,
                                                       const fetch::Options& options = {});

// The same query, but the records of the answer's first list are handed to
// `onRecord` one by one while the body streams in; later lists are checked
// and dropped. Returns how many lists the answer held. Memory stays bounded
// whatever the size of the answer. (queryHistory keeps the first list's
// records; the lists after it come back empty, since no caller reads them.)
using RecordHandler = std::function<void(const StateRecord&)>;
std::expected<std::size_t, std::string> streamHistory(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const RecordHandler& onRecord, const fetch::Options& options = {});

// The daily green share of a fossil-share sensor: per local day, 100 minus
// the average of the day's readings (32-bit arithmetic), completed by
// fillMissing. Readings whose local date is not one of the eight dates ending
// today are left out, as are states that are not numbers; "today" is the date
// by `clock` once the answer is in, read once for the reduction and its
// completion.
// Errors: queryHistory's; "Home Assistant returned no history for <entityID>"
// for an answer without any list; fillMissing's.
std::expected<std::vector<DayData>, std::string> historyAverageAndConvertToGreen(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const clocks::Clock& clock = clocks::systemClock(),
    const fetch::Options& options = {});

// The daily consumption of a cumulative meter: per local day, the highest
// reading (never below 0) minus the lowest (0 standing for "not yet set"),
// completed by fillMissing. Same window rule and errors as above.
std::expected<std::vector<DayData>, std::string> historyDelta(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, const clocks::Clock& clock = clocks::systemClock(),
    const fetch::Options& options = {});

// The two reductions over records already at hand (no network), with the
// same window rule, ending with fillMissing.
enum class Reduction { GreenShare, Consumption };
std::expected<std::vector<DayData>, std::string> reduceHistory(
    Reduction kind, const std::vector<StateRecord>& records, const clocks::Clock& clock);

// Completes `days` (oldest first) to the eight local dates ending today by
// `clock`: holes and the dates after the last day up to today repeat the
// value of the day before them; zero-valued days go in front up to eight.
// Empty input gives an empty series. A result other than eight days (input
// days outside those dates) writes "You've found a logic bug! Open a bug
// report ASAP." to standard error with the logger's date-and-time prefix
// and gives an error.
std::expected<std::vector<DayData>, std::string> fillMissing(
    std::vector<DayData> days, const clocks::Clock& clock = clocks::systemClock());

}  // namespace solvik
