// The part of the browser's tree builder that decides how the content after a
// tag is read: raw text, escapable raw text or markup; HTML, SVG or MathML,
// entered at <svg> and <math>, left at their end tags, with the elements
// inside them that are read as HTML again. Where a browser may read an
// element's content as raw text while this machine reads it as markup
// (<noscript>, and raw-text names inside SVG and MathML), the element is
// followed as a shadow: its end tag may stand only where the markup is back
// in element text.

#include <algorithm>
#include <array>

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

// Most SVG and MathML elements open at once: deeper nesting is refused.
constexpr std::size_t kMaxForeignDepth = 64;

// HTML start tags that end SVG and MathML content (the browser closes the
// foreign elements and reads the tag as HTML).
bool breaksOut(std::string_view tag) {
    static constexpr std::array<std::string_view, 44> kTags = {
        "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
        "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
        "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
        "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
        "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
    return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

// Elements of SVG and MathML whose content the browser reads as HTML.
bool integrationPoint(const ForeignElement& e) {
    if (e.mathml) {
        return e.name == "mi" || e.name == "mo" || e.name == "mn" || e.name == "ms" ||
               e.name == "mtext";
    }
    return e.name == "foreignobject" || e.name == "desc" || e.name == "title";
}

// Pops the open foreign elements down to and with the innermost one named
// `name`; false when none is.
bool popTo(std::vector<ForeignElement>& open, std::string_view name) {
    for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i].name == name) {
            open.resize(i);
            return true;
        }
    }
    return false;
}

// Starts following `e` as a shadow, unless one is followed already.
void startShadow(Context& c, Element e) {
    if (e == Element::None || e == Element::Plaintext || c.shadow != Element::None) return;
    c.shadow = e;
    c.shadowTail.clear();
}

// An end tag inside SVG or MathML content.
std::expected<void, std::string> foreignEndTag(Context& c, std::string_view name) {
    if (c.foreign.empty()) return {};
    if (!inForeignContent(c)) {
        // Read as HTML: an end tag of a foreign element closes it and the
        // elements inside it; others are HTML's.
        popTo(c.foreign, name);
        return {};
    }
    if (name == "p" || name == "br") {
        return std::unexpected("</" + std::string(name) +
                               "> inside <svg> or <math> ends it: close the svg or math first");
    }
    if (!popTo(c.foreign, name)) {
        return std::unexpected("the end tag </" + std::string(name) +
                               "> matches no open element inside <svg> or <math>");
    }
    return {};
}

// A start tag inside SVG or MathML content: a foreign element, whatever its
// name, unless it ends the foreign content.
std::expected<bool, std::string> foreignStartTag(Context& c, std::string_view name,
                                                 bool selfClosing) {
    if (name == "annotation-xml") {
        return std::unexpected(
            "<annotation-xml> is read as HTML or as MathML depending on its encoding: it "
            "cannot stand in a template");
    }
    if (name == "font") {
        return std::unexpected(
            "<font> inside <svg> or <math> may end it, depending on its attributes: close "
            "the svg or math first");
    }
    if (breaksOut(name)) {
        // The browser closes the foreign elements up to one read as HTML.
        while (!c.foreign.empty() && !integrationPoint(c.foreign.back())) c.foreign.pop_back();
        return false;
    }
    if (!selfClosing) c.foreign.push_back({std::string(name), c.foreign.back().mathml});
    startShadow(c, elementOf(name));
    return true;
}

