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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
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
