// The HTML context machine: follows a template's static text through HTML
// (tags, attributes, URLs, scripts, styles, comments) so that every action
// knows where its value lands.

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool htmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool asciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool asciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool startsWithNoCase(std::string_view s, std::size_t i, std::string_view word) {
    return i <= s.size() && text::startsWithIgnoreCase(s.substr(i), word);
}

Element elementOf(std::string_view name) {
    if (name == "script") return Element::Script;
    if (name == "style") return Element::Style;
    if (name == "title") return Element::Title;
    if (name == "textarea") return Element::Textarea;
    return Element::None;
}

std::string_view elementName(Element e) {
    switch (e) {
        case Element::Script:
            return "script";
        case Element::Style:
            return "style";
        case Element::Title:
            return "title";
        case Element::Textarea:
            return "textarea";
        case Element::None:
            break;
    }
    return "";
}

// Where `s` holds "</name" (any case) ending the raw text of element `e`,
// followed by a space, "/", ">" or the end of the text; npos if nowhere.
std::size_t findEndTag(std::string_view s, std::size_t from, Element e) {
    std::string_view name = elementName(e);
    for (std::size_t i = s.find("</", from); i != npos; i = s.find("</", i + 1)) {
        if (!startsWithNoCase(s, i + 2, name)) continue;
        std::size_t after = i + 2 + name.size();
        if (after == s.size() || htmlSpace(s[after]) || s[after] == '/' || s[after] == '>') {
            return i;
        }
    }
    return npos;
}

// The state inside an element, after its start tag's ">".
void enterContent(Context& c) {
    Element e = c.endTag ? Element::None : c.element;
    c = Context{};
    c.element = e;
    switch (e) {
        case Element::Script:
            c.state = State::JS;
            break;
        case Element::Style:
            c.state = State::CSS;
            break;
        case Element::Title:
        case Element::Textarea:
            c.state = State::RCDATA;
            break;
        case Element::None:
            c.state = State::Text;
            break;
    }
}

}  // namespace

void startAttrValue(Context& c, Delim d) {
    c.delim = d;
    c.unquotedStart = false;
    c.urlValue = false;
    c.srcdoc.clear();
    c.name.clear();
    c.dynamicName = false;
    c.url = UrlPart::None;
    c.js = JsCtx::Regexp;
    switch (c.attr) {
        case AttrKind::None:
        case AttrKind::Srcdoc:
            c.state = State::Attr;
            break;
        case AttrKind::URL:
            c.state = State::URL;
            break;
        case AttrKind::Srcset:
            c.state = State::Srcset;
            break;
        case AttrKind::Script:
            c.state = State::JS;
            break;
        case AttrKind::Style:
            c.state = State::CSS;
            break;
    }
}

