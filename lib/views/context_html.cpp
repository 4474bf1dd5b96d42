// The context machine's HTML reader: follows a template's static text through
// element text, tags, attribute names and values, comments and the raw text
// of <title>, <textarea>, <script> and <style>, handing script, style and URL
// values to the readers of those languages.

#include <array>

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

constexpr std::pair<Element, std::string_view> kElementNames[] = {
    {Element::Script, "script"},
    {Element::Style, "style"},
    {Element::Title, "title"},
    {Element::Textarea, "textarea"},
    {Element::Xmp, "xmp"},
    {Element::Iframe, "iframe"},
    {Element::Noembed, "noembed"},
    {Element::Noframes, "noframes"},
    {Element::Plaintext, "plaintext"},
    {Element::Noscript, "noscript"},
};

}  // namespace

Element elementOf(std::string_view name) {
    for (const auto& [e, n] : kElementNames) {
        if (n == name) return e;
    }
    return Element::None;
}

std::string_view elementName(Element e) {
    for (const auto& [k, n] : kElementNames) {
        if (k == e) return n;
    }
    return "";
}

namespace {

// Where `s` holds "</name" (any case) ending the raw text of element `e`,
// followed by a space, "/", ">" or the end of the text; npos if nowhere.
std::size_t findEndTag(std::string_view s, std::size_t from, Element e) {
    if (e == Element::Plaintext) return npos;  // it goes on to the end of the page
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

}  // namespace

void startAttrValue(Context& c, Delim d) {
    c.delim = d;
    c.unquotedStart = false;
    c.urlValue = false;
    c.scheme.clear();
    c.scriptUrl = false;
    c.srcdoc.clear();
    c.name.clear();
    c.dynamicName = false;
    c.url = UrlPart::None;
    c.js = JsCtx::Regexp;
    c.urlList = c.attr == AttrKind::Animation;
    switch (c.attr) {
        case AttrKind::None:
        case AttrKind::Srcdoc:
            c.state = State::Attr;
            break;
        case AttrKind::URL:
        case AttrKind::Animation:
            c.state = State::URL;
            break;
        case AttrKind::Srcset:
            c.state = State::Srcset;
            break;
        case AttrKind::Script:
            c.state = State::JS;
            c.lineStart = true;
            break;
        case AttrKind::Style:
            c.state = State::CSS;
            break;
    }
}

namespace {

void endValue(Context& c) {
    Context n = carryOver(c);
    n.state = State::Tag;
    n.element = c.element;
    n.endTag = c.endTag;
    n.tag = std::move(c.tag);
    c = std::move(n);
}

bool schemeChar(char ch) {
    return asciiAlpha(ch) || asciiDigit(ch) || ch == '+' || ch == '-' || ch == '.';
}

// What browsers strip before a URL (C0 controls and spaces), and DEL.
bool beforeUrl(char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u <= 0x20 || u == 0x7F;
}

// The longest scheme that runs its text as script.
constexpr std::size_t kScriptSchemeMax = std::string_view("javascript").size();

// A data: URL is a document of its own in a frame or an object, where it may
// hold markup and scripts.
bool frameTag(std::string_view tag) {
    return tag == "iframe" || tag == "frame" || tag == "object" || tag == "embed";
}

// The end of the scheme that the template wrote: whether the browser may run
// the rest of the URL as script.
bool scriptScheme(std::string_view scheme, std::string_view tag) {
    return scheme == "javascript" || scheme == "vbscript" || scheme == "?" ||
           (frameTag(tag) && scheme == "data");
}

// A byte of a URL attribute's value as the browser reads it. The start lasts
// while the value holds only what browsers strip before a URL, the output of
// actions, and letters that may still become a scheme: every action there is
// filtered. A ":" after an action would finish a scheme that a value began.
std::expected<void, std::string> urlChar(Context& c, char ch) {
    if (c.urlList && ch == kUnknownReference) {
        // Maybe a character of this item, maybe the text "&name;" whose ";"
        // begins the next: what follows is filtered as a start, and a script
        // URL stays one.
        c.url = UrlPart::None;
        c.urlValue = false;
        c.scheme.clear();
        return {};
    }
    if (c.urlList && ch == ';') {
        c.url = UrlPart::None;  // the next item of the list begins
        c.urlValue = false;
        c.scheme.clear();
        c.scriptUrl = false;
        return {};
    }
    if (c.url == UrlPart::None) {
        if (beforeUrl(ch) && ch != kUnknownReference) return {};
        if (schemeChar(ch)) {
            // Longer than any script scheme: no longer one ("~").
            if (c.scheme != "?") {
                c.scheme =
                    c.scheme.size() < kScriptSchemeMax ? c.scheme + text::asciiLower(ch) : "~";
            }
            return {};
        }
        if (ch == ':' && c.urlValue) {
            return std::unexpected(
                "a \":\" here would finish a URL scheme that an action's value began; write the "
                "whole address in one value");
        }
        c.scriptUrl = ch == ':' && scriptScheme(c.scheme, c.tag);
        c.scheme.clear();
    }
    urlPartChar(c, ch);
    return {};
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

}  // namespace

bool mayBecomeScriptScheme(std::string_view scheme, std::string_view tag) {
    return scheme == "?" || std::string_view("javascript").starts_with(scheme) ||
           std::string_view("vbscript").starts_with(scheme) ||
           (frameTag(tag) && std::string_view("data").starts_with(scheme));
}

namespace {

// The SVG elements that animate an attribute of another: their to, from, by
// and values may set a link's href.
bool animationElement(std::string_view tag) {
    return tag == "set" || tag == "animate" || tag == "animatemotion" ||
           tag == "animatetransform" || tag == "animatecolor";
}

}  // namespace

AttrKind attrKind(std::string_view tag, std::string_view name) {
    // An animation's to, from and by hold one value, its values a list; any
    // of them may set a link's address.
    if (animationElement(tag) && (name == "to" || name == "from" || name == "by")) {
        return AttrKind::URL;
    }
    if (animationElement(tag) && name == "values") return AttrKind::Animation;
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
    } else if (!c.endTag && r.at("![CDATA[") && inForeignContent(c)) {
        c.state = State::CDATA;
        r.emitTo(r.i + 8);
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
    c.tag = c.dynamicName ? std::string() : c.name;
    if (c.endTag && !c.dynamicName) endTagName(c, c.name);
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
        c.selfClosing = ch == '/';
        r.emit();
    } else if (ch == '>') {
        r.emit();
        return enterContent(c);
    } else {
        c.selfClosing = false;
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
    c.attr = c.dynamicName ? AttrKind::None : attrKind(c.tag, c.name);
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

// Starts reading the end tag at "</" of the reader, of the raw-text element
// that it ends.
void startEndTag(Context& c, Reader& r) {
    Element e = c.element;
    c = carryOver(c);
    c.element = e;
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
    c = carryOver(c);
    return {};
}

// A CDATA section of SVG or MathML content: text up to "]]>".
Step inCdata(Context& c, Reader& r) {
    std::size_t end = r.s.find("]]>", r.i);
    if (end == npos) {
        r.emitRest();
        return {};
    }
    r.emitTo(end + 3);
    c.state = State::Text;
    return {};
}

// The content of <script> and <style>, up to their end tag.
Step inRawText(Context& c, Reader& r) {
    std::size_t end = npos;
    if (c.element == Element::Script) {
        auto found = scriptTextEnd(c, r.s, r.i);
        if (!found) return std::unexpected(found.error());
        end = *found;
    } else {
        if (auto e = checkEndTagStart(c, r); !e) return e;
        end = findEndTag(r.s, r.i, c.element);
    }
    std::string_view part = r.s.substr(r.i, end == npos ? npos : end - r.i);
    r.emitTo(r.i + part.size());
    if (auto f = feedSub(c, part); !f) return f;
    if (end != npos) {
        startEndTag(c, r);
    } else if (c.element != Element::Script) {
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
        case State::CDATA:
            return inCdata(c, r);
        default:
            return c.delim == Delim::None ? inRawText(c, r) : inAttrValue(c, r);
    }
}

}  // namespace

namespace {

// Where the browser decodes character references in what the page holds:
// element text, <title> and <textarea>, attribute values.
bool decodesReferences(const Context& c) {
    if (c.delim != Delim::None) return true;
    return c.state == State::Text || (c.state == State::RCDATA && (c.element == Element::Title ||
                                                                   c.element == Element::Textarea));
}

}  // namespace

std::expected<void, std::string> feedText(Context& c, std::string_view s, std::string& out,
                                          std::size_t* lastRest) {
    // Any byte of the template ends the start of an unquoted value: it either
    // goes on with the value or ends it.
    if (!s.empty()) c.unquotedStart = false;
    if (!s.empty() && continuesReference(c.refOpen, s.front())) {
        return std::unexpected(
            "a character reference is split by an action: \"&\" before it and \"" +
            std::string(1, s.front()) + "\" after it would join when it writes nothing");
    }
    std::size_t from = out.size();
    Reader r{s, 0, out};
    while (r.i < s.size()) {
        std::size_t before = out.size();
        if (auto st = step(c, r); !st) return st;
        if (auto sh = followShadow(c, std::string_view(out).substr(before)); !sh) return sh;
        if (lastRest && c == Context{}) *lastRest = out.size();
    }
    if (!s.empty()) {
        c.refOpen = decodesReferences(c) ? openReferenceAtEnd(std::string_view(out).substr(from))
                                         : RefOpen::None;
    }
    return {};
}

}  // namespace views::detail
