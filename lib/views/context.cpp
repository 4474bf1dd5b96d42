// The HTML context machine: follows a template's static text through HTML
// (tags, attributes, URLs, scripts, styles, comments) so that every action
// knows where its value lands.

#include <array>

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
    c.name.clear();
    c.dynamicName = false;
    c.url = UrlPart::None;
    c.js = JsCtx::Regexp;
    switch (c.attr) {
        case AttrKind::None:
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

void urlChar(Context& c, char ch) {
    if (c.url != UrlPart::QueryOrFrag && (ch == '?' || ch == '#')) {
        c.url = UrlPart::QueryOrFrag;
    } else if (c.url == UrlPart::None) {
        c.url = UrlPart::PreQuery;
    }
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
    std::size_t i = 0;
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
    return {};
}

bool cssIdentChar(char c) {
    return asciiAlpha(c) || asciiDigit(c) || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

void feedCss(Context& c, std::string_view s) {
    std::size_t i = 0;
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
                    urlChar(c, ch);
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
                    urlChar(c, ch);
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
}

// The text of an attribute value as the browser reads it: character
// references decoded (the common named ones and numeric ones).
std::string decodeReferences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        std::size_t semi = s.find(';', i);
        if (semi == npos || semi - i > 10) {
            out += s[i];
            continue;
        }
        std::string_view ref = s.substr(i + 1, semi - i - 1);
        unsigned long cp = 0;
        bool ok = true;
        if (ref == "amp") {
            cp = '&';
        } else if (ref == "lt") {
            cp = '<';
        } else if (ref == "gt") {
            cp = '>';
        } else if (ref == "quot") {
            cp = '"';
        } else if (ref == "apos") {
            cp = '\'';
        } else if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            std::string digits(ref.substr(hex ? 2 : 1));
            ok = !digits.empty();
            for (char d : digits) {
                ok = ok &&
                     (asciiDigit(d) || (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))));
            }
            if (ok) cp = std::stoul(digits, nullptr, hex ? 16 : 10);
        } else {
            ok = false;
        }
        if (!ok || cp > 0x7F) {
            // Only ASCII matters to the context machine.
            out += ok ? 'x' : '&';
            if (ok) i = semi;
            continue;
        }
        out += static_cast<char>(cp);
        i = semi;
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
            for (char ch : s) urlChar(c, ch);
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
    if (name == "srcset") return AttrKind::Srcset;
    static constexpr std::array<std::string_view, 15> kUrlAttrs = {
        "href",     "src",      "action", "formaction", "cite", "poster",  "background", "data",
        "codebase", "longdesc", "usemap", "manifest",   "icon", "profile", "ping"};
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

Step inText(Context& c, Reader& r) {
    std::size_t lt = r.s.find('<', r.i);
    if (lt == npos) {
        r.emitRest();
        return {};
    }
    r.emitTo(lt);
    if (r.at("<!--")) {
        c.state = State::HTMLCmt;
        r.i += 4;
        // "<!-->" and "<!--->" close at once.
        if (r.at(">")) {
            c.state = State::Text;
            r.i += 1;
        } else if (r.at("->")) {
            c.state = State::Text;
            r.i += 2;
        }
        return {};
    }
    r.emit();
    c.state = State::TagOpen;
    c.endTag = false;
    return {};
}

Step inTagOpen(Context& c, Reader& r) {
    char ch = r.ch();
    if (ch == '/' && !c.endTag) {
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

Step inTag(Context& c, Reader& r) {
    char ch = r.ch();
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

Step inRcdata(Context& c, Reader& r) {
    std::size_t end = findEndTag(r.s, r.i, c.element);
    if (end == npos) {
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
    c.state = State::Text;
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
    std::size_t end = findEndTag(r.s, r.i, c.element);
    std::string_view part = r.s.substr(r.i, end == npos ? npos : end - r.i);
    r.emitTo(r.i + part.size());
    if (auto f = feedSub(c, part); !f) return f;
    if (end != npos) startEndTag(c, r);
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
    Reader r{s, 0, out};
    while (r.i < s.size()) {
        if (auto st = step(c, r); !st) return st;
    }
    return {};
}

std::optional<Context> joinContexts(const Context& a, const Context& b) {
    if (a == b) return a;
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
