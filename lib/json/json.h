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
#include <expected>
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
    // Number: the literal exactly as written.
    std::string text;
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in document order, duplicates kept
};

struct Member {
    std::string name;  // decoded like a string value
    Value value;
};

// Parses exactly one JSON value, with optional white space around it. Empty or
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
