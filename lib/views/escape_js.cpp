// The escapers of JavaScript: values as literals, and text inside strings,
// template literals and regular expressions.

#include <cmath>

#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendU00(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// Lists and maps call this function again for their items and hand `dashes` down, so a string at
// any depth is escaped like one at the top.
void appendJsValue(std::string& out, const Value& v, bool dashes) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            appendText(out, v);
            return;
        case Value::Kind::Float: {
            float f = v.asFloat();
            // JavaScript has names for these values and no numeric literal, so they must not reach
            // appendShortFloat.
            if (std::isnan(f)) {
                out += "NaN";
            } else if (std::isinf(f)) {
                out += f > 0 ? "Infinity" : "-Infinity";
            } else {
                appendShortFloat(out, f);
            }
            return;
        }
        case Value::Kind::String:
            out += '"';
            appendJsStringEscaped(out, v.asString(), false, false, dashes);
            out += '"';
            return;
        case Value::Kind::Markup:
            out += '"';
            // Markup has no standing in a script: it becomes a string literal like plain text, its
            // tags kept but escaped.
            appendJsStringEscaped(out, v.asMarkup().html, false, false, dashes);
            out += '"';
            return;
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& item : v.asList()) {
                if (!first) out += ',';
                first = false;
                appendJsValue(out, item, dashes);
            }
            out += ']';
            return;
        }
        case Value::Kind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.asMap()) {
                if (!first) out += ',';
                first = false;
                out += '"';
                // A key is data as much as its item is, so it goes through the same escaper; a
                // quote inside it cannot end the key.
                appendJsStringEscaped(out, key, false, false, dashes);
                out += "\":";
                appendJsValue(out, item, dashes);
            }
            out += '}';
            return;
        }
    }
}

void appendJsStringEscaped(std::string& out, std::string_view s, bool forTemplateLiteral,
                           bool forRegexp, bool dashes) {
    // `start` is the first byte not yet written. Unchanged bytes are copied in runs, when an
    // escape interrupts them or at the end.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool escape = c < 0x20;
        switch (c) {
            case '"':
            case '\'':
            case '&':
            case '<':
            case '>':
            case '\\':
                // These are escaped in each mode, so the result fits a string of either quote and
                // holds no "<" that could begin an end tag.
                escape = true;
                break;
            case '`':
            case '$':
            case '{':
            case '}':
                // A backtick would end a template literal and "${" would open an expression in it;
                // in a plain string these characters mean nothing.
                escape = escape || forTemplateLiteral || forRegexp;
                break;
            case '^':
            case '.':
            case '*':
            case '+':
            case '?':
            case '(':
            case ')':
            case '[':
            case ']':
            case '|':
            case '/':
                escape = forRegexp;
                break;
            case '-':
                escape = forRegexp || dashes;
                break;
            case 0xE2:
                // U+2028 and U+2029 end a line in older JavaScript.
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    out.append(s.substr(start, i - start));
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // With the loop's own ++i this steps over all three bytes. Another character
                    // starting with 0xE2 stays in the pending run.
                    i += 2;
                    start = i + 1;
                }
                continue;
            default:
                break;
        }
        if (!escape) continue;
        out.append(s.substr(start, i - start));
        appendU00(out, c);
        start = i + 1;
    }
    out.append(s.substr(start));
}

}  // namespace views::detail
