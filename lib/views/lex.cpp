// The lexer of the template language: a file's text into pieces of text and
// the tokens of its actions.

#include <charconv>

#include "lib/views/lex.h"

namespace views::detail {

namespace {

// Cuts a template's text into items in a single forward pass. `run` looks for each "{{", emits the
// text before it and hands the action to `lexAction`, which collects tokens through `lexToken` or
// passes a comment to `lexComment`. The methods share `pos_`, the next unread byte, and `line_`,
// the running line number that items, tokens and errors take. The first error ends the pass and
// travels back up through std::expected. Characters are classed by ASCII ranges, so a name can't
// hold accented letters, though text and strings can.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
    return isAlpha(c) || isDigit(c);
}

int countLines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Writes one code point as one to four bytes. The caller has already ruled out surrogates and
// values above 0x10FFFF, which the last branch relies on.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, so the bytes are 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Used for one pass over one source: `run` moves `pos_` and `line_` forward and nothing resets
// them.
class Lexer {
  public:
    explicit Lexer(std::string_view src) : src_(src) {}

    std::expected<std::vector<Item>, ParseError> run() {
        std::vector<Item> items;
        bool trimNext = false;
        // The bound is inclusive so that a source ending in "}}" gets one more round, in which the
        // rest is empty and the loop breaks.
        while (pos_ <= src_.size()) {
            std::size_t open = src_.find("{{", pos_);
            std::size_t textEnd = open == std::string_view::npos ? src_.size() : open;
            std::string_view text = src_.substr(pos_, textEnd - pos_);
            int textLine = line_;
            // Lines are counted on the untrimmed text, because whitespace that a trim mark removes
            // still takes up lines in the file.
            line_ += countLines(text);
            // The "-" is a trim mark only when whitespace follows it: "{{- 3}}" trims and yields
            // 3, while "{{-3}}" doesn't trim and yields the number -3.
            bool trimLeft = open != std::string_view::npos && open + 3 < src_.size() &&
                            src_[open + 2] == '-' && isSpace(src_[open + 3]);
            if (trimNext) {
                std::size_t k = 0;
                while (k < text.size() && isSpace(text[k])) {
                    // The item's line moves down with the trimmed newlines, so that it names the
                    // line where the remaining text begins.
                    if (text[k] == '\n') ++textLine;
                    ++k;
                }
                text.remove_prefix(k);
            }
            if (trimLeft) {
                while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
            }
            if (!text.empty()) {
                // Text on both sides of a comment is one piece of text.
                if (!items.empty() && items.back().isText) {
                    items.back().text.append(text);
                } else {
                    items.push_back(Item{true, std::string(text), textLine, {}});
                }
            }
            if (open == std::string_view::npos) break;
            pos_ = open + 2 + (trimLeft ? 2 : 0);
            auto action = lexAction();
            if (!action) return std::unexpected(action.error());
            // Taken before the comment check below, so that a comment's closing trim mark also
            // acts on the text after it.
            trimNext = action->second;
            if (action->first.isText) continue;  // a comment
            // The parser reads the first token of an action without checking that there is one, so
            // an empty "{{}}" has to be refused here.
            if (action->first.tokens.empty()) {
                return std::unexpected(ParseError{action->first.line, "missing value for command"});
            }
            items.push_back(std::move(action->first));
        }
        return items;
    }

  private:
    ParseError fail(std::string msg) const { return ParseError{line_, std::move(msg)}; }

