// The context machine's JavaScript reader: strings, template literals,
// regular expressions and comments of scripts and event handlers.
//
// Where the text alone cannot tell how a browser reads it (a "/" after "}"
// divides or begins a regular expression; "<!--" and "-->" at the start of
// a line begin comments in classic scripts but not in modules), the reader
// follows every reading at once. The readings that a syntax error rules out
// (a line break inside a string or a regular expression) are dropped; they
// are one again where they agree. While more than one is left, no action may
// stand in the script.

#include <array>

#include "lib/views/chars.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

// Readings followed at once, and the runs of the reader over one text that
// they may take (each fork is a run): past either, the reader gives up on the
// script and refuses every action in it.
constexpr std::size_t kMaxReadings = 8;
constexpr std::size_t kMaxRuns = 64;
// Parentheses open at once in a script.
constexpr std::size_t kMaxParens = 64;

bool jsIdentChar(char c) {
    return asciiAlpha(c) || asciiDigit(c) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool lineSeparator(std::string_view s, std::size_t i) {
    return s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9";
}

// The bytes of the white space beyond ASCII that scripts skip like a space
// (no-break space, the byte order mark, the spaces of Unicode) at `i`; 0
// where none stands there.
std::size_t unicodeSpace(std::string_view s, std::size_t i) {
    std::string_view u = s.substr(i, 3);
    if (u.starts_with("\xC2\xA0")) return 2;
    if (u.size() < 3) return 0;
    auto last = static_cast<unsigned char>(u[2]);
    bool generalSpace = u.starts_with("\xE2\x80") && (last <= 0x8A || last == 0xAF);
    if (generalSpace || u == "\xE1\x9A\x80" || u == "\xE2\x81\x9F" || u == "\xE3\x80\x80" ||
        u == "\xEF\xBB\xBF") {
        return 3;
    }
    return 0;
}

// What a "/" after a word is: after the words that an expression follows, a
// regular expression; after "await", "yield" and "of", which are names
// outside async functions, generators and for (… of …), either; else a
// division.
JsCtx afterWord(std::string_view w) {
    static constexpr std::array<std::string_view, 13> kWords = {
        "return",  "typeof",  "case",       "delete", "do",    "else", "in",
        "default", "extends", "instanceof", "new",    "throw", "void"};
    for (std::string_view k : kWords) {
        if (w == k) return JsCtx::Regexp;
    }
    if (w == "await" || w == "yield" || w == "of") return JsCtx::Unknown;
    return JsCtx::DivOp;
}

// Words whose parenthesis a statement follows: after its ")" a "/" begins a
// regular expression.
bool statementWord(std::string_view w) {
    return w == "if" || w == "while" || w == "for" || w == "with";
}

using JsStep = std::expected<void, std::string>;

// One reading of the script from a byte of the text.
struct Reading {
    Context c;
    std::size_t i = 0;
};

// The JavaScript reader over one text: one method per state, each consuming
// at least one byte from `i`; a fork adds a reading that goes on elsewhere.
class JsReader {
  public:
    JsReader(std::string_view s, std::vector<Reading>& forks) : s_(s), forks_(forks) {}

    JsStep run(Context& c, std::size_t i) {
        while (i < s_.size()) {
            if (auto r = stepAt(c, i); !r) return r;
        }
        c.escapeNext = i > s_.size();
        return {};
    }

  private:
    JsStep stepAt(Context& c, std::size_t& i) {
        switch (c.state) {
            case State::JS:
                return code(c, i);
            case State::JSDqStr:
            case State::JSSqStr:
                string(c, i);
                return {};
            case State::JSTmplLit:
                templateLiteral(c, i);
                return {};
            case State::JSRegexp:
                regexp(c, i);
                return {};
            case State::JSRegexpFlags:
                regexpFlags(c, i);
                return {};
            case State::JSLineCmt:
                lineComment(c, i);
                return {};
            case State::JSBlockCmt:
                blockComment(c, i);
                return {};
            default:
                i = s_.size();
                return {};
        }
    }

    void fork(const Context& c, std::size_t i) { forks_.push_back({c, i}); }

    // A token other than white space: what it leaves behind is not the
    // start of a line, a property access or a statement word.
    static void token(Context& c) {
        c.lineStart = false;
        c.afterDot = false;
        c.afterParenWord = false;
    }

    JsStep slash(Context& c, std::size_t& i) {
        if (s_.substr(i, 2) == "//") {
            c.state = State::JSLineCmt;
            i += 2;
            return {};
        }
        if (s_.substr(i, 2) == "/*") {
            c.state = State::JSBlockCmt;
            i += 2;
            return {};
        }
        token(c);
        if (c.js == JsCtx::Unknown) {
            // A division in one reading, a regular expression in the other.
            Context division = c;
            division.js = JsCtx::Regexp;
            fork(division, i + 1);
            c.js = JsCtx::Regexp;
        }
        if (c.js == JsCtx::Regexp) {
            c.state = State::JSRegexp;
            c.inCharClass = false;
        } else {
            c.js = JsCtx::Regexp;
        }
        ++i;
        return {};
    }

    // "<!--", and "-->" at the start of a line: a comment to the end of the
    // line in a classic script, operators in a module.
    bool htmlLikeComment(Context& c, std::size_t& i) {
        bool open = s_.substr(i, 4) == "<!--";
        bool close = c.lineStart && s_.substr(i, 3) == "-->";
        if (!open && !close) return false;
        Context module = c;
        token(module);
        if (open) {
            module.js = JsCtx::Regexp;  // "<", then "!--" read on
            fork(module, i + 1);
        } else {
            fork(module, i);  // "--" and ">" read on, no longer at a line's start
        }
        c.state = State::JSLineCmt;
        i += open ? 4 : 3;
        return true;
    }

    JsStep parenthesis(Context& c, char ch, std::size_t& i) {
        if (ch == '(') {
            c.parens += c.afterParenWord ? 'k' : 'e';
            c.js = JsCtx::Regexp;
            if (c.parens.size() > kMaxParens) c.jsLost = true;
        } else if (c.parens.empty()) {
            c.js = JsCtx::Unknown;
        } else {
            c.js = c.parens.back() == 'k' ? JsCtx::Regexp : JsCtx::DivOp;
            c.parens.pop_back();
        }
        token(c);
        ++i;
        return {};
    }

    JsStep code(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (c.scriptStart != ScriptStart::No) {
            if (s_.substr(i, 3) == "\xEF\xBB\xBF") {
                // Whether a byte order mark keeps a hashbang after it at the
                // script's start is the browser's to say: both are followed.
                c.scriptStart = ScriptStart::Maybe;
                i += 3;
                return {};
            }
            bool maybe = c.scriptStart == ScriptStart::Maybe;
            c.scriptStart = ScriptStart::No;
            if (s_.substr(i, 2) == "#!") {
                // A hashbang line, where nothing of the script came before.
                if (maybe) fork(c, i);
                c.state = State::JSLineCmt;
                i += 2;
                return {};
            }
        }
        if (c.inTmplExpr && ch == '}' && c.braces == 0) {
            c.state = State::JSTmplLit;
            c.inTmplExpr = false;
            token(c);
            ++i;
            return {};
        }
        if ((ch == '<' || ch == '-') && htmlLikeComment(c, i)) return {};
        switch (ch) {
            case '"':
            case '\'':
                token(c);
                c.state = ch == '"' ? State::JSDqStr : State::JSSqStr;
                ++i;
                return {};
            case '`':
                if (c.inTmplExpr) {
                    return std::unexpected(
                        "a template literal inside ${…} of another is not supported");
                }
                token(c);
                c.state = State::JSTmplLit;
                ++i;
                return {};
            case '/':
                return slash(c, i);
            case '(':
            case ')':
                return parenthesis(c, ch, i);
            case '{':
                if (c.inTmplExpr) ++c.braces;
                token(c);
                c.js = JsCtx::Regexp;
                ++i;
                return {};
            case '}':
                if (c.inTmplExpr) --c.braces;
                token(c);
                // The end of a block or of an object literal: either may
                // come before a "/".
                c.js = JsCtx::Unknown;
                ++i;
                return {};
            case ']':
                token(c);
                c.js = JsCtx::DivOp;
                ++i;
                return {};
            case '+':
            case '-':
                plusOrMinus(c, ch, i);
                return {};
            default:
                break;
        }
        otherToken(c, i);
        return {};
    }

    // "+", "-", and "++" or "--": after an operand on its line, a postfix;
    // where an operand is awaited, or after a line break, a prefix that an
    // operand follows.
    void plusOrMinus(Context& c, char ch, std::size_t& i) {
        bool twice = i + 1 < s_.size() && s_[i + 1] == ch;
        bool prefix = c.js == JsCtx::Regexp || c.lineStart;
        JsCtx after = c.js == JsCtx::Unknown && !c.lineStart ? JsCtx::Unknown
                      : prefix                               ? JsCtx::Regexp
                                                             : JsCtx::DivOp;
        token(c);
        c.js = twice ? after : JsCtx::Regexp;
        i += twice ? 2 : 1;
    }

    // White space, line breaks, words, numbers and the other punctuators.
    void otherToken(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (ch == '\n' || ch == '\r' || lineSeparator(s_, i)) {
            c.lineStart = true;
            i += ch == '\n' || ch == '\r' ? 1 : 3;
        } else if (htmlSpace(ch) || ch == '\v') {
            ++i;
        } else if (std::size_t n = unicodeSpace(s_, i); n > 0) {
            i += n;
        } else if (ch == kUnknownReference) {
            unknownReference(c, i);
        } else if (jsIdentChar(ch) || (ch == '.' && i + 1 < s_.size() && asciiDigit(s_[i + 1]))) {
            word(c, i);
        } else if (s_.substr(i, 3) == "...") {
            // A spread, not a property access.
            token(c);
            c.js = JsCtx::Regexp;
            i += 3;
        } else {
            token(c);
            // After "." and a private name's "#", a word is a name.
            c.afterDot = ch == '.' || ch == '#';
            c.js = JsCtx::Regexp;
            ++i;
        }
    }

    // A reference of an attribute whose name the machine does not know: a
    // space, a letter of a name, or the text "&name;" as it is. All three
    // are followed.
    void unknownReference(Context& c, std::size_t& i) {
        fork(c, i + 1);  // a space: nothing changes
        Context letter = c;
        token(letter);
        letter.js = JsCtx::DivOp;
        fork(letter, i + 1);
        token(c);
        c.js = JsCtx::Regexp;  // after "&name;"
        ++i;
    }

    // A name, a keyword or a number; it ends at white space and line breaks
    // beyond ASCII too.
    void word(Context& c, std::size_t& i) {
        std::size_t e = i + 1;
        while (e < s_.size() && (jsIdentChar(s_[e]) || s_[e] == '.') && unicodeSpace(s_, e) == 0 &&
               !lineSeparator(s_, e)) {
            ++e;
        }
        std::string_view w = s_.substr(i, e - i);
        bool property = c.afterDot;
        bool keepsParen = c.afterParenWord && w == "await";  // for await (…)
        token(c);
        c.js = property ? JsCtx::DivOp : afterWord(w);
        c.afterParenWord = !property && (statementWord(w) || keepsParen);
        i = e;
    }

    void string(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (ch == '\\') {
            // An escape; a line continuation may end in "\r\n".
            i += s_.substr(i + 1, 2) == "\r\n" ? 3 : 2;
            return;
        }
        if (ch == '\n' || ch == '\r') c.jsInvalid = true;  // a string cannot span lines
        if (ch == (c.state == State::JSDqStr ? '"' : '\'')) {
            c.state = State::JS;
            c.js = JsCtx::DivOp;
        }
        ++i;
    }

    void templateLiteral(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (ch == '\\') {
            i += 2;
        } else if (ch == '`') {
            c.state = State::JS;
            c.js = JsCtx::DivOp;
            ++i;
        } else if (ch == '$' && i + 1 < s_.size() && s_[i + 1] == '{') {
            c.state = State::JS;
            c.inTmplExpr = true;
            c.braces = 0;
            c.js = JsCtx::Regexp;
            i += 2;
        } else {
            // A "$" that ends the text could begin "${" with the next one.
            c.tmplDollar = ch == '$' && i + 1 == s_.size();
            ++i;
        }
    }

    void regexp(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (ch == '\\') {
            i += 2;
            return;
        }
        if (ch == '\n' || ch == '\r' || lineSeparator(s_, i)) c.jsInvalid = true;
        if (ch == '[') c.inCharClass = true;
        if (ch == ']') c.inCharClass = false;
        if (ch == '/' && !c.inCharClass) c.state = State::JSRegexpFlags;
        ++i;
    }

    void regexpFlags(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (asciiAlnum(ch) || ch == '_' || ch == '$') {
            ++i;
        } else {
            // The byte is read again as code.
            c.state = State::JS;
            c.js = JsCtx::DivOp;
        }
    }

    void lineComment(Context& c, std::size_t& i) {
        char ch = s_[i];
        if (ch == '\n' || ch == '\r' || lineSeparator(s_, i)) {
            c.state = State::JS;
            c.lineStart = true;
            i += ch == '\n' || ch == '\r' ? 1 : 3;
            return;
        }
        ++i;
    }

    void blockComment(Context& c, std::size_t& i) {
        if (s_.substr(i, 2) == "*/") {
            c.state = State::JS;
            i += 2;
            return;
        }
        // After a comment with a line break, "-->" stands at a line's start.
        if (s_[i] == '\n' || s_[i] == '\r' || lineSeparator(s_, i)) c.lineStart = true;
        ++i;
    }

    std::string_view s_;
    std::vector<Reading>& forks_;
};

// The readings left after one text: those that no syntax error rules out
// (all when none is left), each once; the first is the machine's own.
std::vector<Context> keptReadings(std::vector<Context> done) {
    bool anyValid = false;
    for (const Context& c : done) anyValid = anyValid || !c.jsInvalid;
    std::vector<Context> kept;
    for (Context& c : done) {
        if (anyValid && c.jsInvalid) continue;
        bool seen = false;
        for (const Context& k : kept) seen = seen || k == c;
        if (!seen) kept.push_back(std::move(c));
    }
    if (!anyValid) kept.resize(1);
    return kept;
}

}  // namespace

