// The context machine's JavaScript reader: strings, template literals,
// regular expressions and comments of scripts and event handlers.

#include <array>

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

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
}  // namespace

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

}  // namespace views::detail