namespace {

void endValue(Context& c) {
    Element e = c.element;
    bool endTag = c.endTag;
    c = Context{};
    c.state = State::Tag;
    c.element = e;
    c.endTag = endTag;
}

// A byte of a CSS url(…) address, or of a URL past its start.
void urlPartChar(Context& c, char ch) {
    if (c.url != UrlPart::QueryOrFrag && (ch == '?' || ch == '#')) {
        c.url = UrlPart::QueryOrFrag;
    } else if (c.url == UrlPart::None) {
        c.url = UrlPart::PreQuery;
    }
}

bool schemeChar(char ch) {
    return asciiAlpha(ch) || asciiDigit(ch) || ch == '+' || ch == '-' || ch == '.';
}

// What browsers strip before a URL (C0 controls and spaces), and DEL.
bool beforeUrl(char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7F;
}

// A byte of a URL attribute's value as the browser reads it. The start lasts
// while the value holds only what browsers strip before a URL, the output of
// actions, and letters that may still become a scheme: every action there is
// filtered. A ":" after an action would finish a scheme that a value began.
std::expected<void, std::string> urlChar(Context& c, char ch) {
    if (c.url == UrlPart::None) {
        if (beforeUrl(ch) || schemeChar(ch)) return {};
        if (ch == ':' && c.urlValue) {
            return std::unexpected(
                "a \":\" here would finish a URL scheme that an action's value began; write the "
                "whole address in one value");
        }
    }
    urlPartChar(c, ch);
    return {};
}

bool jsIdentChar(char c) {
    return asciiAlpha(c) || asciiDigit(c) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Words after which a "/" starts a regular expression.
bool regexpAfterWord(std::string_view w) {
    static constexpr std::array<std::string_view, 14> kWords = {
        "return",     "typeof", "case",  "delete", "do",    "else",  "in",
        "instanceof", "new",    "throw", "void",   "yield", "await", "of"};
    for (std::string_view k : kWords) {
        if (w == k) return true;
    }
    return false;
}

// The JavaScript reader: one function per state, each consuming at least one
// byte of `s` from `i`.
using JsStep = std::expected<void, std::string>;

JsStep jsSlash(Context& c, std::string_view s, std::size_t& i) {
    if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        i += 2;
        return {};
    }
    if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        i += 2;
        return {};
    }
    if (c.js == JsCtx::Regexp) {
        c.state = State::JSRegexp;
        c.inCharClass = false;
    } else if (c.js == JsCtx::DivOp) {
        c.js = JsCtx::Regexp;
    } else {
        return std::unexpected("'/' could start a division or a regular expression here");
    }
    ++i;
    return {};
}

JsStep jsCode(Context& c, std::string_view s, std::size_t& i) {
    char ch = s[i];
    if (c.inTmplExpr && ch == '}' && c.braces == 0) {
        c.state = State::JSTmplLit;
        c.inTmplExpr = false;
        ++i;
        return {};
    }
    switch (ch) {
        case '"':
            c.state = State::JSDqStr;
            ++i;
            return {};
        case '\'':
            c.state = State::JSSqStr;
            ++i;
            return {};
        case '`':
            if (c.inTmplExpr) {
                return std::unexpected(
                    "a template literal inside ${…} of another is not supported");
            }
            c.state = State::JSTmplLit;
            ++i;
            return {};
        case '/':
            return jsSlash(c, s, i);
        case '{':
            if (c.inTmplExpr) ++c.braces;
            c.js = JsCtx::Regexp;
            ++i;
            return {};
        case '}':
            if (c.inTmplExpr) --c.braces;
            c.js = JsCtx::Regexp;
            ++i;
            return {};
        case ')':
        case ']':
            c.js = JsCtx::DivOp;
            ++i;
            return {};
        case '+':
        case '-':
            if (i + 1 < s.size() && s[i + 1] == ch) {
                c.js = JsCtx::DivOp;
                i += 2;
            } else {
                c.js = JsCtx::Regexp;
                ++i;
            }
            return {};
        default:
            break;
    }
    if (htmlSpace(ch)) {
        ++i;
    } else if (jsIdentChar(ch) || (ch == '.' && i + 1 < s.size() && asciiDigit(s[i + 1]))) {
        std::size_t e = i + 1;
        while (e < s.size() && (jsIdentChar(s[e]) || s[e] == '.')) ++e;
        c.js = regexpAfterWord(s.substr(i, e - i)) ? JsCtx::Regexp : JsCtx::DivOp;
        i = e;
    } else {
        c.js = JsCtx::Regexp;
        ++i;
    }
    return {};
}

void jsString(Context& c, std::string_view s, std::size_t& i) {
    char ch = s[i];
    if (ch == '\\') {
        i += 2;
        return;
    }
    if (ch == (c.state == State::JSDqStr ? '"' : '\'')) {
        c.state = State::JS;
        c.js = JsCtx::DivOp;
    }
    ++i;
}

void jsTemplateLiteral(Context& c, std::string_view s, std::size_t& i) {
    char ch = s[i];
    if (ch == '\\') {
        i += 2;
    } else if (ch == '`') {
        c.state = State::JS;
        c.js = JsCtx::DivOp;
        ++i;
    } else if (ch == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        c.state = State::JS;
        c.inTmplExpr = true;
        c.braces = 0;
        c.js = JsCtx::Regexp;
        i += 2;
    } else {
        ++i;
    }
}

