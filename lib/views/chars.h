#pragma once
// Character classes that the readers of the context machine share (HTML,
// JavaScript, CSS, character references): ASCII only, no locale.

#include <cstddef>
#include <string_view>

#include "lib/text/text.h"

namespace views::detail {

inline constexpr std::size_t npos = std::string_view::npos;

// The white space of HTML: space, tab, line feed, form feed, carriage return.
inline bool htmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool asciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool asciiDigit(char c) {
    return c >= '0' && c <= '9';
}
inline bool asciiAlnum(char c) {
    return asciiAlpha(c) || asciiDigit(c);
}
// Whether `s` from `i` starts with `word` in any ASCII letter case.
inline bool startsWithNoCase(std::string_view s, std::size_t i, std::string_view word) {
    return i <= s.size() && text::startsWithIgnoreCase(s.substr(i), word);
}

}  // namespace views::detail
