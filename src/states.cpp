/*
 * Turns the JSON of Home Assistant's states endpoints into EntityState values without building a
 * document tree. A piece of the body goes through StatesDecoder and its Impl to a JsonStream,
 * which drives the callbacks of StatesEvents; these track the depth and the last key, fill one
 * entity at a time and pass it to the caller's handler as its object closes. The fetch functions
 * put such a decoder behind an HTTP GET, decodeStates() feeds it a body held in memory. finish()
 * has to follow the last feed(), as it yields the count or the error of an incomplete body.
 */
#include "src/states.h"

#include <array>

#include "lib/json/json.h"
#include "src/home_assistant_get.h"
#include "src/json_stream.h"

namespace solvik {
namespace {

// Keys are compared only with the names read: longer ones are not kept.
constexpr std::size_t kMaxKeyText = 32;
// The longest text kept of one member: far beyond any real one (Home
// Assistant keeps states and ids to 255 characters), small enough that a
// hostile answer cannot make one entity cost more than a few times this.
constexpr std::size_t kMaxKeptText = 64 * 1024;

// What the last key read stands for; None covers keys that are not read and the time after a value
// has used its key up.
enum class Member {
    None,
    EntityId,
    State,
    Attributes,
    Unit,
    StateClass,
    DeviceClass,
    FriendlyName
};

// The order is tied to on_key(), which turns the index of a match into a Member: swapping
// state_class and device_class here alone would fill the wrong fields.
constexpr std::array<std::string_view, 3> kEntityMembers = {"entity_id", "state", "attributes"};
constexpr std::array<std::string_view, 4> kAttributeMembers = {"unit_of_measurement", "state_class",
                                                               "device_class", "friendly_name"};

// Names for the limit error, spelled as in the JSON, so an oversized state reads "state longer
// than 64 KiB" whatever case the key had.
std::string_view memberName(Member m) {
    switch (m) {
        case Member::EntityId:
            return "entity_id";
        case Member::State:
            return "state";
        case Member::Unit:
            return "unit_of_measurement";
        case Member::StateClass:
            return "state_class";
        case Member::DeviceClass:
            return "device_class";
        case Member::FriendlyName:
            return "friendly_name";
        default:
            return "member";
    }
}

// Boost.JSON parser events for [{...}, ...] (List) or {...} (One). Depths:
// List: 0 the body, 1 inside the list, 2 inside an entity, 3 inside its
// attributes; One: 0 the body, 1 inside the entity, 2 inside its attributes.
// Deeper levels, and members not read, are only checked.
struct StatesEvents {
    // Boost.JSON's parser wants these four limits from its handler. The largest size_t in effect
    // switches them off, so an unread text of several MB passes; keep() bounds what is stored
    // instead.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    StatesShape shape = StatesShape::List;
    StatesDecoder::EntityHandler onEntity;
    // Containers open right now: begin() adds one, end() takes one away, and the level tests below
    // compare it with entityLevel().
    std::size_t depth = 0;
    std::size_t entities = 0;
    // Needed beside depth, because a context object or an attributes array sits at the same depth
    // as the attributes object.
    bool inAttributes = false;
    Member member = Member::None;
    EntityState entity;
    std::string text;  // the key, or the kept string, being read
    // Set between the parts of one number: number parts come without a running length that would
    // tell the first part from the next.
    bool inNumber = false;
    std::string error;
    bool overLimit = false;

    // The depth inside an entity, and inside its attributes.
    std::size_t entityLevel() const { return shape == StatesShape::List ? 2 : 1; }
    std::size_t attributeLevel() const { return entityLevel() + 1; }