void jsRegexp(Context& c, std::string_view s, std::size_t& i) {
    char ch = s[i];
    if (ch == '\\') {
        i += 2;
        return;
    }
    if (ch == '[') c.inCharClass = true;
    if (ch == ']') c.inCharClass = false;
    if (ch == '/' && !c.inCharClass) c.state = State::JSRegexpFlags;
    ++i;
}

void jsRegexpFlags(Context& c, std::string_view s, std::size_t& i) {
    if (jsIdentChar(s[i])) {
        ++i;
    } else {
        // The byte is read again as code.
        c.state = State::JS;
        c.js = JsCtx::DivOp;
    }
}

void jsLineComment(Context& c, std::string_view s, std::size_t& i) {
    char ch = s[i];
    if (ch == '\n' || ch == '\r') {
        c.state = State::JS;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
        c.state = State::JS;
        i += 2;
    }
    ++i;
}

void jsBlockComment(Context& c, std::string_view s, std::size_t& i) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JS;
        i += 2;
    } else {
        ++i;
    }
}

std::expected<void, std::string> feedJs(Context& c, std::string_view s) {
    // A "\\" at the end of the text before escapes this text's first byte.
    std::size_t i = c.escapeNext ? 1 : 0;
    c.escapeNext = false;
    while (i < s.size()) {
        switch (c.state) {
            case State::JS:
                if (auto r = jsCode(c, s, i); !r) return r;
                break;
            case State::JSDqStr:
            case State::JSSqStr:
                jsString(c, s, i);
                break;
            case State::JSTmplLit:
                jsTemplateLiteral(c, s, i);
                break;
            case State::JSRegexp:
                jsRegexp(c, s, i);
                break;
            case State::JSRegexpFlags:
                jsRegexpFlags(c, s, i);
                break;
            case State::JSLineCmt:
                jsLineComment(c, s, i);
                break;
            case State::JSBlockCmt:
                jsBlockComment(c, s, i);
                break;
            default:
                return {};
        }
    }
    c.escapeNext = i > s.size();
    return {};
}

bool cssIdentChar(char c) {
    return asciiAlpha(c) || asciiDigit(c) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

void feedCss(Context& c, std::string_view s) {
    std::size_t i = c.escapeNext ? 1 : 0;
    c.escapeNext = false;
    while (i < s.size()) {
        char ch = s[i];
        switch (c.state) {
            case State::CSS:
                if (ch == '"') {
                    c.state = State::CSSDqStr;
                } else if (ch == '\'') {
                    c.state = State::CSSSqStr;
                } else if (ch == '\\') {
                    ++i;
                } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                    c.state = State::CSSBlockCmt;
                    ++i;
                } else if ((ch == 'u' || ch == 'U') && startsWithNoCase(s, i, "url(") &&
                           (i == 0 || !cssIdentChar(s[i - 1]))) {
                    c.state = State::CSSURL;
                    c.url = UrlPart::None;
                    i += 3;
                }
                ++i;
                break;
            case State::CSSDqStr:
            case State::CSSSqStr:
                if (ch == '\\') {
                    ++i;
                } else if (ch == (c.state == State::CSSDqStr ? '"' : '\'') || ch == '\n') {
                    c.state = State::CSS;
                }
                ++i;
                break;
            case State::CSSDqURL:
            case State::CSSSqURL:
                if (ch == '\\') {
                    ++i;
                } else if (ch == (c.state == State::CSSDqURL ? '"' : '\'') || ch == '\n') {
                    c.state = State::CSS;
                    c.url = UrlPart::None;
                } else {
                    urlPartChar(c, ch);
                }
                ++i;
                break;
            case State::CSSURL:
                if (c.url == UrlPart::None && htmlSpace(ch)) {
                    // white space before the address
                } else if (c.url == UrlPart::None && ch == '"') {
                    c.state = State::CSSDqURL;
                } else if (c.url == UrlPart::None && ch == '\'') {
                    c.state = State::CSSSqURL;
                } else if (ch == ')' || htmlSpace(ch)) {
                    c.state = State::CSS;
                    c.url = UrlPart::None;
                } else if (ch == '\\') {
                    ++i;
                } else {
                    urlPartChar(c, ch);
                }
                ++i;
                break;
            case State::CSSBlockCmt:
                if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
                    c.state = State::CSS;
                    ++i;
                }
                ++i;
                break;
            default:
                return;
        }
    }
    c.escapeNext = i > s.size();
}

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

