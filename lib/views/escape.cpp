// The escapers: what a value becomes in each HTML context. The escapers of
// scripts, styles and URLs have files of their own; here are HTML's, names,
// and the choice among them.

#include <array>

#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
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

// A value right after "<" or "</…" in the text of an element (or a "<!-" in
// a script): its first character is written as an escape, so that it cannot
// go on with the element's end tag or a script's "<!--".
void breakEndTag(std::string& s, std::size_t from, EscKind k) {
    if (from >= s.size()) return;
    auto c = static_cast<unsigned char>(s[from]);
    if (c != '/' && c != '!' && c != '-' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        return;
    }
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
        case EscKind::Text:
        case EscKind::TagName:
        case EscKind::AttrName:
        case EscKind::Attr:
        case EscKind::URLStart:
        case EscKind::URLPath:
        case EscKind::URLQuery:
        case EscKind::URLListStart:
        case EscKind::URLListPart:
        case EscKind::Srcset:
        case EscKind::Srcdoc:
        case EscKind::JSValue:
            return;  // never written in raw text, or never starting a name
    }
    s.replace(from, 1, rep);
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
constexpr std::array<std::string_view, 17> kSpecialElements = {
    "script",  "style",    "title",         "textarea",         "xmp",         "iframe",
    "noembed", "noframes", "noscript",      "plaintext",        "svg",         "math",
    "set",     "animate",  "animatemotion", "animatetransform", "animatecolor"};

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
                                                std::string_view prefix, std::string_view tag) {
    std::string name = text::asciiLower(std::string(prefix) + std::string(value));
    if (!plainName(value) || attrKind(tag, name) != AttrKind::None) {
        return std::unexpected(quotedName(value) + " is not a safe attribute name here");
    }
    out += value;
    return {};
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s) {
    appendHtml(out, s, false, false);
}

namespace {

// The text of a value that an escaper reads: strings and markup in place,
// other values in their text form in `buf`.
std::string_view valueText(const Value& v, std::string& buf) {
    if (v.kind() == Value::Kind::String) return v.asString();
    if (v.kind() == Value::Kind::Markup) return v.asMarkup().html;
    buf.clear();
    appendText(buf, v);
    return buf;
}

// Text of an element, of an inner document, of <title> or <textarea>: trusted
// markup as it is where markup may stand (`markupAllowed`), else its text.
void appendHtmlText(std::string& out, std::string_view text, bool isMarkup, bool markupAllowed) {
    if (isMarkup && markupAllowed) {
        out += text;
    } else if (isMarkup) {
        appendHtml(out, stripTags(text), true, false);
    } else {
        appendHtml(out, text, false, false);
    }
}

// A value that a pipeline has escaped for its place already (`done`), or
// the text to escape with `escape`.
template <class Escape>
void appendUnlessDone(std::string& out, std::string_view text, bool done, Escape escape) {
    if (done) {
        out += text;
    } else {
        escape(out, text);
    }
}

// A URL in CSS: its part escaped as for a URL, then for the CSS around it.
void appendCssUrl(std::string& out, std::string_view text, EscKind k) {
    std::string url;
    if (k == EscKind::CSSURLQuery) {
        appendQueryEscaped(url, text, false);
    } else {
        appendUrlNormalized(url, k == EscKind::CSSURLStart ? filterUrl(text) : text, false);
    }
    appendCssEscaped(out, url);
}

std::expected<void, std::string> escapeInto(const Value& v, const Escaper& e, std::string& out) {
    // Scratch buffers of this thread, reused from value to value.
    thread_local std::string textBuf;
    thread_local std::string inner;
    inner.clear();
    const bool isMarkup = v.kind() == Value::Kind::Markup;
    const std::string_view text =
        e.kind == EscKind::JSValue ? std::string_view() : valueText(v, textBuf);
    auto urlPart = [](std::string& o, std::string_view s) { appendUrlNormalized(o, s, false); };
    auto query = [](std::string& o, std::string_view s) { appendQueryEscaped(o, s, false); };
    auto jsString = [&e](std::string& o, std::string_view s) {
        appendJsStringEscaped(o, s, false, false, e.dashes);
    };
    auto jsTemplate = [&e](std::string& o, std::string_view s) {
        appendJsStringEscaped(o, s, true, false, e.dashes);
    };
    // Kinds that write into the page return; the others write `inner`, which
    // is then escaped for the attribute it stands in.
    switch (e.kind) {
        case EscKind::Text:
            appendHtmlText(out, text, isMarkup, true);
            return {};
        case EscKind::RCDATA: {
            std::size_t from = out.size();
            appendHtmlText(out, text, isMarkup, false);
            if (e.afterEndTagStart) breakEndTag(out, from, e.kind);
            return {};
        }
        case EscKind::Srcdoc:
            // Text of the inner document, then of the attribute that holds it.
            appendHtmlText(inner, text, isMarkup, false);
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
            return appendAttrName(out, text, e.prefix, e.tag);
        case EscKind::JSValue:
            inner += ' ';
            appendJsValue(inner, v, e.dashes);
            inner += ' ';
            break;
        case EscKind::URLStart:
            appendUnlessDone(inner, e.skipInner ? text : filterUrl(text), e.skipInner, urlPart);
            break;
        case EscKind::URLPath:
            appendUnlessDone(inner, text, e.skipInner, urlPart);
            break;
        case EscKind::URLQuery:
            appendUnlessDone(inner, text, e.skipInner, query);
            break;
        case EscKind::URLListStart:
        case EscKind::URLListPart:
            appendUrlList(inner, text, e.kind == EscKind::URLListStart);
            break;
        case EscKind::Srcset:
            appendSrcset(inner, text);
            break;
        case EscKind::JSStr:
            appendUnlessDone(inner, text, e.skipInner, jsString);
            break;
        case EscKind::JSTmpl:
            appendUnlessDone(inner, text, e.skipInner, jsTemplate);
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
        case EscKind::CSSURLQuery:
            appendCssUrl(inner, text, e.kind);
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

namespace {

// A value right after an unfinished character reference ("&", "&#"): a first
// byte that would go on with it is written as a reference of its own, which
// the browser decodes to the same character without joining the two.
void breakReference(std::string& out, std::size_t at, RefOpen open) {
    if (at >= out.size() || !continuesReference(open, out[at])) return;
    std::string rep = "&#" + std::to_string(static_cast<unsigned char>(out[at])) + ";";
    out.replace(at, 1, rep);
}

}  // namespace

std::expected<void, std::string> escapeValue(const Value& v, const Escaper& e, std::string& out) {
    const std::size_t before = out.size();
    auto done = escapeInto(v, e, out);
    // At the start of an unquoted attribute value nothing written would let
    // the browser read what follows as the value: write a marker instead.
    if (done && e.nonEmpty && out.size() == before) out += kEmptyUnquoted;
    if (done && e.breakRef != RefOpen::None) breakReference(out, before, e.breakRef);
    return done;
}

}  // namespace views::detail