    // Stops the parse: the parser needs the false together with a set error code, while the
    // readable message is left in `error`.
    bool fail(boost::system::error_code& ec, std::string message) {
        error = std::move(message);
        ec = boost::json::error::exception;
        return false;
    }
    // A value that cannot stand where the shape wants a list or an entity.
    bool shapeError(boost::system::error_code& ec, json::Kind kind, std::string_view literal) {
        // A throwaway value that carries kind and literal to json::typeError(). The list "[12.5]"
        // gives "json: cannot read number 12.5 into state object (want object)".
        json::Value v{kind};
        v.text = std::string(literal);
        const bool wantsList = shape == StatesShape::List && depth == 0;
        return fail(ec, json::typeError(v, wantsList ? "state list" : "state object",
                                        wantsList ? "array" : "object"));
    }
    // Whether a string that arrives now is kept: the members read.
    bool keeps() const {
        if (depth == entityLevel()) return member == Member::EntityId || member == Member::State;
        return depth == attributeLevel() && inAttributes && member != Member::None;
    }
    // Whether the current level is where the shape wants a list or an entity.
    bool shapeLevel() const { return depth < entityLevel(); }

    bool keep(boost::system::error_code& ec, boost::json::string_view s) {
        // Written as a subtraction, which cannot wrap since `text` never exceeds the limit. With
        // 65,530 bytes held, 6 more fit; 7 more fail before anything is appended.
        if (s.size() > kMaxKeptText - text.size()) {
            overLimit = true;
            return fail(
                ec, std::string(inNumber ? "number" : memberName(member)) + " longer than 64 KiB");
        }
        text.append(s.data(), s.size());
        return true;
    }

    // An absent value empties the field, so a later null overrides an earlier text. value_or()
    // copies here, which leaves `value` whole for Unit, the one field that tells absent from
    // empty.
    void set(Member m, std::optional<std::string> value) {
        std::string v = value.value_or("");
        switch (m) {
            case Member::EntityId:
                entity.EntityId = std::move(v);
                break;
            case Member::State:
                entity.State = std::move(v);
                break;
            case Member::Unit:
                entity.Unit = std::move(value);
                break;
            case Member::StateClass:
                entity.StateClass = std::move(v);
                break;
            case Member::DeviceClass:
                entity.DeviceClass = std::move(v);
                break;
            case Member::FriendlyName:
                entity.FriendlyName = std::move(v);
                break;
            default:
                break;
        }
    }

    // A value that is not a container: a string (`isString`, its text in
    // `text`), or another kind.
    bool scalar(boost::system::error_code& ec, json::Kind kind, std::string_view literal = {}) {
        if (shapeLevel()) {
            // A null list is empty, a null entity of a list is skipped.
            if (kind == json::Kind::Null && (shape == StatesShape::List)) return true;
            return shapeError(ec, kind, literal);
        }
        // A value uses up its key whether it is read or not, hence the copy for the test below.
        const Member m = member;
        member = Member::None;
        // The same test as keeps(), made on the copy. The two must agree: a string read here but
        // not kept there would take whatever `text` still held, such as the key.
        const bool read =
            (depth == entityLevel() && (m == Member::EntityId || m == Member::State)) ||
            (depth == attributeLevel() && inAttributes && m != Member::None);
        if (!read) return true;
        // Another kind than a string leaves the member empty (no unit).
        if (kind == json::Kind::String) {
            set(m, json::toValidUtf8(text));
        } else {
            set(m, std::nullopt);
        }
        return true;
    }

    bool begin(boost::system::error_code& ec, json::Kind kind) {
        if (shapeLevel()) {
            const bool list = shape == StatesShape::List && depth == 0;
            if (kind != (list ? json::Kind::Array : json::Kind::Object)) {
                return shapeError(ec, kind, {});
            }
            if (!list) entity = EntityState{};
        } else if (depth == entityLevel()) {
            // Only an object opens the attributes; for an array the flag stays false and its
            // strings are passed over.
            if (kind == json::Kind::Object && member == Member::Attributes) inAttributes = true;
            member = Member::None;
        } else if (depth == attributeLevel()) {
            // A member of the attributes that holds a container is not read.
            member = Member::None;
        }
        ++depth;
        return true;
    }