bool asciiAlnum(char c) {
    return asciiAlpha(c) || asciiDigit(c);
}

// Decodes the character reference at s[i] == '&' as a browser does in an
// attribute value: appends its text (a character outside ASCII as "x") and
// returns its length, or 0 when it is no reference.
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
        // are read as windows-1252, outside ASCII too.
        out += cp == 0 || cp >= 0x80 ? 'x' : static_cast<char>(cp);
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
        // Unknown to this table: outside ASCII, or not a reference ("&").
        out += '&';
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

std::expected<void, std::string> feedSub(Context& c, std::string_view raw) {
    std::string decoded;
    std::string_view s = raw;
    if (c.delim != Delim::None && raw.find('&') != npos) {
        decoded = decodeReferences(raw);
        s = decoded;
    }
    switch (c.state) {
        case State::URL:
            for (char ch : s) {
                if (auto r = urlChar(c, ch); !r) return r;
            }
            return {};
        case State::Attr:
            if (c.attr == AttrKind::Srcdoc) c.srcdoc += s;
            return {};
        case State::JS:
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSTmplLit:
        case State::JSRegexp:
        case State::JSRegexpFlags:
        case State::JSLineCmt:
        case State::JSBlockCmt:
            return feedJs(c, s);
        case State::CSS:
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
        case State::CSSBlockCmt:
            feedCss(c, s);
            return {};
        default:
            return {};
    }
}

bool isJsState(State s) {
    return s >= State::JS && s <= State::JSBlockCmt;
}
bool isCssState(State s) {
    return s >= State::CSS && s <= State::CSSBlockCmt;
}

}  // namespace

AttrKind attrKind(std::string_view name) {
    if (name.starts_with("data-")) name.remove_prefix(5);
    if (auto colon = name.find(':'); colon != npos) {
        if (name.substr(0, colon) == "xmlns") return AttrKind::URL;
        name.remove_prefix(colon + 1);
    }
    if (name.starts_with("on")) return AttrKind::Script;
    if (name == "style") return AttrKind::Style;
    if (name == "srcset" || name == "imagesrcset") return AttrKind::Srcset;
    if (name == "srcdoc") return AttrKind::Srcdoc;
    // The URL-valued attributes of HTML, with the obsolete ones browsers
    // still read.
    static constexpr std::array<std::string_view, 23> kUrlAttrs = {
        "href",       "src",    "action",   "formaction", "cite",     "poster",
        "background", "data",   "codebase", "classid",    "archive",  "longdesc",
        "lowsrc",     "dynsrc", "datasrc",  "usemap",     "manifest", "icon",
        "profile",    "ping",   "itemtype", "itemid",     "xmlns"};
    for (std::string_view u : kUrlAttrs) {
        if (name == u) return AttrKind::URL;
    }
    if (name.find("url") != npos || name.find("uri") != npos) return AttrKind::URL;
    return AttrKind::None;
}

namespace {

// The HTML reader: one function per state. Each reads the template text `s`
// from `i`, appends what the page gets to `out`, and consumes at least one
// byte (or the rest of the text).
struct Reader {
    std::string_view s;
    std::size_t i = 0;
    std::string& out;

