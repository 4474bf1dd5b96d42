#include "src/api.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lib/json/json.h"

namespace solvik {
namespace {

constexpr std::string_view kNon200 =
    "got a non-200 status code. Check the correctness of sensors IDs -";
constexpr std::string_view kLogicBug = "You've found a logic bug! Open a bug report ASAP.";
constexpr const char* kUserAgent = "Solvik";
// Deep enough for any attributes Home Assistant writes, shallow enough to
// bound the parser's stack.
constexpr std::size_t kMaxDepth = 1000;
// Keys are compared only with "state" and "last_updated": longer ones are
// not kept.
constexpr std::size_t kMaxKeyText = 16;

// ---------------------------------------------------------------------------
// Decoding the history body while it streams in.

enum class Field { None, State, LastUpdated };

constexpr std::array<std::string_view, 2> kFieldNames = {"state", "last_updated"};

// Boost.JSON parser events for the shape [[{...}, ...], ...]. Nesting levels:
// 0 the body, 1 inside the outer list, 2 inside an inner list, 3 inside a
// state record, 4 and deeper inside a member that is not read.
struct HistoryEvents {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::function<void(std::size_t list, const StateRecord&)> onRecord;
    std::size_t depth = 0;
    std::size_t lists = 0;  // inner lists begun (a null one included)
    Field field = Field::None;
    StateRecord record;
    std::string text;  // the string, key or number being read, when it is needed
    bool inNumber = false;
    std::string error;

