// The escapers: what a value becomes in each HTML context.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/numbers/float_text_cache.h"
#include "lib/numbers/numbers.h"
#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
// What a URL with a scheme other than http, https or mailto becomes.
constexpr std::string_view kBlockedUrl = "about:invalid#blocked";
// What a CSS value outside the safe characters becomes.
constexpr std::string_view kBlockedCss = "blocked";
// What an action at the start of an unquoted attribute value writes in place
// of nothing.
constexpr std::string_view kEmptyUnquoted = "ZsolvikZ";

bool asciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// HTML text and attribute values. `normalize` keeps "&" (the text is already
// HTML: trusted markup with its tags removed); `unquoted` also escapes what
// would end an unquoted attribute value.
// Bytes that appendHtml may replace: 1 in quoted contexts, 2 only unquoted.
constexpr std::array<std::uint8_t, 256> kHtmlSpecial = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"', '\'', '\0'}) t[c] = 1;
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '=', '`'}) t[c] = 2;
    return t;
}();

void appendHtml(std::string& out, std::string_view s, bool normalize, bool unquoted) {
    const std::uint8_t level = unquoted ? 2 : 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint8_t special = kHtmlSpecial[static_cast<unsigned char>(s[i])];
        if (special == 0 || special > level) continue;
        std::string_view rep;
        switch (s[i]) {
            case '&':
                if (normalize) continue;
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&#34;";
                break;
            case '\'':
                rep = "&#39;";
                break;
            case '\0':
                rep = "&#xfffd;";
                break;
            case '\t':
                if (!unquoted) continue;
                rep = "&#9;";
                break;
            case '\n':
                if (!unquoted) continue;
                rep = "&#10;";
                break;
            case '\f':
                if (!unquoted) continue;
                rep = "&#12;";
                break;
            case '\r':
                if (!unquoted) continue;
                rep = "&#13;";
                break;
            case ' ':
                if (!unquoted) continue;
                rep = "&#32;";
                break;
            case '=':
                if (!unquoted) continue;
                rep = "&#61;";
                break;
            case '`':
                if (!unquoted) continue;
                rep = "&#96;";
                break;
            default:
                continue;
        }
        out.append(s.substr(start, i - start));
        out.append(rep);
        start = i + 1;
    }
    out.append(s.substr(start));
}

void appendForAttr(std::string& out, std::string_view s, Delim d, bool normalize) {
    appendHtml(out, s, normalize, d == Delim::Space);
}

// The text of trusted markup without its tags and comments.
std::string stripTags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        bool tag = c == '<' && i + 1 < html.size() &&
                   ((html[i + 1] >= 'a' && html[i + 1] <= 'z') ||
                    (html[i + 1] >= 'A' && html[i + 1] <= 'Z') || html[i + 1] == '/' ||
                    html[i + 1] == '!' || html[i + 1] == '?');
        if (!tag) {
            out += c;
            ++i;
            continue;
        }
        if (html.substr(i, 4) == "<!--") {
            std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        // Skip to the tag's ">", across quoted attribute values.
        char quote = 0;
        ++i;
        while (i < html.size()) {
            char t = html[i++];
            if (quote) {
                if (t == quote) quote = 0;
            } else if (t == '"' || t == '\'') {
                quote = t;
            } else if (t == '>') {
                break;
            }
        }
    }
    return out;
}

// Pages print the same few figures many times (a chart's series, a table,
// data attributes): each thread keeps the text of the floats it wrote last.
void appendShortFloat(std::string& out, float f) {
    thread_local numbers::FloatTextCache<256, 32> cache;
    cache.append(out, f, numbers::shortForm);
}

void appendU00(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

void appendJsValue(std::string& out, const Value& v) {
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
            appendJsStringEscaped(out, v.asString(), false, false);
            out += '"';
            return;
        case Value::Kind::Markup:
            out += '"';
            appendJsStringEscaped(out, v.asMarkup().html, false, false);
            out += '"';
            return;
        case Value::Kind::List: {
            out += '[';
            bool first = true;
            for (const Value& item : v.asList()) {
                if (!first) out += ',';
                first = false;
                appendJsValue(out, item);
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
                appendJsStringEscaped(out, key, false, false);
                out += "\":";
                appendJsValue(out, item);
            }
            out += '}';
            return;
        }
    }
}