    char ch() const { return s[i]; }
    bool at(std::string_view word) const { return s.substr(i, word.size()) == word; }
    void emit() { out += s[i++]; }
    void emitTo(std::size_t end) {
        out.append(s.substr(i, end - i));
        i = end;
    }
    void emitRest() { emitTo(s.size()); }
};

using Step = std::expected<void, std::string>;

// After a dropped comment: text, or the tag that a "<" before it opened.
void endComment(Context& c) {
    c.state = c.ltBeforeComment ? State::TagOpen : State::Text;
    c.ltBeforeComment = false;
}

// Skips the HTML comment at "<!--" of the reader: the page does not get it.
void skipComment(Context& c, Reader& r) {
    c.state = State::HTMLCmt;
    r.i += 4;
    // "<!-->" and "<!--->" close at once.
    if (r.at(">")) {
        r.i += 1;
        endComment(c);
    } else if (r.at("->")) {
        r.i += 2;
        endComment(c);
    }
}

Step inText(Context& c, Reader& r) {
    std::size_t lt = r.s.find('<', r.i);
    if (lt == npos) {
        r.emitRest();
        return {};
    }
    r.emitTo(lt);
    if (r.at("<!--")) {
        skipComment(c, r);
        return {};
    }
    r.emit();
    c.state = State::TagOpen;
    c.endTag = false;
    return {};
}

Step inTagOpen(Context& c, Reader& r) {
    char ch = r.ch();
    if (!c.endTag && r.at("<!--")) {
        // The page gets the "<" before the comment and the text after it
        // joined: what follows the comment may still open a tag.
        c.ltBeforeComment = true;
        skipComment(c, r);
    } else if (ch == '/' && !c.endTag) {
        c.endTag = true;
        r.emit();
    } else if (asciiAlpha(ch)) {
        c.state = State::TagName;
        c.name.clear();
        c.dynamicName = false;
    } else if (!c.endTag && (ch == '!' || ch == '?')) {
        c.state = State::MarkupDecl;
    } else if (c.endTag) {
        c.state = State::MarkupDecl;  // "</" without a name: a bogus comment
    } else {
        c.state = State::Text;  // a lone "<" is text
    }
    return {};
}

Step inTagName(Context& c, Reader& r) {
    std::size_t e = r.i;
    while (e < r.s.size() && !htmlSpace(r.s[e]) && r.s[e] != '/' && r.s[e] != '>') {
        c.name += text::asciiLower(r.s[e]);
        ++e;
    }
    r.emitTo(e);
    if (r.i == r.s.size()) return {};
    c.element = c.endTag || c.dynamicName ? Element::None : elementOf(c.name);
    c.state = State::Tag;
    c.name.clear();
    c.dynamicName = false;
    return {};
}

// Between attributes after branches that disagree on an attribute name: only
// bytes that read the same on both ways may follow.
Step afterJoinedName(Context& c, char ch) {
    if (ch == '/' || ch == '>') {
        c.nameEnd = NameEnd::None;
    } else if (htmlSpace(ch)) {
        c.nameEnd = NameEnd::Ended;
    } else if (ch == '=') {
        return std::unexpected("\"=\" follows an attribute name that not every branch writes");
    } else if (c.nameEnd == NameEnd::Open) {
        return std::unexpected(
            "the text goes on with an attribute name that not every branch "
            "writes; end the name inside the branch");
    } else {
        c.nameEnd = NameEnd::None;
    }
    return {};
}

Step inTag(Context& c, Reader& r) {
    char ch = r.ch();
    if (c.nameEnd != NameEnd::None) {
        if (auto e = afterJoinedName(c, ch); !e) return e;
    }
    if (htmlSpace(ch) || ch == '/') {
        r.emit();
    } else if (ch == '>') {
        r.emit();
        enterContent(c);
    } else {
        c.state = State::AttrName;
        c.name.clear();
        c.dynamicName = false;
        c.attr = AttrKind::None;
    }
    return {};
}

Step inAttrName(Context& c, Reader& r) {
    std::size_t e = r.i;
    // Browsers read a "=" that starts an attribute's name as part of it.
    if (c.name.empty() && !c.dynamicName && r.s[e] == '=') {
        c.name += '=';
        ++e;
    }
    while (e < r.s.size() && !htmlSpace(r.s[e]) && r.s[e] != '/' && r.s[e] != '>' &&
           r.s[e] != '=') {
        c.name += text::asciiLower(r.s[e]);
        ++e;
    }
    if (e > r.i && c.dynamicName) {
        return std::unexpected("an attribute name goes on after an action");
    }
    r.emitTo(e);
    if (r.i == r.s.size()) return {};
    c.attr = c.dynamicName ? AttrKind::None : attrKind(c.name);
    if (r.ch() == '=') {
        r.emit();
        c.state = State::BeforeValue;
    } else if (htmlSpace(r.ch())) {
        c.state = State::AfterName;
    } else {
        c.state = State::Tag;
        c.attr = AttrKind::None;
    }
    return {};
}

Step inAfterName(Context& c, Reader& r) {
    char ch = r.ch();
    if (htmlSpace(ch)) {
        r.emit();
    } else if (ch == '=') {
        r.emit();
        c.state = State::BeforeValue;
    } else if (ch == '/' || ch == '>') {
        c.state = State::Tag;
        c.attr = AttrKind::None;
    } else {
        c.state = State::AttrName;
        c.name.clear();
        c.dynamicName = false;
        c.attr = AttrKind::None;
    }
    return {};
}

Step inBeforeValue(Context& c, Reader& r) {
    char ch = r.ch();
    if (htmlSpace(ch)) {
        r.emit();
    } else if (ch == '"' || ch == '\'') {
        r.emit();
        startAttrValue(c, ch == '"' ? Delim::Double : Delim::Single);
    } else if (ch == '>') {
        c.state = State::Tag;
        c.attr = AttrKind::None;
    } else {
        startAttrValue(c, Delim::Space);
    }
    return {};
}

// Starts reading the end tag at "</" of the reader.
void startEndTag(Context& c, Reader& r) {
    c = Context{};
    c.state = State::TagName;
    c.endTag = true;
    r.emitTo(r.i + 2);
}

// The end of `text` that could begin the end tag of `e` ("<", "</", "</ti"),
// or nothing.
std::string endTagStartOf(std::string_view text, Element e) {
    std::string_view name = elementName(e);
    std::size_t lt = text.rfind('<');
    if (lt == npos) return {};
    std::string_view tail = text.substr(lt);
    if (tail.size() == 1) return std::string(tail);
    if (tail[1] != '/' || tail.size() > name.size() + 1 ||
        !text::startsWithIgnoreCase(name, tail.substr(2))) {
        return {};
    }
    return std::string(tail);
}

// Text of <title>, <textarea>, <script> or <style> after an action: an end
// tag begun before the action and finished here would end the element only
// when the action writes nothing.
Step checkEndTagStart(const Context& c, const Reader& r) {
    if (c.endTagStart.empty()) return {};
    std::string joined =
        c.endTagStart + std::string(r.s.substr(r.i, elementName(c.element).size() + 2));
    if (findEndTag(joined, 0, c.element) == 0) {
        return std::unexpected("the end tag of <" + std::string(elementName(c.element)) +
                               "> is split by an action");
    }
    return {};
}

Step inRcdata(Context& c, Reader& r) {
    if (auto e = checkEndTagStart(c, r); !e) return e;
    std::size_t end = findEndTag(r.s, r.i, c.element);
    if (end == npos) {
        c.endTagStart = endTagStartOf(c.endTagStart + std::string(r.s.substr(r.i)), c.element);
        r.emitRest();
        return {};
    }
    r.emitTo(end);
    startEndTag(c, r);
    return {};
}

Step inHtmlComment(Context& c, Reader& r) {
    std::size_t end = r.s.find("-->", r.i);
    if (end == npos) {
        r.i = r.s.size();
        return {};
    }
    r.i = end + 3;
    endComment(c);
    return {};
}

Step inMarkupDecl(Context& c, Reader& r) {
    std::size_t end = r.s.find('>', r.i);
    if (end == npos) {
        r.emitRest();
        return {};
    }
    r.emitTo(end + 1);
    c = Context{};
    return {};
}

// The content of <script> and <style>, up to their end tag.
Step inRawText(Context& c, Reader& r) {
    if (auto e = checkEndTagStart(c, r); !e) return e;
    std::size_t end = findEndTag(r.s, r.i, c.element);
    std::string_view part = r.s.substr(r.i, end == npos ? npos : end - r.i);
    r.emitTo(r.i + part.size());
    if (auto f = feedSub(c, part); !f) return f;
    if (end != npos) {
        startEndTag(c, r);
    } else {
        c.endTagStart = endTagStartOf(c.endTagStart + std::string(part), c.element);
    }
    return {};
}

// An attribute value, up to its closing quote (or the white space or ">"
// that ends an unquoted one).
Step inAttrValue(Context& c, Reader& r) {
    std::size_t end = npos;
    if (c.delim == Delim::Double) {
        end = r.s.find('"', r.i);
    } else if (c.delim == Delim::Single) {
        end = r.s.find('\'', r.i);
    } else {
        for (std::size_t k = r.i; k < r.s.size(); ++k) {
            if (htmlSpace(r.s[k]) || r.s[k] == '>') {
                end = k;
                break;
            }
        }
    }
    std::string_view part = r.s.substr(r.i, end == npos ? npos : end - r.i);
    r.emitTo(r.i + part.size());
    if (auto f = feedSub(c, part); !f) return f;
    if (end == npos) return {};
    if (c.delim != Delim::Space) r.emit();
    endValue(c);
    return {};
}

Step step(Context& c, Reader& r) {
    switch (c.state) {
        case State::Text:
            return inText(c, r);
        case State::TagOpen:
            return inTagOpen(c, r);
        case State::TagName:
            return inTagName(c, r);
        case State::Tag:
            return inTag(c, r);
        case State::AttrName:
            return inAttrName(c, r);
        case State::AfterName:
            return inAfterName(c, r);
        case State::BeforeValue:
            return inBeforeValue(c, r);
        case State::RCDATA:
            return inRcdata(c, r);
        case State::HTMLCmt:
            return inHtmlComment(c, r);
        case State::MarkupDecl:
            return inMarkupDecl(c, r);
        default:
            return c.delim == Delim::None ? inRawText(c, r) : inAttrValue(c, r);
    }
}

}  // namespace