    // Reads one action after "{{" (and its trim mark); returns the item (a
    // text item with no tokens for a comment) and whether it trims after.
    std::expected<std::pair<Item, bool>, ParseError> lexAction() {
        int startLine = line_;
        if (src_.substr(pos_, 2) == "/*") return lexComment(startLine);
        Item item{false, {}, startLine, {}};
        bool space = false;
        while (true) {
            if (pos_ >= src_.size()) {
                // Reports where the action began, since by now `line_` may have moved down to the
                // end of the file.
                return std::unexpected(ParseError{startLine, "unclosed action"});
            }
            char c = src_[pos_];
            if (isSpace(c)) {
                line_ += c == '\n';
                // The closing mark is a whitespace character and "-}}", four bytes in all. It is
                // tested at the whitespace, before `lexToken` could see the "-" and refuse it.
                if (src_.substr(pos_ + 1, 3) == "-}}") {
                    pos_ += 4;
                    return std::pair{std::move(item), true};
                }
                ++pos_;
                space = true;
                continue;
            }
            // A "}}" inside a string doesn't end the action, because `lexToken` consumes a string
            // whole before this test runs again.
            if (src_.substr(pos_, 2) == "}}") {
                pos_ += 2;
                return std::pair{std::move(item), false};
            }
            Token t;
            // The parser needs this to tell the key path ".A.B" from the two operands ".A .B",
            // which give the same Field tokens.
            t.spaceBefore = space;
            t.line = line_;
            space = false;
            if (auto r = lexToken(c, t); !r) return std::unexpected(r.error());
            item.tokens.push_back(std::move(t));
        }
    }

    // A comment from its "/*" to the action's end: a text item without text.
    std::expected<std::pair<Item, bool>, ParseError> lexComment(int startLine) {
        std::size_t close = src_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
            return std::unexpected(ParseError{startLine, "unclosed comment"});
        }
        line_ += countLines(src_.substr(pos_, close - pos_));
        pos_ = close + 2;
        bool trimRight = false;
        // The size test comes first, as it guarantees that src_[pos_] exists when the comment ends
        // at the end of the source.
        if (src_.substr(pos_, 4).size() == 4 && isSpace(src_[pos_]) &&
            src_.substr(pos_ + 1, 3) == "-}}") {
            trimRight = true;
            line_ += src_[pos_] == '\n';
            pos_ += 4;
        } else if (src_.substr(pos_, 2) == "}}") {
            pos_ += 2;
        } else {
            return std::unexpected(fail("comment ends before closing delimiter"));
        }
        return std::pair{Item{true, {}, startLine, {}}, trimRight};
    }

    // One token from src_[pos_], which is `c`.
    std::expected<void, ParseError> lexToken(char c, Token& t) {
        if (c == '(' || c == ')' || c == '|' || c == ',' || c == '=') {
            t.type = c == '('   ? Token::Type::LParen
                     : c == ')' ? Token::Type::RParen
                     : c == '|' ? Token::Type::Pipe
                     : c == ',' ? Token::Type::Comma
                                : Token::Type::Assign;
            t.text = std::string(1, c);
            ++pos_;
        } else if (c == ':') {
            if (src_.substr(pos_, 2) != ":=") return std::unexpected(fail("expected :="));
            t.type = Token::Type::Declare;
            t.text = ":=";
            pos_ += 2;
        } else if (c == '"') {
            auto s = lexQuoted();
            if (!s) return std::unexpected(s.error());
            t.type = Token::Type::String;
            t.text = std::move(*s);
        } else if (c == '`') {
            return lexRawString(t);
        } else if (c == '.' && pos_ + 1 < src_.size() && isAlpha(src_[pos_ + 1])) {
            // ".A.B" comes out as two Field tokens, "A" and "B", and the parser joins them.
            lexWord(Token::Type::Field, pos_ + 1, t);  // the name without its "."
        } else if (atNumber()) {
            lexNumber(t);
        } else if (c == '.') {
            t.type = Token::Type::Dot;
            t.text = ".";
            ++pos_;
        } else if (c == '$') {
            // The "$" stays in the text, so "$x" gives "$x" and a lone "$" gives "$", the name the
            // parser registers in its outermost scope.
            lexWord(Token::Type::Var, pos_, t);
        } else if (isAlpha(c)) {
            lexWord(Token::Type::Ident, pos_, t);
        } else {
            std::string msg = "unexpected character '";
            msg += c;
            msg += "' in action";
            return std::unexpected(fail(std::move(msg)));
        }
        return {};
    }