bool cssValueSafe(std::string_view s) {
    for (unsigned char c : s) {
        if (!asciiAlnum(c) && c != '#' && c != '-' && c != '.' && c != '%' && c != ',' &&
            c != ' ') {
            return false;
        }
    }
    return true;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
        if (c == 0) {
            out += "fffd";
        } else {
            if (c >> 4) out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        if (i + 1 < s.size() && (isHexDigit(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t' ||
                                 s[i + 1] == '\n' || s[i + 1] == '\r' || s[i + 1] == '\f')) {
            out += ' ';
        }
    }
}

// Schemes that a URL value may have.
bool allowedScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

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

// Whether CSS text names a script scheme (javascript:, vbscript:), however
// spaced and cased.
bool namesScriptScheme(std::string_view s) {
    std::string folded;
    for (char c : s) {
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) folded += text::asciiLower(c);
    }
    return folded.find("script:") != std::string::npos;
}

// A value right after "<" or "</…" in the text of an element: its first
// character is written as an escape, so that it cannot go on with the
// element's end tag.
void breakEndTag(std::string& s, std::size_t from, EscKind k) {
    if (from >= s.size()) return;
    auto c = static_cast<unsigned char>(s[from]);
    if (c != '/' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
    std::string rep;
    switch (k) {
        case EscKind::RCDATA:
            rep = "&#" + std::to_string(c) + ";";
            break;
        case EscKind::JSStr:
        case EscKind::JSTmpl:
        case EscKind::JSRegexp:
            appendU00(rep, c);
            break;
        case EscKind::CSSValue:
        case EscKind::CSSStr:
        case EscKind::CSSURLStart:
        case EscKind::CSSURLPath:
        case EscKind::CSSURLQuery:
            rep = "\\";
            rep += kHex[c >> 4];
            rep += kHex[c & 0xF];
            rep += ' ';
            break;
        default:
            return;
    }
    s.replace(from, 1, rep);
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

bool plainName(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!asciiAlnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// Element names whose content is not plain HTML text: a tag name built at
// run time may not become (or begin) one of them.
constexpr std::array<std::string_view, 12> kSpecialElements = {
    "script",  "style",    "title",    "textarea",  "xmp", "iframe",
    "noembed", "noframes", "noscript", "plaintext", "svg", "math"};

// A refused name as its error quotes it: every byte that may not stand in a
// plain name as \xHH. The text of an error can land inside a tag (a view that
// fails there), so no white space, "=" or quote of the value reaches it.
std::string quotedName(std::string_view value) {
    std::string q = "\"";
    for (unsigned char c : value) {
        if (asciiAlnum(c) || c == '-' || c == '_') {
            q += static_cast<char>(c);
        } else {
            q += "\\x";
            q += kHex[c >> 4];
            q += kHex[c & 0xF];
        }
    }
    return q + "\"";
}

std::expected<void, std::string> appendTagName(std::string& out, std::string_view value,
                                               std::string_view prefix) {
    std::string name = text::asciiLower(std::string(prefix) + std::string(value));
    bool ok = plainName(value);
    for (std::string_view special : kSpecialElements) {
        ok = ok && !special.starts_with(name);
    }
    if (!ok) {
        return std::unexpected(quotedName(value) + " is not a safe tag name here");
    }
    out += value;
    return {};
}

std::expected<void, std::string> appendAttrName(std::string& out, std::string_view value,
                                                std::string_view prefix) {
    std::string name = text::asciiLower(std::string(prefix) + std::string(value));
    if (!plainName(value) || attrKind(name) != AttrKind::None) {
        return std::unexpected(quotedName(value) + " is not a safe attribute name here");
    }
    out += value;
    return {};
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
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

void appendHtmlEscaped(std::string& out, std::string_view s) {
    appendHtml(out, s, false, false);
}

void appendJsStringEscaped(std::string& out, std::string_view s, bool forTemplateLiteral,
                           bool forRegexp) {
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
                escape = true;
                break;
            case '`':
            case '$':
            case '{':
            case '}':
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
            case '-':
                escape = forRegexp;
                break;
            case 0xE2:
                // U+2028 and U+2029 end a line in older JavaScript.
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    out.append(s.substr(start, i - start));
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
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

void appendText(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            return;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            return;
        case Value::Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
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

namespace {

std::expected<void, std::string> escapeInto(const Value& v, const Escaper& e, std::string& out) {
    // Scratch buffers of this thread, reused from value to value.
    thread_local std::string textBuf;
    thread_local std::string inner;
    inner.clear();
    if (e.kind == EscKind::JSValue) {
        inner += ' ';
        appendJsValue(inner, v);
        inner += ' ';
        if (e.delim == Delim::None) {
            out += inner;
        } else {
            appendForAttr(out, inner, e.delim, false);
        }
        return {};
    }
    // The value's text; strings and markup are read in place.
    std::string_view text;
    bool isMarkup = v.kind() == Value::Kind::Markup;
    if (v.kind() == Value::Kind::String) {
        text = v.asString();
    } else if (isMarkup) {
        text = v.asMarkup().html;
    } else {
        textBuf.clear();
        appendText(textBuf, v);
        text = textBuf;
    }

    switch (e.kind) {
        case EscKind::Text:
            if (isMarkup) {
                out += text;
            } else {
                appendHtml(out, text, false, false);
            }
            return {};
        case EscKind::RCDATA: {
            std::size_t from = out.size();
            if (isMarkup) {
                appendHtml(out, stripTags(text), true, false);
            } else {
                appendHtml(out, text, false, false);
            }
            if (e.afterEndTagStart) breakEndTag(out, from, e.kind);
            return {};
        }
        case EscKind::Srcdoc:
            // Text of the inner document, then of the attribute that holds it.
            if (isMarkup) {
                appendHtml(inner, stripTags(text), true, false);
            } else {
                appendHtml(inner, text, false, false);
            }
            appendForAttr(out, inner, e.delim, false);
            return {};
        case EscKind::Attr:
            if (isMarkup) {
                appendForAttr(out, stripTags(text), e.delim, true);
            } else {
                appendForAttr(out, text, e.delim, false);
            }
            return {};
        case EscKind::TagName:
            return appendTagName(out, text, e.prefix);
        case EscKind::AttrName:
            return appendAttrName(out, text, e.prefix);
        default:
            break;
    }

    switch (e.kind) {
        case EscKind::URLStart:
            if (e.skipInner) {
                inner = text;
            } else {
                appendUrlNormalized(inner, filterUrl(text), false);
            }
            break;
        case EscKind::URLPath:
            if (e.skipInner) {
                inner = text;
            } else {
                appendUrlNormalized(inner, text, false);
            }
            break;
        case EscKind::URLQuery:
            if (e.skipInner) {
                inner = text;
            } else {
                appendQueryEscaped(inner, text, false);
            }
            break;
        case EscKind::Srcset:
            appendSrcset(inner, text);
            break;
        case EscKind::JSStr:
            if (e.skipInner) {
                inner = text;
            } else {
                appendJsStringEscaped(inner, text, false, false);
            }
            break;
        case EscKind::JSTmpl:
            if (e.skipInner) {
                inner = text;
            } else {
                appendJsStringEscaped(inner, text, true, false);
            }
            break;
        case EscKind::JSRegexp:
            if (text.empty()) {
                inner = "(?:)";  // "//" would start a comment
            } else {
                appendJsStringEscaped(inner, text, false, true);
            }
            break;
        case EscKind::CSSValue:
            inner = cssValueSafe(text) ? text : kBlockedCss;
            break;
        case EscKind::CSSStr:
            appendCssEscaped(inner, namesScriptScheme(text) ? kBlockedUrl : text);
            break;
        case EscKind::CSSURLStart:
        case EscKind::CSSURLPath:
        case EscKind::CSSURLQuery: {
            std::string url;
            if (e.kind == EscKind::CSSURLQuery) {
                appendQueryEscaped(url, text, false);
            } else {
                appendUrlNormalized(url, e.kind == EscKind::CSSURLStart ? filterUrl(text) : text,
                                    false);
            }
            appendCssEscaped(inner, url);
            break;
        }
        default:
            break;
    }
    if (e.delim == Delim::None) {
        if (e.afterEndTagStart) breakEndTag(inner, 0, e.kind);
        out += inner;
    } else {
        appendForAttr(out, inner, e.delim, false);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> escapeValue(const Value& v, const Escaper& e, std::string& out) {
    const std::size_t before = out.size();
    auto done = escapeInto(v, e, out);
    // At the start of an unquoted attribute value nothing written would let
    // the browser read what follows as the value: write a marker instead.
    if (done && e.nonEmpty && out.size() == before) out += kEmptyUnquoted;
    return done;
}

}  // namespace views::detail