std::expected<void, std::string> feedText(Context& c, std::string_view s, std::string& out) {
    // Any byte of the template ends the start of an unquoted value: it either
    // goes on with the value or ends it.
    if (!s.empty()) c.unquotedStart = false;
    Reader r{s, 0, out};
    while (r.i < s.size()) {
        if (auto st = step(c, r); !st) return st;
    }
    return {};
}

namespace {

// Inside a tag, the place just after an attribute name (or inside one that
// the text has not ended yet) and the place between attributes are one for
// whatever follows, within the limits that NameEnd keeps.
std::optional<Context> betweenAttributes(const Context& c) {
    NameEnd end = NameEnd::None;
    switch (c.state) {
        case State::Tag:
            end = c.nameEnd;
            break;
        case State::AfterName:
            end = NameEnd::Ended;
            break;
        case State::AttrName:
            end = NameEnd::Open;
            break;
        case State::TagName:
            if (c.endTag) return std::nullopt;
            end = NameEnd::Open;
            break;
        default:
            return std::nullopt;
    }
    Context r;
    r.state = State::Tag;
    r.element = c.element;
    if (c.state == State::TagName) r.element = c.dynamicName ? Element::None : elementOf(c.name);
    r.endTag = c.endTag;
    r.nameEnd = end;
    return r;
}

}  // namespace