    bool fail(boost::system::error_code& ec, std::string message) {
        error = std::move(message);
        ec = boost::json::error::exception;
        return false;
    }
    bool typeError(boost::system::error_code& ec, json::Kind kind, std::string_view literal) {
        static constexpr std::array<std::string_view, 4> kWhere = {
            "HistoryResult", "HistoryResult list", "state record", ""};
        static constexpr std::array<std::string_view, 4> kWant = {"array", "array", "object",
                                                                  "string"};
        std::size_t level = std::min<std::size_t>(depth, 3);
        json::Value v{kind};
        v.text = std::string(literal);
        std::string_view where = kWhere[level];
        if (level == 3) where = field == Field::State ? "State" : "LastUpdated";
        return fail(ec, json::typeError(v, where, kWant[level]));
    }
    // A value that is not a container arrives at the current level.
    bool scalar(boost::system::error_code& ec, json::Kind kind, std::string_view literal = {}) {
        switch (depth) {
            case 0:
                return kind == json::Kind::Null || typeError(ec, kind, literal);
            case 1:
                if (kind != json::Kind::Null) return typeError(ec, kind, literal);
                ++lists;  // null stands for an empty list
                return true;
            case 2:
                if (kind != json::Kind::Null) return typeError(ec, kind, literal);
                onRecord(lists - 1, StateRecord{});  // null stands for an empty record
                return true;
            case 3: {
                Field f = field;
                field = Field::None;
                if (f == Field::None || kind == json::Kind::Null) return true;
                if (kind != json::Kind::String) {
                    field = f;
                    return typeError(ec, kind, literal);
                }
                if (f == Field::State) {
                    bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
                        return static_cast<unsigned char>(c) < 0x80;
                    });
                    record.State = ascii ? text : json::toValidUtf8(text);
                    return true;
                }
                auto t = clocks::parseRfc3339(text);
                if (!t) return fail(ec, t.error());
                record.LastUpdated = *t;
                return true;
            }
            default:
                return true;
        }
    }
    bool begin(boost::system::error_code& ec, json::Kind kind) {
        if (depth >= 4) {
            ++depth;
            return true;
        }
        bool fits = (depth <= 1 && kind == json::Kind::Array) ||
                    (depth == 2 && kind == json::Kind::Object) ||
                    (depth == 3 && field == Field::None);
        if (!fits) return typeError(ec, kind, {});
        if (depth == 1) ++lists;
        if (depth == 2) record = StateRecord{};
        ++depth;
        return true;
    }
    bool end(bool object) {
        --depth;
        if (object && depth == 2) onRecord(lists - 1, record);
        return true;
    }
    // Whether a number that arrives now is read: one in a field we read, or
    // one where only a list or a record may stand (for the error text).
    bool wanted() const { return depth < 3 || (depth == 3 && field != Field::None); }
    // Whether a string's content is kept: only for the fields we read.
    bool readsString() const { return depth == 3 && field != Field::None; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code& ec) { return begin(ec, json::Kind::Array); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return end(false); }
    bool on_object_begin(boost::system::error_code& ec) { return begin(ec, json::Kind::Object); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return end(true); }
    bool on_string_part(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
        if (!readsString()) return true;
        if (n == s.size()) text.clear();  // the first part of this string
        text.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (!readsString()) return depth >= 3 || scalar(ec, json::Kind::String);
        if (n == s.size()) text.clear();
        text.append(s.data(), s.size());
        return scalar(ec, json::Kind::String);
    }
    bool on_key_part(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
        if (depth != 3) return true;
        if (n == s.size()) text.clear();
        if (text.size() + s.size() <= kMaxKeyText) text.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
        if (depth != 3) return true;
        if (n == s.size()) text.clear();
        if (n > kMaxKeyText) {
            field = Field::None;
            return true;
        }
        text.append(s.data(), s.size());
        int i = json::fieldIndex(text, kFieldNames);
        field = i == 0 ? Field::State : i == 1 ? Field::LastUpdated : Field::None;
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        if (!wanted()) return true;
        if (!inNumber) text.clear();
        inNumber = true;
        text.append(s.data(), s.size());
        return true;
    }
    bool number(boost::json::string_view s, boost::system::error_code& ec) {
        if (!wanted()) return true;
        if (!inNumber) text.clear();
        inNumber = false;
        text.append(s.data(), s.size());
        return scalar(ec, json::Kind::Number, text);
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec, json::Kind::Bool); }
    bool on_null(boost::system::error_code& ec) { return scalar(ec, json::Kind::Null); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

boost::json::parse_options parseOptions() {
    boost::json::parse_options o;
    o.allow_invalid_utf8 = true;
    o.max_depth = kMaxDepth;
    return o;
}

std::string quoteChar(unsigned char c) {
    if (c >= 0x20 && c < 0x7f && c != '\'') return std::string("'") + static_cast<char>(c) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Feeds the body piece by piece; the errors read as lib/json's do.
class HistoryDecoder {
  public:
    explicit HistoryDecoder(std::function<void(std::size_t, const StateRecord&)> onRecord)
        : parser_(parseOptions()) {
        parser_.handler().onRecord = std::move(onRecord);
    }

    std::expected<void, std::string> feed(std::string_view piece) {
        if (complete_) return trailing(piece, 0);
        boost::system::error_code ec;
        std::size_t n = parser_.write_some(true, piece.data(), piece.size(), ec);
        if (ec) return std::unexpected(describe(ec, piece, n));
        if (parser_.done()) {
            complete_ = true;
            return trailing(piece, n);
        }
        offset_ += n;
        return {};
    }

    // The number of lists, once the whole body was fed.
    std::expected<std::size_t, std::string> finish() {
        if (!complete_) {
            boost::system::error_code ec;
            static constexpr char kNothing[1] = {};
            parser_.write_some(false, kNothing, 0, ec);
            if (ec) return std::unexpected(describe(ec, {}, 0));
        }
        return parser_.handler().lists;
    }

  private:
    std::expected<void, std::string> trailing(std::string_view piece, std::size_t from) {
        for (std::size_t i = from; i < piece.size(); ++i) {
            if (!isJsonBlank(piece[i])) {
                return std::unexpected(
                    "invalid character " + quoteChar(static_cast<unsigned char>(piece[i])) +
                    " after top-level value at offset " + std::to_string(offset_ + i));
            }
        }
        offset_ += piece.size();
        return {};
    }

    std::string describe(boost::system::error_code ec, std::string_view piece, std::size_t n) {
        const std::string& own = parser_.handler().error;
        if (!own.empty()) return own;
        if (ec == boost::json::error::incomplete || n >= piece.size()) {
            return "unexpected end of JSON input";
        }
        std::string at = " at offset " + std::to_string(offset_ + n);
        std::string ch = quoteChar(static_cast<unsigned char>(piece[n]));
        if (ec == boost::json::error::too_deep) return "exceeded max depth" + at;
        return "invalid character " + ch + " (" + ec.message() + ")" + at;
    }

    boost::json::basic_parser<HistoryEvents> parser_;
    bool complete_ = false;
    std::size_t offset_ = 0;
};

// ---------------------------------------------------------------------------
// State numbers.

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (x != b[i]) return false;
    }
    return true;
}

// A run of digits (hex or decimal) in which an underscore may stand only
// between two digits.
struct DigitRun {
    int digits = 0;
    int leadingZeros = 0;  // zeros before the first other digit
    bool underscores = false;
    bool ok = true;  // false for a misplaced underscore
};

DigitRun digitRun(std::string_view s, std::size_t& i, bool hex) {
    DigitRun run;
    auto digit = [&](char c) { return hex ? isHexDigit(c) : isDigit(c); };
    while (i < s.size()) {
        char c = s[i];
        if (digit(c)) {
            if (c == '0' && run.leadingZeros == run.digits) ++run.leadingZeros;
            ++run.digits;
            ++i;
        } else if (c == '_') {
            if (run.digits == 0 || i + 1 >= s.size() || !digit(s[i + 1])) {
                run.ok = false;
                return run;
            }
            run.underscores = true;
            ++i;
        } else {
            break;
        }
    }
    return run;
}