    // Depth drops first, so the tests see the parent's level. In a list, closing an entity goes
    // from 2 to 1, and 1 + 1 equals entityLevel(); closing its attributes goes from 3 to 2 and
    // clears the flag.
    bool end(bool object) {
        --depth;
        if (depth == entityLevel()) inAttributes = false;
        if (object && depth + 1 == entityLevel()) {
            ++entities;
            // Runs in the middle of the parse, so entities handed over before a later error stay
            // with the caller. The move leaves `entity` unspecified, hence the fresh one after it.
            onEntity(std::move(entity));
            entity = EntityState{};
        }
        return true;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code& ec) { return begin(ec, json::Kind::Array); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return end(false); }
    bool on_object_begin(boost::system::error_code& ec) { return begin(ec, json::Kind::Object); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return end(true); }
    bool on_string_part(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (!keeps()) return true;
        // n counts the string up to the end of this part, so it matches the part's own size at the
        // start: for parts of 4 and 3 bytes n is 4, then 7. At the start `text` still holds the
        // key, which has to go.
        if (n == s.size()) text.clear();
        return keep(ec, s);
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (keeps()) {
            if (n == s.size()) text.clear();
            if (!keep(ec, s)) return false;
        }
        // scalar() repairs the UTF-8 on the joined text, since a multi-byte character may be split
        // between parts.
        return scalar(ec, json::Kind::String);
    }
    // At deeper levels a key leaves `member` as begin() set it, None, so a nested name such as
    // context's entity_id cannot match.
    bool readsKey() const {
        return depth == entityLevel() || (depth == attributeLevel() && inAttributes);
    }
    bool on_key_part(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
        if (!readsKey()) return true;
        if (n == s.size()) text.clear();
        // A part that would pass 32 bytes is dropped. The gap does not matter, as on_key() turns
        // such a key away by its full length n before it looks at `text`.
        if (text.size() + s.size() <= kMaxKeyText) text.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
        if (!readsKey()) return true;
        if (n == s.size()) text.clear();
        member = Member::None;
        if (n > kMaxKeyText) return true;
        text.append(s.data(), s.size());
        if (depth == entityLevel()) {
            const int i = json::fieldIndex(text, kEntityMembers);
            member = i == 0   ? Member::EntityId
                     : i == 1 ? Member::State
                     : i == 2 ? Member::Attributes
                              : Member::None;
        } else {
            const int i = json::fieldIndex(text, kAttributeMembers);
            member = i == 0   ? Member::Unit
                     : i == 1 ? Member::StateClass
                     : i == 2 ? Member::DeviceClass
                     : i == 3 ? Member::FriendlyName
                              : Member::None;
        }
        return true;
    }
    // Numbers are read only where the shape wants a list or an entity, for
    // the error's text.
    bool on_number_part(boost::json::string_view s, boost::system::error_code& ec) {
        if (!shapeLevel()) return true;
        if (!inNumber) text.clear();
        inNumber = true;
        return keep(ec, s);
    }
    bool number(boost::json::string_view s, boost::system::error_code& ec) {
        if (!shapeLevel()) return scalar(ec, json::Kind::Number);
        // Still false when the number came in one go; `text` then holds something older.
        if (!inNumber) text.clear();
        if (!keep(ec, s)) return false;
        inNumber = false;
        return scalar(ec, json::Kind::Number, text);
    }
    // The parser picks the callback by the number's value and form; all three share number(),
    // which wants only the characters as written.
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

// Works byte by byte: '/' is 0x2F, so 2 and 15 index kHex and give %2F, and a multi-byte UTF-8
// character becomes one escape for each byte.
std::string pathEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Plain char may be signed; a byte from 0x80 up would then be negative and index before
        // the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// One GET of a states endpoint, its body through a decoder of `shape`.
std::expected<std::size_t, std::string> fetchDecoded(const Config& config, const std::string& url,
                                                     StatesShape shape,
                                                     const StatesDecoder::EntityHandler& onEntity,
                                                     std::uint64_t bodyLimit,
                                                     const fetch::Options& options) {
    fetch::Options o = options;
    // The caller's cap can lower the limit but not raise it: 200 bytes stay 200, 64 MiB become 32.
    if (o.maxBodyBytes > bodyLimit) o.maxBodyBytes = bodyLimit;
    StatesDecoder decoder(shape, onEntity);
    return getDecoded(config, url, decoder, o);
}

}  // namespace

// Keeps the parser and its events out of the header. The shape has to be in place before the first
// feed(), as the levels derive from it.
class StatesDecoder::Impl {
  public:
    Impl(StatesShape shape, EntityHandler onEntity) {
        stream_.events().shape = shape;
        stream_.events().onEntity = std::move(onEntity);
    }
    std::expected<void, std::string> feed(std::string_view piece) { return stream_.feed(piece); }
    std::expected<std::size_t, std::string> finish() {
        if (auto done = stream_.finish(); !done) return std::unexpected(std::move(done.error()));
        return stream_.events().entities;
    }
    bool overLimit() const { return stream_.events().overLimit; }

