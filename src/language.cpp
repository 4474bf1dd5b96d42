#include "src/language.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "lib/text/text.h"

namespace solvik {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A language range as Accept-Language writes one: 1 to 8 letters, then
// subtags of 1 to 8 letters or digits after "-".
bool isLanguageRange(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isAlpha(s[i])) ++i;
    if (i == 0 || i > 8) return false;
    while (i < s.size()) {
        if (s[i] != '-') return false;
        const std::size_t start = ++i;
        while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]))) ++i;
        if (i == start || i - start > 8) return false;
    }
    return true;
}

bool has(std::span<const std::string> available, std::string_view tag) {
    return std::ranges::find(available, tag) != available.end();
}

// The Norwegian written languages, in the order a reader of one takes the
// others: "no" is the language as a whole, mostly written as Bokmål.
constexpr std::array<std::string_view, 3> kNorwegian = {"nb", "no", "nn"};

std::string_view primary(std::string_view tag) {
    return tag.substr(0, tag.find('-'));
}

bool isOws(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
    return s;
}

// A weight's qvalue in thousandths: "0" to "0.999", "1", "1.0" to "1.000".
std::optional<int> parseQvalue(std::string_view s) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
    int whole = s[0] - '0';
    if (s.size() == 1) return whole * 1000;
    if (s[1] != '.' || s.size() > 5) return std::nullopt;
    int thousandths = 0;
    int scale = 100;
    for (char c : s.substr(2)) {
        if (!isDigit(c)) return std::nullopt;
        thousandths += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

struct Range {
    std::string tag;  // lower case, or "*"
    int weight;       // thousandths
};

// One element of the list, "de-AT;q=0.8"; nullopt when it is not a range
// with an optional weight.
std::optional<Range> parseElement(std::string_view element) {
    const std::size_t semi = element.find(';');
    const std::string_view tag = trimOws(element.substr(0, semi));
    if (tag != "*" && !isLanguageRange(tag)) return std::nullopt;
    int weight = 1000;
    if (semi != std::string_view::npos) {
        const std::string_view param = trimOws(element.substr(semi + 1));
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
            return std::nullopt;
        }
        const auto q = parseQvalue(param.substr(2));
        if (!q) return std::nullopt;
        weight = *q;
    }
    return Range{text::asciiLower(tag), weight};
}

// Whether the refused range `refused` covers the language `tag`: the same
// tag, or a tag below it ("de" refuses "de-at").
bool covers(std::string_view refused, std::string_view tag) {
    return tag == refused ||
           (tag.size() > refused.size() && tag.starts_with(refused) && tag[refused.size()] == '-');
}

// The first language of `available` that serves a reader of `range` and
// that `allowed` lets through: the tag, its shorter forms, then for
// Norwegian the other written forms.
template <class Allowed>
std::string firstMatch(std::string_view range, std::span<const std::string> available,
                       Allowed allowed) {
    if (!isLanguageRange(range)) return {};
    const std::string tag = text::asciiLower(range);
    auto fits = [&](std::string_view t) { return has(available, t) && allowed(t); };
    for (std::string_view t = tag; !t.empty();) {
        if (fits(t)) return std::string(t);
        const std::size_t dash = t.rfind('-');
        if (dash == std::string_view::npos) break;
        t = t.substr(0, dash);
    }
    if (std::ranges::find(kNorwegian, primary(tag)) != kNorwegian.end()) {
        for (std::string_view sibling : kNorwegian) {
            if (fits(sibling)) return std::string(sibling);
        }
    }
    return {};
}

}  // namespace

std::string matchLanguage(std::string_view range, std::span<const std::string> available) {
    return firstMatch(range, available, [](std::string_view) { return true; });
}

std::string negotiateLanguage(std::span<const std::string_view> headers,
                              std::span<const std::string> available) {
    std::vector<Range> wanted;
    std::vector<std::string> refused;
    for (std::string_view header : headers) {
        while (true) {
            const std::size_t comma = header.find(',');
            const std::string_view element = trimOws(header.substr(0, comma));
            if (!element.empty()) {
                if (auto range = parseElement(element)) {
                    if (range->weight > 0) {
                        wanted.push_back(std::move(*range));
                    } else if (range->tag != "*") {
                        refused.push_back(std::move(range->tag));
                    }
                }
            }
            if (comma == std::string_view::npos) break;
            header.remove_prefix(comma + 1);
        }
    }
    std::ranges::stable_sort(wanted,
                             [](const Range& a, const Range& b) { return a.weight > b.weight; });
    auto allowed = [&](std::string_view tag) {
        return std::ranges::none_of(refused, [&](const std::string& r) { return covers(r, tag); });
    };
    for (const Range& range : wanted) {
        if (range.tag == "*") {
            // Any language will do: the templates' own, unless it is refused.
            if (has(available, kFallbackLanguage) && allowed(kFallbackLanguage)) {
                return std::string(kFallbackLanguage);
            }
            continue;
        }
        if (std::string tag = firstMatch(range.tag, available, allowed); !tag.empty()) return tag;
    }
    return {};
}

PageLanguage chooseLanguage(std::string_view query, std::span<const std::string_view> headers,
                            std::span<const std::string> available) {
    if (std::string tag = matchLanguage(query, available); !tag.empty()) {
        return PageLanguage{std::move(tag), true, false};
    }
    PageLanguage language;
    if (std::string tag = negotiateLanguage(headers, available); !tag.empty()) {
        language.tag = std::move(tag);
    }
    language.variesWithHeader = available.size() > 1;
    return language;
}

}  // namespace solvik
