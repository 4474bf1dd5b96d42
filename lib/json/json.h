#pragma once
// JSON reading rules and the compact writer shared by config.json, cache.json
// and Home Assistant's answers. All functions are pure and thread-safe.
//
// Reading: parse() turns text into a Value tree that keeps every object member
// in document order, duplicates included, so that decoders can apply "the later
// member wins". Decoders then walk members with fieldIndex() and read each value
// with the read*() helpers, which leave the target untouched for null and fail
// for a value of another JSON type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    // String: the decoded content, valid UTF-8 (bad bytes read as U+FFFD).
    // Number: the literal as written (an exponent beyond 999,999,999 reads as
    // 999999999 padded with zeros, see StreamNormalizer).
    std::string text;
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in document order, duplicates kept
};

struct Member {
    std::string name;  // decoded like a string value
    Value value;
};

// Nesting accepted by every reader: 10,000 levels inside a member that is not
// read, plus room for the levels of the document's own shape. Deeper is the
// error "exceeded max depth at offset N". Boost.JSON's parser recurses once
// per level, so this also bounds its use of the stack.
inline constexpr std::size_t kMaxDepth = 10'000 + 64;

// Boost.JSON 1.81's parser refuses two forms of valid JSON that our reading
// rules accept: a lone UTF-16 surrogate escape ("\ud800" or "\udc00" alone, a
// high surrogate followed by anything but a low one), which reads as U+FFFD,
// and an exponent whose value passes the parser's int range
// (1e99999999999), whose number is infinite or zero. StreamNormalizer rewrites
// both in text on its way to that parser, keeping the length byte for byte,
// so that offsets in error texts stay those of the input: a lone surrogate
// escape becomes "\ufffd", an exponent beyond 999,999,999 becomes 999999999
// padded in front with zeros (the number's value, infinite or zero, stays).
// Every other byte passes unchanged, and invalid JSON stays invalid at the
// same offset. Any reader over Boost.JSON's basic_parser adopts it by passing
// each piece through feed() and the end through finish(), handing what
// `emit` receives to write_some in order (and by using kMaxDepth and
// allow_invalid_utf8). One normalizer per text; not thread-safe.
class StreamNormalizer {
  public:
    // Receives the rewritten text piece by piece, in order; returns false to
    // stop (the normalizer then returns false too).
    using Sink = std::function<bool(std::string_view)>;

    // Rewrites the next piece of the text. An escape or exponent cut by the
    // piece's end is held (its digits only counted) until a later piece ends it.
    bool feed(std::string_view piece, const Sink& emit);
    // Emits whatever is still held: call once after the last piece.
    bool finish(const Sink& emit);

  private:
    enum class State { Outside, String, Escape, Mantissa, ExponentStart, ExponentSign, Exponent };
    bool escape(std::string_view piece, std::size_t& i, const Sink& emit);
    bool flushExponent(const Sink& emit);

    State state_ = State::Outside;
    std::string held_;  // an escape being read: "\" and what followed it so far
    // The exponent's digits so far: zeros before the first other digit, the
    // first nine significant digits, and how many digits in all.
    std::uint64_t exponentDigits_ = 0;
    std::uint64_t leadingZeros_ = 0;
    std::string significant_;
};

// Parses exactly one JSON value, with optional white space around it, lone
// surrogate escapes reading as U+FFFD and nesting up to kMaxDepth; arrays and
// objects nested deeper than 64 levels are checked but kept empty. Empty or
// cut-short input gives "unexpected end of JSON input"; other damage a sentence
// naming the first fault and its byte offset, e.g. "invalid character 'x'
// looking for beginning of value at offset 3".
std::expected<Value, std::string> parse(std::string_view text);

// The index in `fields` of the field that a member called `name` fills: an
// exact match first, else one that matches without regard to ASCII case;
// -1 when none does.
int fieldIndex(std::string_view name, std::span<const std::string_view> fields);

// A JSON type's name as error texts use it: "null", "bool", "number", "string",
// "array", "object".
std::string_view kindName(Kind kind);

// "json: cannot read <kind> into <where> (want <want>)".
std::string typeError(const Value& value, std::string_view where, std::string_view want);

// Read helpers: null leaves `out` as it was; a value of another type is the
// typeError above.
std::expected<void, std::string> readString(const Value& v, std::string& out,
                                            std::string_view where);
std::expected<void, std::string> readBool(const Value& v, bool& out, std::string_view where);
// A number taken to the nearest 32-bit float; beyond the 32-bit range is an
// error, a magnitude below the smallest float reads as zero.
std::expected<void, std::string> readFloat32(const Value& v, float& out, std::string_view where);
// The same rules for a number literal's text.
std::expected<float, std::string> numberToFloat32(std::string_view literal);

// Text with every invalid UTF-8 byte replaced by U+FFFD (each bad byte alone).
std::string toValidUtf8(std::string_view bytes);

// Appends `s` as a JSON string: quotes; \" and \\; \n \r \t; \u00xx (lowercase
// hex) for other controls and for < > &; \u2028 \u2029; \ufffd for each byte
// that is not valid UTF-8; everything else, "/" and non-ASCII included, as is.
void appendString(std::string& out, std::string_view s);

}  // namespace json
