#pragma once
// Small text helpers that every layer shares: ASCII case folding (HTTP names,
// file extensions, number words, JSON keys) and the system's error reasons as
// the error texts show them. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <system_error>

namespace text {

// 'A'..'Z' to 'a'..'z'; every other byte as it is (no locale, no UTF-8).
constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with 'A'..'Z' lowered, every other byte kept.
std::string asciiLower(std::string_view s);

// Whether `a` and `b` are equal when 'A'..'Z' are folded to lower case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix` when 'A'..'Z' are folded to lower case.
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// `s` with every C0 control byte (0x00-0x1F) and DEL written as "\xNN" (two
// lowercase hex digits) and every other byte as it is: a text from a peer (a
// reason phrase, a Location, a Host) that can then go into one log line or a
// plain-text answer without breaking it or steering a terminal.
std::string escapeControls(std::string_view s);

// The system's reason for `err` as error texts show it, its first letter
// lowered: "no such file or directory", "permission denied".
std::string systemReason(int err);
// The same for an error code's message.
std::string systemReason(const std::error_code& ec);

}  // namespace text