std::expected<void, std::string> feedJs(Context& c, std::string_view s) {
    if (c.jsLost || s.empty()) return {};
    Context before = c;
    std::vector<Reading> todo;
    std::vector<Context> alts = std::move(c.jsAlts);
    c.jsAlts.clear();
    todo.push_back({std::move(c), 0});
    for (Context& a : alts) todo.push_back({std::move(a), 0});
    for (Reading& r : todo) {
        if (r.c.tmplDollar && s.front() == '{') {
            return std::unexpected("a \"${\" in a template literal is split by an action");
        }
        r.c.tmplDollar = false;
        // A "\\" at the end of the text before escapes this text's first byte.
        r.i = r.c.escapeNext ? 1 : 0;
        r.c.escapeNext = false;
    }
    std::vector<Context> done;
    for (std::size_t k = 0; k < todo.size(); ++k) {
        if (todo.size() > kMaxRuns) {
            c = std::move(before);
            c.jsAlts.clear();
            c.jsLost = true;
            return {};
        }
        Reading r = std::move(todo[k]);
        JsReader reader(s, todo);
        if (auto e = reader.run(r.c, r.i); !e) return e;
        done.push_back(std::move(r.c));
    }
    std::vector<Context> kept = keptReadings(std::move(done));
    c = std::move(kept.front());
    if (kept.size() > kMaxReadings) {
        c.jsLost = true;
        return {};
    }
    c.jsAlts.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
    return {};
}

}  // namespace views::detail