// Longest number text converted without a copy on the heap.
constexpr std::size_t kShortNumber = 64;

}  // namespace

std::optional<float> parseStateNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (!rest.empty() && (rest[0] == 'i' || rest[0] == 'I' || rest[0] == 'n' || rest[0] == 'N')) {
        if (equalsIgnoreCase(rest, "inf") || equalsIgnoreCase(rest, "infinity")) {
            return negative ? -kInf : kInf;
        }
        if (i == 0 && equalsIgnoreCase(rest, "nan")) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        return std::nullopt;
    }

    // Check the form and learn where the first significant digit stands.
    bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
    if (hex) i += 2;
    const std::size_t numberAt = i;
    DigitRun whole = digitRun(s, i, hex);
    if (!whole.ok) return std::nullopt;
    DigitRun fraction;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digitRun(s, i, hex);
        if (!fraction.ok) return std::nullopt;
    }
    if (whole.digits + fraction.digits == 0) return std::nullopt;
    long long exponent = 0;
    bool hasExponent = false;
    bool underscores = whole.underscores || fraction.underscores;
    if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
        hasExponent = true;
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
        std::size_t digitsAt = i;
        DigitRun e = digitRun(s, i, false);
        if (!e.ok || e.digits == 0) return std::nullopt;
        underscores |= e.underscores;
        for (std::size_t k = digitsAt; k < i; ++k) {
            if (s[k] != '_')
                exponent = std::min<long long>(exponent * 10 + (s[k] - '0'), 1'000'000'000);
        }
        if (minus) exponent = -exponent;
    }
    if (i != s.size() || (hex && !hasExponent)) return std::nullopt;

    // The digits for from_chars: without sign and prefix, and without
    // underscores when there are some.
    std::string_view digits = s.substr(numberAt);
    char small[kShortNumber];
    std::string large;
    if (underscores) {
        char* out = small;
        if (digits.size() > kShortNumber) {
            large.resize(digits.size());
            out = large.data();
        }
        std::size_t n = 0;
        for (char c : digits) {
            if (c != '_') out[n++] = c;
        }
        digits = std::string_view(out, n);
    }
    float value = 0;
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range in one direction or the other: the position
        // of the first significant digit tells which.
        long long lead = whole.digits > whole.leadingZeros
                             ? whole.digits - whole.leadingZeros
                             : -static_cast<long long>(fraction.leadingZeros);
        long long magnitude = (hex ? 4 * lead : lead) + exponent;
        if (magnitude > 0) return std::nullopt;
        return negative ? -0.0f : 0.0f;
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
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
    std::string url = config.HomeAssistant.BaseURL;
    url += "/api/history/period/";
    url += queryEscape(clocks::formatRfc3339(startTime));
    url += "?filter_entity_id=";
    url += entityID;
    url += "&end_time=";
    url += queryEscape(clocks::formatRfc3339(endTime));
    return url;
}

namespace {

using ListRecordHandler = std::function<void(std::size_t, const StateRecord&)>;

std::expected<std::size_t, std::string> fetchHistory(
    const Config& config, std::string_view entityID, const clocks::Time& startTime,
    const clocks::Time& endTime, ListRecordHandler onRecord, const fetch::Options& options) {
    std::string url = historyURL(config, entityID, startTime, endTime);
    std::vector<fetch::Header> headers{{"Authorization", "Bearer " + config.HomeAssistant.ApiKey}};
    fetch::Options o = options;
    if (o.userAgent.empty()) o.userAgent = kUserAgent;
    HistoryDecoder decoder(std::move(onRecord));
    std::optional<std::string> statusError;
    auto sent = fetch::get(
        url, headers,
        [&](const fetch::Head& head) {
            if (head.status == 200) return true;
            statusError = std::string(kNon200) + head.statusText;
            return false;
        },
        [&](std::string_view piece) { return decoder.feed(piece); }, o);
    if (!sent) return std::unexpected(sent.error());
    if (statusError) return std::unexpected(*statusError);
    return decoder.finish();
}

}  // namespace