  private:
    JsonStream<StatesEvents> stream_;
};

StatesDecoder::StatesDecoder(StatesShape shape, EntityHandler onEntity)
    : impl_(std::make_unique<Impl>(shape, std::move(onEntity))) {}
// Defined here, where Impl is complete, because unique_ptr needs the complete type to delete it.
StatesDecoder::~StatesDecoder() = default;

std::expected<void, std::string> StatesDecoder::feed(std::string_view piece) {
    return impl_->feed(piece);
}
std::expected<std::size_t, std::string> StatesDecoder::finish() {
    return impl_->finish();
}
bool StatesDecoder::overLimit() const {
    return impl_->overLimit();
}

// All or nothing: on an error the entities decoded so far are dropped with `out`, whereas a
// StatesDecoder's own handler has already received them.
std::expected<std::vector<EntityState>, std::string> decodeStates(std::string_view body,
                                                                  StatesShape shape,
                                                                  std::size_t pieceSize) {
    std::vector<EntityState> out;
    StatesDecoder decoder(shape, [&](EntityState&& e) { out.push_back(std::move(e)); });
    // A piece size of 0 would never advance `at`. With the default SIZE_MAX the loop runs once;
    // for an empty body it does not run at all and finish() decides.
    pieceSize = std::max<std::size_t>(pieceSize, 1);
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        if (auto fed = decoder.feed(body.substr(at, pieceSize)); !fed) {
            return std::unexpected(fed.error());
        }
    }
    if (auto done = decoder.finish(); !done) return std::unexpected(done.error());
    return out;
}

std::string statesURL(const Config& config) {
    // BaseURL is joined as it stands; one that ended in a slash would give "//api/states".
    return config.HomeAssistant.BaseURL + "/api/states";
}

std::string stateURL(const Config& config, std::string_view entityID) {
    return statesURL(config) + "/" + pathEscape(entityID);
}

// An error may come after onEntity has already run for part of the list, so a caller that collects
// entities has to check the result before using them.
std::expected<std::size_t, std::string> fetchStates(const Config& config,
                                                    const StatesDecoder::EntityHandler& onEntity,
                                                    const fetch::Options& options) {
    return fetchDecoded(config, statesURL(config), StatesShape::List, onEntity, kStatesBodyLimit,
                        options);
}

std::expected<EntityState, std::string> fetchState(const Config& config, std::string_view entityID,
                                                   const fetch::Options& options) {
    // Filled by the handler while fetchDecoded() runs. Under StatesShape::One a body that decodes
    // holds exactly one object, hence no test of the count below.
    EntityState found;
    auto count = fetchDecoded(
        config, stateURL(config, entityID), StatesShape::One,
        [&](EntityState&& e) { found = std::move(e); }, kStatesBodyLimit, options);
    if (!count) return std::unexpected(std::move(count.error()));
    return found;
}

}  // namespace solvik
