// The text form of values, as templates print them and printf's %v and %q
// write them.

#include <charconv>
#include <cstdio>

#include "lib/numbers/float_text_cache.h"
#include "lib/numbers/numbers.h"
#include "lib/views/internal.h"

namespace views::detail {

// Pages print the same few figures many times (a chart's series, a table,
// data attributes): each thread keeps the text of the floats it wrote last.
void appendShortFloat(std::string& out, float f) {
    // Being thread_local, the cache is never shared between threads, so it needs no lock.
    thread_local numbers::FloatTextCache<256, 32> cache;
    cache.append(out, f, numbers::shortForm);
}

// Works byte by byte, so the bytes of a multi-byte UTF-8 character, all 0x80 or above, pass
// through unchanged.
void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    // The unsigned type matters: as a signed char, 0xC3 would be negative, pass the c < 0x20 test
    // below and be escaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control bytes without a short escape get two hex digits: 0x1B becomes \x1b and
                // 0x7F becomes \x7f.
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Recurses into lists and maps. Nested strings are not quoted, so a list of "a b" and "c" prints
// as [a b c].
void appendText(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            // Nil adds nothing, but inside a list its separator remains: 1, nil, 2 gives two
            // spaces between the numbers.
            return;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            return;
        case Value::Kind::Int: {
            // Even a 64-bit integer needs at most 20 characters with its sign, so the conversion
            // cannot run out of room.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
            // to_chars writes no terminator; r.ptr marks the end of the digits.
            out.append(buf, r.ptr);
            return;
        }
        case Value::Kind::Float:
            appendShortFloat(out, v.asFloat());
            return;
        case Value::Kind::String:
            out += v.asString();
            return;
        case Value::Kind::Markup:
            out += v.asMarkup().html;
            return;
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& item : v.asList()) {
                if (!first) out += ' ';
                first = false;
                appendText(out, item);
            }
            out += ']';
            return;
        }
        case Value::Kind::Map: {
            out += "map[";
            bool first = true;
            // Entries come out in the map's own iteration order, for example map[a:1 b:2].
            for (const auto& [key, item] : v.asMap()) {
                if (!first) out += ' ';
                first = false;
                out += key;
                out += ':';
                appendText(out, item);
            }
            out += ']';
            return;
        }
    }
}

}  // namespace views::detail