    // Backslashes are kept as they are and newlines are allowed, unlike in a double-quoted string.
    std::expected<void, ParseError> lexRawString(Token& t) {
        std::size_t close = src_.find('`', pos_ + 1);
        if (close == std::string_view::npos) {
            return std::unexpected(fail("unterminated raw string"));
        }
        t.type = Token::Type::String;
        t.text = std::string(src_.substr(pos_ + 1, close - pos_ - 1));
        // Counted after the token took its line, so a string over several lines is reported at the
        // line where it opens.
        line_ += countLines(t.text);
        pos_ = close + 1;
        return {};
    }

    // A name of letters, digits and "_" after its first byte at pos_; the
    // token's text starts at `textFrom`.
    void lexWord(Token::Type type, std::size_t textFrom, Token& t) {
        // Starts one past `pos_` because the caller has already accepted the first byte, which may
        // be a "." or "$" that isAlnum would refuse.
        std::size_t e = pos_ + 1;
        while (e < src_.size() && isAlnum(src_[e])) ++e;
        t.type = type;
        t.text = std::string(src_.substr(textFrom, e - textFrom));
        pos_ = e;
    }

    // Whether a number starts at pos_: a digit, or a sign or "." before one
    // (a sign also before ".5").
    bool atNumber() const {
        auto digitAt = [&](std::size_t k) { return k < src_.size() && isDigit(src_[k]); };
        char c = src_[pos_];
        bool sign = c == '-' || c == '+';
        return isDigit(c) || ((sign || c == '.') && digitAt(pos_ + 1)) ||
               (sign && src_.substr(pos_ + 1, 1) == "." && digitAt(pos_ + 2));
    }

    // A number as written: letters, digits and points, and a sign after the
    // "e" of a decimal exponent; the parser reads its value.
    void lexNumber(Token& t) {
        // In hex an "e" is a digit, so the "+" in "0x1e+5" ends the token, whereas "1e+5" is one
        // token.
        bool hex = src_.substr(pos_, 2) == "0x" || src_.substr(pos_, 2) == "0X";
        std::size_t e = pos_ + 1;
        // Letters are taken in greedily, so "12abc" becomes a single token that the parser
        // refuses, not the number 12 followed by a name.
        while (e < src_.size() && (isAlnum(src_[e]) || src_[e] == '.' ||
                                   ((src_[e] == '+' || src_[e] == '-') &&
                                    (src_[e - 1] == 'e' || src_[e - 1] == 'E') && !hex))) {
            ++e;
        }
        t.type = Token::Type::Number;
        t.text = std::string(src_.substr(pos_, e - pos_));
        pos_ = e;
    }

    // Returns the string with its escapes decoded. `pos_` moves only on success, and `line_` needs
    // no update since a raw newline is an error.
    std::expected<std::string, ParseError> lexQuoted() {
        std::string out;
        std::size_t i = pos_ + 1;
        while (true) {
            if (i >= src_.size() || src_[i] == '\n') {
                return std::unexpected(fail("unterminated quoted string"));
            }
            char c = src_[i];
            if (c == '"') break;
            if (c != '\\') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 >= src_.size()) return std::unexpected(fail("unterminated quoted string"));
            char e = src_[i + 1];
            i += 2;
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    std::size_t n = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    auto digits = src_.substr(i, n);
                    auto [p, ec] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
                    if (digits.size() != n || ec != std::errc() ||
                        p != digits.data() + digits.size() || cp > 0x10FFFF ||
                        (cp >= 0xD800 && cp <= 0xDFFF)) {
                        return std::unexpected(fail("invalid escape in quoted string"));
                    }
                    appendUtf8(out, cp);
                    i += n;
                    break;
                }
                default:
                    return std::unexpected(fail("invalid escape in quoted string"));
            }
        }
        pos_ = i + 1;
        return out;
    }

    // A view of the caller's text, which has to outlive the pass. Items hold copies, so the result
    // doesn't depend on it.
    std::string_view src_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

}  // namespace

std::expected<std::vector<Item>, ParseError> lexTemplate(std::string_view text) {
    return Lexer(text).run();
}

}  // namespace views::detail
