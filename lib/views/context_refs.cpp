// Character references in attribute values, decoded as a browser does, so
// that the context machine reads the value the browser gets.

#include <algorithm>
#include <cctype>

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

// Named character references that decode to ASCII, the ones that can change
// how the context machine reads an attribute. Any other name decodes to a
// character outside ASCII, or is not a reference and stays "&".
struct NamedReference {
    std::string_view name;
    std::string_view text;
};
constexpr NamedReference kAsciiReferences[] = {
    {"Tab", "\t"},         {"NewLine", "\n"},
    {"excl", "!"},         {"quot", "\""},
    {"QUOT", "\""},        {"num", "#"},
    {"dollar", "$"},       {"percnt", "%"},
    {"amp", "&"},          {"AMP", "&"},
    {"apos", "'"},         {"lpar", "("},
    {"rpar", ")"},         {"ast", "*"},
    {"midast", "*"},       {"plus", "+"},
    {"comma", ","},        {"period", "."},
    {"sol", "/"},          {"colon", ":"},
    {"semi", ";"},         {"lt", "<"},
    {"LT", "<"},           {"equals", "="},
    {"gt", ">"},           {"GT", ">"},
    {"quest", "?"},        {"commat", "@"},
    {"lsqb", "["},         {"lbrack", "["},
    {"bsol", "\\"},        {"rsqb", "]"},
    {"rbrack", "]"},       {"Hat", "^"},
    {"lowbar", "_"},       {"UnderBar", "_"},
    {"grave", "`"},        {"DiacriticalGrave", "`"},
    {"lcub", "{"},         {"lbrace", "{"},
    {"verbar", "|"},       {"vert", "|"},
    {"VerticalLine", "|"}, {"rcub", "}"},
    {"rbrace", "}"},       {"fjlig", "fj"},
    {"nvlt", "<"},         {"nvgt", ">"},
    {"bne", "="},
};
// Names that browsers also decode without the ";" (in attribute values only
// when no letter, digit or "=" follows).
constexpr std::string_view kLegacyReferences[] = {"amp", "AMP", "lt",   "LT",
                                                  "gt",  "GT",  "quot", "QUOT"};

// Appends code point `cp` in UTF-8.
void appendUtf8(std::string& out, unsigned long cp) {
    auto byte = [&out](unsigned long b) {
        out += static_cast<char>(static_cast<unsigned char>(b));
    };
    if (cp < 0x80) {
        byte(cp);
    } else if (cp < 0x800) {
        byte(0xC0 | (cp >> 6));
        byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        byte(0xE0 | (cp >> 12));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    } else {
        byte(0xF0 | (cp >> 18));
        byte(0x80 | ((cp >> 12) & 0x3F));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    }
}

// Decodes the character reference at s[i] == '&' as a browser does in an
// attribute value: appends its text (a name this table does not know as
// kUnknownReference) and returns its length, or 0 when it is no reference.
std::size_t decodeReference(std::string_view s, std::size_t i, std::string& out) {
    std::size_t k = i + 1;
    if (k < s.size() && s[k] == '#') {
        ++k;
        bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
        if (hex) ++k;
        std::size_t digits = k;
        unsigned long cp = 0;
        while (k < s.size() &&
               (asciiDigit(s[k]) || (hex && std::isxdigit(static_cast<unsigned char>(s[k]))))) {
            unsigned d = asciiDigit(s[k])
                             ? static_cast<unsigned>(s[k] - '0')
                             : static_cast<unsigned>(text::asciiLower(s[k]) - 'a' + 10);
            cp = std::min<unsigned long>(cp * (hex ? 16 : 10) + d, 0x110000);
            ++k;
        }
        if (k == digits) return 0;
        if (k < s.size() && s[k] == ';') ++k;
        // NUL, surrogates and numbers past Unicode become U+FFFD; 0x80 to 0x9F
        // are read as windows-1252, printable characters outside ASCII too.
        bool replaced = cp == 0 || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                        cp > 0x10FFFF;
        appendUtf8(out, replaced ? 0xFFFD : cp);
        return k - i;
    }
    while (k < s.size() && asciiAlnum(s[k])) ++k;
    std::string_view name = s.substr(i + 1, k - i - 1);
    if (name.empty()) return 0;
    if (k < s.size() && s[k] == ';') {
        for (const NamedReference& r : kAsciiReferences) {
            if (r.name == name) {
                out += r.text;
                return k + 1 - i;
            }
        }
        // Unknown to this table: a character outside ASCII (a letter, a space)
        // or no reference, whose ";" stays: the readers take it either way.
        out += kUnknownReference;
        return k + 1 - i;
    }
    for (std::string_view legacy : kLegacyReferences) {
        if (name == legacy && (k == s.size() || s[k] != '=')) {
            for (const NamedReference& r : kAsciiReferences) {
                if (r.name == legacy) out += r.text;
            }
            return k - i;
        }
    }
    return 0;
}

}  // namespace

// The text of an attribute value as the browser reads it: character
// references decoded.
std::string decodeReferences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = s[i] == '&' ? decodeReference(s, i, out) : 0;
        if (n == 0) {
            out += s[i];
            n = 1;
        }
        i += n;
    }
    return out;
}

bool continuesReference(RefOpen open, char ch) {
    bool hex = std::isxdigit(static_cast<unsigned char>(ch)) != 0;
    switch (open) {
        case RefOpen::None:
            return false;
        case RefOpen::Amp:
            return asciiAlnum(ch) || ch == '#';
        case RefOpen::Named:
            return asciiAlnum(ch) || ch == ';';
        case RefOpen::Hash:
            return asciiDigit(ch) || ch == 'x' || ch == 'X';
        case RefOpen::Decimal:
            return asciiDigit(ch) || ch == ';';
        case RefOpen::HexStart:
            return hex;
        case RefOpen::Hex:
            return hex || ch == ';';
        case RefOpen::Unknown:
            return asciiAlnum(ch) || ch == '#' || ch == ';';
    }
    return true;
}

RefOpen openReferenceAtEnd(std::string_view page) {
    std::size_t amp = page.rfind('&');
    if (amp == npos) return RefOpen::None;
    std::string_view rest = page.substr(amp + 1);
    auto all = [&](auto pred) { return std::all_of(rest.begin(), rest.end(), pred); };
    if (rest.empty()) return RefOpen::Amp;
    if (rest.front() != '#') return all(asciiAlnum) ? RefOpen::Named : RefOpen::None;
    rest.remove_prefix(1);
    if (rest.empty()) return RefOpen::Hash;
    if (rest.front() != 'x' && rest.front() != 'X') {
        return all(asciiDigit) ? RefOpen::Decimal : RefOpen::None;
    }
    rest.remove_prefix(1);
    if (rest.empty()) return RefOpen::HexStart;
    return all([](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; })
               ? RefOpen::Hex
               : RefOpen::None;
}

}  // namespace views::detail