std::optional<Context> joinContexts(const Context& a, const Context& b) {
    if (a == b) return a;
    if (auto ta = betweenAttributes(a), tb = betweenAttributes(b); ta && tb) {
        Context r = *ta;
        r.nameEnd = std::max(ta->nameEnd, tb->nameEnd);
        tb->nameEnd = r.nameEnd;
        if (r == *tb) return r;
        return std::nullopt;
    }
    if (a.unquotedStart != b.unquotedStart) {
        // One branch may have left the unquoted value with nothing written.
        Context x = a, y = b;
        x.unquotedStart = y.unquotedStart = true;
        return joinContexts(x, y);
    }
    if (a.state == b.state && a.urlValue != b.urlValue) {
        // An action that may have written at the start of a URL.
        Context x = a, y = b;
        x.urlValue = y.urlValue = true;
        return joinContexts(x, y);
    }
    Context r = a;
    Context t = b;
    if (t.url != a.url) {
        t.url = a.url;
        r.url = UrlPart::Unknown;
    }
    if (t.js != a.js) {
        t.js = a.js;
        r.js = JsCtx::Unknown;
    }
    if (t == a) return r;
    return std::nullopt;
}

std::string describe(const Context& c) {
    std::string s;
    switch (c.state) {
        case State::Text:
            s = "element text";
            break;
        case State::RCDATA:
            s = "the text of <" + std::string(elementName(c.element)) + ">";
            break;
        case State::TagOpen:
            s = "a tag before its name";
            break;
        case State::TagName:
            s = "a tag name";
            break;
        case State::Tag:
            s = "a tag, between attributes";
            break;
        case State::AttrName:
            s = "an attribute name";
            break;
        case State::AfterName:
            s = "a tag, after an attribute name";
            break;
        case State::BeforeValue:
            s = "a tag, before an attribute value";
            break;
        case State::Attr:
            s = "an attribute value";
            break;
        case State::URL:
            s = c.url == UrlPart::None          ? "the start of a URL"
                : c.url == UrlPart::PreQuery    ? "the path of a URL"
                : c.url == UrlPart::QueryOrFrag ? "the query or fragment of a URL"
                                                : "an unknown part of a URL";
            break;
        case State::Srcset:
            s = "a srcset value";
            break;
        case State::JS:
            s = c.js == JsCtx::Regexp  ? "JavaScript, before an expression"
                : c.js == JsCtx::DivOp ? "JavaScript, after an expression"
                                       : "JavaScript";
            break;
        case State::JSDqStr:
            s = "a JavaScript string (\"…\")";
            break;
        case State::JSSqStr:
            s = "a JavaScript string ('…')";
            break;
        case State::JSTmplLit:
            s = "a JavaScript template literal";
            break;
        case State::JSRegexp:
            s = "a JavaScript regular expression";
            break;
        case State::JSRegexpFlags:
            s = "the flags of a JavaScript regular expression";
            break;
        case State::JSLineCmt:
        case State::JSBlockCmt:
            s = "a JavaScript comment";
            break;
        case State::CSS:
            s = "CSS";
            break;
        case State::CSSDqStr:
            s = "a CSS string (\"…\")";
            break;
        case State::CSSSqStr:
            s = "a CSS string ('…')";
            break;
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            s = "a CSS url(…)";
            break;
        case State::CSSBlockCmt:
            s = "a CSS comment";
            break;
        case State::HTMLCmt:
            s = "an HTML comment";
            break;
        case State::MarkupDecl:
            s = "a markup declaration";
            break;
    }
    if (c.delim == Delim::Double) s += " in a double-quoted attribute";
    if (c.delim == Delim::Single) s += " in a single-quoted attribute";
    if (c.delim == Delim::Space) s += " in an unquoted attribute";
    if (c.delim == Delim::None && (isJsState(c.state) || isCssState(c.state))) {
        s += c.element == Element::Script ? " in <script>" : " in <style>";
    }
    if (!c.name.empty() &&
        (c.state == State::TagName || c.state == State::AttrName || c.state == State::AfterName)) {
        s += " (" + c.name + ")";
    }
    return s;
}

}  // namespace views::detail
