// The escapers of URLs: the schemes a value may start with, the characters
// a URL may hold, srcset candidates, and query escaping.

#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool asciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Schemes that a URL value may have.
bool allowedScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

// `s`, or kBlockedUrl when the browser would read a scheme other than http,
// https and mailto in it: it strips C0 controls and spaces before a URL and
// drops tabs and line breaks anywhere, so those do not hide a scheme.
std::string_view filterUrl(std::string_view s) {
    std::string scheme;
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '/' || c == '?' || c == '#') return s;  // relative
        if (c == ':') return allowedScheme(text::asciiLower(scheme)) ? s : kBlockedUrl;
        if (c != '\t' && c != '\n' && c != '\r') scheme += c;
    }
    return s;
}

// Percent-encodes what may not stand in a URL, keeping its structure
// (reserved characters and existing escapes). `commas` also encodes ",".
void appendUrlNormalized(std::string& out, std::string_view s, bool commas) {
    for (unsigned char c : s) {
        bool keep = asciiAlnum(c);
        switch (c) {
            case '-':
            case '.':
            case '_':
            case '~':
            case '!':
            case '#':
            case '$':
            case '&':
            case '*':
            case '+':
            case '/':
            case ':':
            case ';':
            case '=':
            case '?':
            case '@':
            case '[':
            case ']':
            case '%':
                keep = true;
                break;
            case ',':
                keep = !commas;
                break;
            default:
                break;
        }
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
        }
    }
}

void appendSrcset(std::string& out, std::string_view s) {
    bool first = true;
    while (true) {
        std::size_t comma = s.find(',');
        std::string_view cand = s.substr(0, comma);
        auto isWs = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        };
        while (!cand.empty() && isWs(cand.front())) cand.remove_prefix(1);
        while (!cand.empty() && isWs(cand.back())) cand.remove_suffix(1);
        std::size_t sp = 0;
        while (sp < cand.size() && !isWs(cand[sp])) ++sp;
        std::string_view url = cand.substr(0, sp);
        std::string_view descriptor = cand.substr(sp);
        bool descriptorOk = true;
        for (char c : descriptor) {
            descriptorOk =
                descriptorOk && (asciiAlnum(static_cast<unsigned char>(c)) || c == '.' || isWs(c));
        }
        if (!first) out += ", ";
        first = false;
        if (!descriptorOk) {
            out += kBlockedUrl;
        } else {
            appendUrlNormalized(out, filterUrl(url), true);
            if (!descriptor.empty()) {
                out += ' ';
                while (!descriptor.empty() && isWs(descriptor.front())) descriptor.remove_prefix(1);
                out += descriptor;
            }
        }
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
}

void appendQueryEscaped(std::string& out, std::string_view s, bool plusForSpace) {
    for (unsigned char c : s) {
        if (asciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && plusForSpace) {
            out += '+';
        } else {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
        }
    }
}

void appendUrlList(std::string& out, std::string_view s, bool atStart) {
    bool start = atStart;
    while (true) {
        std::size_t semi = s.find(';');
        std::string_view item = s.substr(0, semi);
        out += start ? filterUrl(item) : item;
        if (semi == std::string_view::npos) return;
        out += ';';
        s.remove_prefix(semi + 1);
        start = true;
    }
}

}  // namespace views::detail
