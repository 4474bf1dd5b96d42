// The escapers of CSS: values of the safe characters only, text inside
// strings and url(…), and the script schemes they may not name.

#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool asciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decides in appendCssEscaped whether the byte after an escape would be read as one more digit of
// it, so both letter cases count.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// One byte outside the list refuses the whole value, UTF-8 bytes included; an empty value passes.
// "#1a2b3c", "50%" and "0 auto" pass, while a quote, colon, slash, bracket or semicolon does not.
bool cssValueSafe(std::string_view s) {
    for (unsigned char c : s) {
        if (!asciiAlnum(c) && c != '#' && c != '-' && c != '.' && c != '%' && c != ',' &&
            c != ' ') {
            return false;
        }
    }
    return true;
}

void appendCssEscaped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool escape = c < 0x20 || c == 0x7F;
        switch (c) {
            case '"':
            case '\'':
            case '\\':
            case '<':
            case '>':
            case '&':
            case '(':
            case ')':
            case '/':
            case ':':
            case ';':
            case '{':
            case '}':
            case '+':
            case '*':
            case '@':
            case '[':
            case ']':
                escape = true;
                break;
            default:
                break;
        }
        if (!escape) {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        // CSS has no character for code point zero, so U+FFFD stands in: "a\0b" becomes "a\fffd
        // b".
        if (c == 0) {
            out += "fffd";
        } else {
            if (c >> 4) out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        // A CSS hex escape runs on over following hex digits and swallows one white space after
        // it. The added space ends it: "Note: two" gives "Note\3a  two", whose second space is the
        // value's own.
        if (i + 1 < s.size() && (isHexDigit(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t' ||
                                 s[i + 1] == '\n' || s[i + 1] == '\r' || s[i + 1] == '\f')) {
            out += ' ';
        }
    }
}

// Whether CSS text names a script scheme (javascript:, vbscript:), however
// spaced and cased.
bool namesScriptScheme(std::string_view s) {
    std::string folded;
    for (char c : s) {
        // White space and controls go before the search, so "java\tscript:x" folds to
        // "javascript:x". The match may lie anywhere: "Transcript: x" counts too.
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) folded += text::asciiLower(c);
    }
    return folded.find("script:") != std::string::npos;
}

}  // namespace views::detail
