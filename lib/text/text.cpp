/*
 * Folds ASCII case, escapes control bytes and words system errors, working byte by byte without a
 * locale for the folding. The prefix check cuts its text to length and leaves the rest to the
 * equality check.
 */
#include "lib/text/text.h"

#include <algorithm>
#include <cstring>

namespace text {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string escapeControls(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control bytes below.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {
std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = asciiLower(s[0]);
    return s;
}
}  // namespace

std::string systemReason(int err) {
    return lowerFirst(std::strerror(err));
}

std::string systemReason(const std::error_code& ec) {
    return lowerFirst(ec.message());
}

}  // namespace text