// A start tag read as HTML.
void htmlStartTag(Context& c, std::string_view name, bool selfClosing) {
    if (name == "svg" || name == "math") {
        if (!selfClosing) c.foreign.push_back({std::string(name), name == "math"});
        return;
    }
    // In MathML text, these two are MathML elements.
    if (!c.foreign.empty() && c.foreign.back().mathml &&
        (name == "mglyph" || name == "malignmark")) {
        if (!selfClosing) c.foreign.push_back({std::string(name), true});
        return;
    }
    Element e = elementOf(name);
    c.element = e;
    switch (e) {
        case Element::Script:
            c.state = State::JS;
            c.lineStart = true;
            c.scriptStart = ScriptStart::Yes;
            break;
        case Element::Style:
            c.state = State::CSS;
            break;
        case Element::Title:
        case Element::Textarea:
        case Element::Xmp:
        case Element::Iframe:
        case Element::Noembed:
        case Element::Noframes:
        case Element::Plaintext:
            c.state = State::RCDATA;
            break;
        case Element::Noscript:
            // Read as markup, as a browser that runs no scripts reads it;
            // one that runs scripts reads it as raw text.
            c.element = Element::None;
            startShadow(c, Element::Noscript);
            break;
        case Element::None:
            break;
    }
}

}  // namespace

bool inForeignContent(const Context& c) {
    return !c.foreign.empty() && !integrationPoint(c.foreign.back());
}

bool inForeignScript(const Context& c) {
    return std::any_of(c.foreign.begin(), c.foreign.end(), [](const ForeignElement& e) {
        return e.name == "script" || e.name == "style";
    });
}

Context carryOver(const Context& c) {
    Context r;
    r.foreign = c.foreign;
    r.shadow = c.shadow;
    r.shadowTail = c.shadowTail;
    return r;
}

std::expected<void, std::string> enterContent(Context& c) {
    std::string name = c.tag;
    bool endTag = c.endTag;
    bool selfClosing = c.selfClosing;
    Context n = carryOver(c);
    if (endTag) {
        if (auto r = foreignEndTag(n, name); !r) return r;
        c = std::move(n);
        return {};
    }
    if (inForeignContent(n)) {
        auto foreign = foreignStartTag(n, name, selfClosing);
        if (!foreign) return std::unexpected(foreign.error());
        if (*foreign) {
            if (n.foreign.size() > kMaxForeignDepth) {
                return std::unexpected("SVG or MathML elements nest more than " +
                                       std::to_string(kMaxForeignDepth) + " deep");
            }
            c = std::move(n);
            return {};
        }
    }
    htmlStartTag(n, name, selfClosing);
    if (n.foreign.size() > kMaxForeignDepth) {
        return std::unexpected("SVG or MathML elements nest more than " +
                               std::to_string(kMaxForeignDepth) + " deep");
    }
    c = std::move(n);
    return {};
}

void endTagName(Context& c, std::string_view name) {
    if (c.shadow != Element::None && name == elementName(c.shadow)) {
        c.shadow = Element::None;
        c.shadowTail.clear();
    }
}

std::expected<void, std::string> followShadow(Context& c, std::string_view emitted) {
    if (c.shadow == Element::None || emitted.empty()) return {};
    std::string_view name = elementName(c.shadow);
    std::string text = c.shadowTail + std::string(emitted);
    for (std::size_t i = text.find("</"); i != npos; i = text.find("</", i + 1)) {
        std::size_t after = i + 2 + name.size();
        if (after < text.size() && startsWithNoCase(text, i + 2, name) &&
            (htmlSpace(text[after]) || text[after] == '/' || text[after] == '>')) {
            return std::unexpected("</" + std::string(name) + "> stands in " + describe(c) +
                                   ": a browser that reads <" + std::string(name) +
                                   "> as raw text ends it here");
        }
    }
    // The end that could still begin the end tag: "<", "</", "</nos", "</noscript".
    c.shadowTail.clear();
    std::size_t lt = text.rfind('<');
    if (lt != npos) {
        std::string_view tail = std::string_view(text).substr(lt);
        if (tail.size() == 1 || (tail[1] == '/' && tail.size() <= name.size() + 2 &&
                                 text::startsWithIgnoreCase(name, tail.substr(2)))) {
            c.shadowTail = std::string(tail);
        }
    }
    return {};
}

}  // namespace views::detail
