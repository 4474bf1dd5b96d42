#include "src/history_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "lib/json/json.h"
#include "src/json_stream.h"

namespace solvik {
namespace {

// Keys are compared only with "state" and "last_updated": longer ones are
// not kept.
constexpr std::size_t kMaxKeyText = 16;
// The longest state, time or number text kept: far beyond any real state
// (Home Assistant keeps at most 255 characters), small enough that a hostile
// answer cannot make one record cost more than this.
constexpr std::size_t kMaxKeptText = 64 * 1024;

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
    bool overLimit = false;  // the error is kMaxKeptText's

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
    // Appends a piece of a string or number that is kept, within kMaxKeptText.
    bool keep(boost::system::error_code& ec, boost::json::string_view s, bool number) {
        if (s.size() > kMaxKeptText - text.size()) {
            overLimit = true;
            std::string_view what = number                  ? "number"
                                    : field == Field::State ? "state"
                                                            : "last_updated";
            return fail(ec, std::string(what) + " longer than 64 KiB");
        }
        text.append(s.data(), s.size());
        return true;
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
    // Strings of members that are not read are never buffered.
    bool on_string_part(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (!readsString()) return true;
        if (n == s.size()) text.clear();  // the first part of this string
        return keep(ec, s, false);
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (!readsString()) return depth >= 3 || scalar(ec, json::Kind::String);
        if (n == s.size()) text.clear();
        return keep(ec, s, false) && scalar(ec, json::Kind::String);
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
    bool on_number_part(boost::json::string_view s, boost::system::error_code& ec) {
        if (!wanted()) return true;
        if (!inNumber) text.clear();
        inNumber = true;
        return keep(ec, s, true);
    }
    bool number(boost::json::string_view s, boost::system::error_code& ec) {
        if (!wanted()) return true;
        if (!inNumber) text.clear();
        inNumber = false;
        return keep(ec, s, true) && scalar(ec, json::Kind::Number, text);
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

}  // namespace

// Feeds the body piece by piece; the errors read as lib/json's do.
class HistoryDecoder::Impl {
  public:
    explicit Impl(ListRecordHandler onRecord) { stream_.events().onRecord = std::move(onRecord); }

    std::expected<void, std::string> feed(std::string_view piece) { return stream_.feed(piece); }

    bool overLimit() const { return stream_.events().overLimit; }

    // The number of lists, once the whole body was fed.
    std::expected<std::size_t, std::string> finish() {
        if (auto done = stream_.finish(); !done) return std::unexpected(std::move(done.error()));
        return stream_.events().lists;
    }

  private:
    JsonStream<HistoryEvents> stream_;
};

HistoryDecoder::HistoryDecoder(ListRecordHandler onRecord)
    : impl_(std::make_unique<Impl>(std::move(onRecord))) {}

HistoryDecoder::~HistoryDecoder() = default;

std::expected<void, std::string> HistoryDecoder::feed(std::string_view piece) {
    return impl_->feed(piece);
}

std::expected<std::size_t, std::string> HistoryDecoder::finish() {
    return impl_->finish();
}

bool HistoryDecoder::overLimit() const {
    return impl_->overLimit();
}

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

}  // namespace solvik