std::expected<HistoryResult, std::string> decodeHistory(std::string_view body,
                                                        std::size_t pieceSize) {
    HistoryResult result;
    HistoryDecoder decoder([&](std::size_t list, const StateRecord& r) {
        if (result.size() <= list) result.resize(list + 1);
        result[list].push_back(r);
    });
    pieceSize = std::max<std::size_t>(pieceSize, 1);
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        auto fed = decoder.feed(body.substr(at, pieceSize));
        if (!fed) return std::unexpected(fed.error());
    }
    auto lists = decoder.finish();
    if (!lists) return std::unexpected(lists.error());
    result.resize(*lists);
    return result;
}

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
    HistoryResult result(*lists);
    if (!result.empty()) result[0] = std::move(first);
    return result;
}

// ---------------------------------------------------------------------------
// Daily reductions and series completion.

namespace {

// Groups readings into the eight local dates ending on `now`'s date.
class DailyReducer {
  public:
    DailyReducer(Reduction kind, const clocks::Time& now) : kind_(kind) {
        clocks::Date first = clocks::addDays(clocks::dateOf(now), -7);
        for (std::size_t i = 0; i <= kSeriesDays; ++i) {
            clocks::Date d = clocks::addDays(first, static_cast<int>(i));
            bounds_[i] = clocks::startOfDay(d).instant;
            if (i < kSeriesDays) dayNumbers_[i] = d.day;
        }
    }

    void add(const StateRecord& r) {
        std::optional<float> parsed = parseStateNumber(r.State);
        if (!parsed) return;
        float value = *parsed;
        clocks::Instant t = r.LastUpdated.instant;
        if (t < bounds_.front() || t >= bounds_.back()) return;  // outside the eight dates
        auto at = std::upper_bound(bounds_.begin(), bounds_.end(), t) - bounds_.begin() - 1;
        std::int64_t dayNo = dayNumbers_[static_cast<std::size_t>(at)];
        DayData* day = nullptr;
        for (DayData& d : days_) {
            if (d.DayNumber == dayNo) {
                day = &d;
                break;
            }
        }
        if (kind_ == Reduction::GreenShare) {
            if (day == nullptr) {
                days_.push_back(DayData{dayNo, clocks::toLocal(t), 1, value, 0, 0});
            } else {
                day->Value += value;
                day->Measurements += 1;
            }
            return;
        }
        if (day == nullptr) {
            days_.push_back(DayData{dayNo, clocks::toLocal(t), 0, 0, 0, 0});
            day = &days_.back();
        }
        if (value > day->High) day->High = value;
        if (value < day->Low || day->Low == 0) day->Low = value;
    }

    std::vector<DayData> finish() {
        for (DayData& d : days_) {
            if (kind_ == Reduction::GreenShare) {
                d.Value = 100.0f - d.Value / static_cast<float>(d.Measurements);
            } else {
                d.Value = d.High - d.Low;
            }
        }
        return std::move(days_);
    }

  private:
    Reduction kind_;
    std::array<clocks::Instant, kSeriesDays + 1> bounds_{};
    std::array<std::int64_t, kSeriesDays> dayNumbers_{};
    std::vector<DayData> days_;
};

DayData madeDay(clocks::Date date, std::chrono::microseconds timeOfDay, float value) {
    DayData d;
    d.DayNumber = date.day;
    d.DayTime = clocks::atLocal(date, timeOfDay);
    d.Value = value;
    return d;
}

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
    auto fillAfter = [&](clocks::Date from, int count) {
        auto clock = localTimeOfDay(previousDay);
        for (int k = 1; k <= count; ++k) {
            if (ret.size() > kSeriesDays) {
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
                fillAfter(previous, std::max(0, clocks::daysBetween(previous, current) - 1));
            }
        }
        previousValue = day.Value;
        previousDay = day.DayTime;
        append(std::move(day));
    }
    if (previousDay.isZero()) return std::vector<DayData>{};
    fillAfter(clocks::localDate(previousDay.instant),
              std::max(0, clocks::daysBetween(clocks::localDate(previousDay.instant), today)));
    if (made < static_cast<long long>(kSeriesDays)) {
        auto clock = localTimeOfDay(now);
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
    clocks::Time now = clocks::localNow(clock);
    DailyReducer reducer(kind, now);
    auto lists = streamHistory(
        config, entityID, startTime, endTime, [&](const StateRecord& r) { reducer.add(r); },
        options);
    if (!lists) return std::unexpected(lists.error());
    if (*lists == 0) {
        return std::unexpected("Home Assistant returned no history for " + std::string(entityID));
    }
    return completeSeries(reducer.finish(), now);
}

}  // namespace

std::expected<std::vector<DayData>, std::string> reduceHistory(
    Reduction kind, const std::vector<StateRecord>& records, const clocks::Clock& clock) {
    clocks::Time now = clocks::localNow(clock);
    DailyReducer reducer(kind, now);
    for (const StateRecord& r : records) reducer.add(r);
    return completeSeries(reducer.finish(), now);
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
