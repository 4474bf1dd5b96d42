// The context machine's own operations: joining the contexts that branches
// end in, and describing a context for a theme author.

#include <algorithm>

#include "lib/views/internal.h"

namespace views::detail {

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
    Context r = carryOver(c);
    r.state = State::Tag;
    r.element = c.element;
    if (c.state == State::TagName) r.element = c.dynamicName ? Element::None : elementOf(c.name);
    r.endTag = c.endTag;
    r.tag = c.state == State::TagName ? (c.dynamicName ? std::string() : c.name) : c.tag;
    r.nameEnd = end;
    return r;
}
}  // namespace

namespace {

// What branches that end in one script leave for the script after them: the
// flags that they may disagree on, taken the cautious way. Where they leave
// too different readings, the reader gives up on the script.
void joinScriptFlags(Context& x, Context& y) {
    x.lineStart = y.lineStart = x.lineStart || y.lineStart;
    x.tmplDollar = y.tmplDollar = x.tmplDollar || y.tmplDollar;
    x.jsInvalid = y.jsInvalid = x.jsInvalid && y.jsInvalid;
    if (x.scriptStart != y.scriptStart) x.scriptStart = y.scriptStart = ScriptStart::Maybe;
    if (x.afterDot != y.afterDot || x.afterParenWord != y.afterParenWord || x.jsAlts != y.jsAlts) {
        x.jsLost = y.jsLost = true;
    }
    if (x.jsLost || y.jsLost) {
        x.jsLost = y.jsLost = true;
        x.jsAlts.clear();
        y.jsAlts.clear();
        x.afterDot = y.afterDot = false;
        x.afterParenWord = y.afterParenWord = false;
    }
}

}  // namespace

std::optional<Context> joinContexts(const Context& a, const Context& b) {
    if (a == b) return a;
    if (a.state == b.state && isJsState(a.state)) {
        Context x = a, y = b;
        joinScriptFlags(x, y);
        if (x != a || y != b) return joinContexts(x, y);
    }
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
    if (a.refOpen != b.refOpen) {
        // One branch may end in an unfinished character reference.
        Context x = a, y = b;
        x.refOpen = y.refOpen = RefOpen::Unknown;
        return joinContexts(x, y);
    }
    if (a.state == b.state && (a.scheme != b.scheme || a.scriptUrl != b.scriptUrl)) {
        // Branches that wrote different schemes: unknown ("?") where either
        // may still become a script scheme, else none that runs ("~").
        Context x = a, y = b;
        if (x.scheme != y.scheme) {
            bool script =
                mayBecomeScriptScheme(x.scheme, x.tag) || mayBecomeScriptScheme(y.scheme, y.tag);
            x.scheme = y.scheme = script ? "?" : "~";
        }
        x.scriptUrl = y.scriptUrl = x.scriptUrl || y.scriptUrl;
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

namespace {

// The state of a context in a reader's words: "element text".
std::string describeState(const Context& c) {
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
        case State::CDATA:
            s = "a CDATA section";
            break;
    }
    return s;
}

}  // namespace

std::string describe(const Context& c) {
    std::string s = describeState(c);
    if (c.refOpen != RefOpen::None) s += " after an unfinished character reference";
    if (c.urlList) s += " of a list of values";
    if (!c.foreign.empty()) {
        s += c.foreign.front().mathml ? " inside <math>" : " inside <svg>";
    }
    if (c.shadow != Element::None) s += " inside <" + std::string(elementName(c.shadow)) + ">";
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
