// Lexer and parser of the template language: text and {{actions}} into the
// trees of one file (its own template and the ones it defines).

#include <charconv>
#include <cstring>

#include "lib/views/internal.h"

namespace views::detail {

std::optional<Builtin> Pipeline::lastFunc() const {
    if (cmds.empty() || cmds.back().args.empty()) return std::nullopt;
    const Arg& a = cmds.back().args.front();
    if (a.kind != Arg::Kind::Func) return std::nullopt;
    return a.func;
}

namespace {

// ---- lexer -------------------------------------------------------------------

struct Token {
    enum class Type : std::uint8_t {
        Ident,
        Field,
        Dot,
        Var,
        String,
        Number,
        LParen,
        RParen,
        Pipe,
        Declare,
        Assign,
        Comma,
    };
    Type type = Type::Ident;
    std::string text;  // Ident/Field/Var: the name; String: decoded; Number: as written
    bool spaceBefore = false;
    int line = 0;
};

// A piece of the file: text, or one action's tokens.
struct Item {
    bool isText = true;
    std::string text;
    int line = 0;
    std::vector<Token> tokens;
};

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

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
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

class Lexer {
  public:
    explicit Lexer(std::string_view src) : src_(src) {}

    std::expected<std::vector<Item>, ParseError> run() {
        std::vector<Item> items;
        bool trimNext = false;
        while (pos_ <= src_.size()) {
            std::size_t open = src_.find("{{", pos_);
            std::size_t textEnd = open == std::string_view::npos ? src_.size() : open;
            std::string_view text = src_.substr(pos_, textEnd - pos_);
            int textLine = line_;
            line_ += countLines(text);
            bool trimLeft = open != std::string_view::npos && open + 3 < src_.size() &&
                            src_[open + 2] == '-' && isSpace(src_[open + 3]);
            if (trimNext) {
                std::size_t k = 0;
                while (k < text.size() && isSpace(text[k])) {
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
            trimNext = action->second;
            if (action->first.isText) continue;  // a comment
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
        Item item{false, {}, startLine, {}};
        if (src_.substr(pos_, 2) == "/*") {
            std::size_t close = src_.find("*/", pos_ + 2);
            if (close == std::string_view::npos) {
                return std::unexpected(ParseError{startLine, "unclosed comment"});
            }
            line_ += countLines(src_.substr(pos_, close - pos_));
            pos_ = close + 2;
            bool trimRight = false;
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
            item.isText = true;
            return std::pair{std::move(item), trimRight};
        }
        bool space = false;
        while (true) {
            if (pos_ >= src_.size())
                return std::unexpected(ParseError{startLine, "unclosed action"});
            char c = src_[pos_];
            if (isSpace(c)) {
                if (src_.substr(pos_ + 1, 3) == "-}}") {
                    line_ += c == '\n';
                    pos_ += 4;
                    return std::pair{std::move(item), true};
                }
                line_ += c == '\n';
                ++pos_;
                space = true;
                continue;
            }
            if (src_.substr(pos_, 2) == "}}") {
                pos_ += 2;
                return std::pair{std::move(item), false};
            }
            Token t;
            t.spaceBefore = space;
            t.line = line_;
            space = false;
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
                std::size_t close = src_.find('`', pos_ + 1);
                if (close == std::string_view::npos) {
                    return std::unexpected(fail("unterminated raw string"));
                }
                t.type = Token::Type::String;
                t.text = std::string(src_.substr(pos_ + 1, close - pos_ - 1));
                line_ += countLines(t.text);
                pos_ = close + 1;
            } else if (c == '.' && pos_ + 1 < src_.size() && isAlpha(src_[pos_ + 1])) {
                std::size_t e = pos_ + 1;
                while (e < src_.size() && isAlnum(src_[e])) ++e;
                t.type = Token::Type::Field;
                t.text = std::string(src_.substr(pos_ + 1, e - pos_ - 1));
                pos_ = e;
            } else if (isDigit(c) ||
                       ((c == '-' || c == '+' || c == '.') && pos_ + 1 < src_.size() &&
                        isDigit(src_[pos_ + 1])) ||
                       ((c == '-' || c == '+') && src_.substr(pos_ + 1, 1) == "." &&
                        pos_ + 2 < src_.size() && isDigit(src_[pos_ + 2]))) {
                std::size_t e = pos_ + 1;
                while (e < src_.size() &&
                       (isAlnum(src_[e]) || src_[e] == '.' ||
                        ((src_[e] == '+' || src_[e] == '-') &&
                         (src_[e - 1] == 'e' || src_[e - 1] == 'E') &&
                         src_.substr(pos_, 2) != "0x" && src_.substr(pos_, 2) != "0X"))) {
                    ++e;
                }
                t.type = Token::Type::Number;
                t.text = std::string(src_.substr(pos_, e - pos_));
                pos_ = e;
            } else if (c == '.') {
                t.type = Token::Type::Dot;
                t.text = ".";
                ++pos_;
            } else if (c == '$') {
                std::size_t e = pos_ + 1;
                while (e < src_.size() && isAlnum(src_[e])) ++e;
                t.type = Token::Type::Var;
                t.text = std::string(src_.substr(pos_, e - pos_));
                pos_ = e;
            } else if (isAlpha(c)) {
                std::size_t e = pos_ + 1;
                while (e < src_.size() && isAlnum(src_[e])) ++e;
                t.type = Token::Type::Ident;
                t.text = std::string(src_.substr(pos_, e - pos_));
                pos_ = e;
            } else {
                std::string msg = "unexpected character '";
                msg += c;
                msg += "' in action";
                return std::unexpected(fail(std::move(msg)));
            }
            item.tokens.push_back(std::move(t));
        }
    }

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

    std::string_view src_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// ---- parser ------------------------------------------------------------------

bool isKeyword(std::string_view s) {
    return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
           s == "template" || s == "block" || s == "break" || s == "continue";
}

std::string describeToken(const Token& t) {
    switch (t.type) {
        case Token::Type::Field:
            return "." + t.text;
        case Token::Type::String:
            return "quoted string";
        case Token::Type::Ident:
            if (isKeyword(t.text)) return "{{" + t.text + "}}";
            return t.text;
        default:
            return t.text;
    }
}

struct Failure {};

class Parser {
  public:
    Parser(std::string_view name, std::string_view file, std::vector<Item> items,
           const std::map<std::string, int, std::less<>>& custom)
        : items_(std::move(items)), custom_(custom), file_(file) {
        auto main = std::make_shared<Tree>();
        main->name = std::string(name);
        main->file = std::string(file);
        trees_.push_back(main);
    }

    std::expected<std::vector<std::shared_ptr<Tree>>, ParseError> run() {
        cur_ = trees_.front().get();
        scopes_ = {{{"$", 0}}};
        NodeList root;
        Term term = parseList(root, true);
        if (failed_) return std::unexpected(error_);
        if (term.kind != Term::Kind::Eof) {
            fail(term.line, "unexpected " + term.word);
            return std::unexpected(error_);
        }
        trees_.front()->root = std::move(root);
        return trees_;
    }

  private:
    struct Term {
        enum class Kind { Eof, End, Else } kind = Kind::Eof;
        int line = 0;
        std::string word;           // "{{end}}", "{{else}}" for messages
        std::vector<Token> tokens;  // Else: the tokens after "else"
    };

    void fail(int line, std::string msg) {
        if (failed_) return;
        failed_ = true;
        error_ = ParseError{line, std::move(msg)};
    }

    // Parses items into `out` until {{end}}, {{else}} or the end of input.
    Term parseList(NodeList& out, bool topLevel) {
        while (!failed_ && next_ < items_.size()) {
            Item& item = items_[next_++];
            if (item.isText) {
                Node n;
                n.type = Node::Type::Text;
                n.line = item.line;
                n.text = std::move(item.text);
                out.push_back(std::move(n));
                continue;
            }
            const std::vector<Token>& toks = item.tokens;
            const Token& first = toks.front();
            if (first.type == Token::Type::Ident) {
                const std::string& w = first.text;
                if (w == "end") {
                    if (toks.size() > 1)
                        fail(item.line, "unexpected " + describeToken(toks[1]) + " in {{end}}");
                    return Term{Term::Kind::End, item.line, "{{end}}", {}};
                }
                if (w == "else") {
                    return Term{Term::Kind::Else, item.line, "{{else}}",
                                std::vector<Token>(toks.begin() + 1, toks.end())};
                }
                if (w == "if" || w == "with" || w == "range") {
                    out.push_back(parseControl(w, item.line,
                                               std::vector<Token>(toks.begin() + 1, toks.end())));
                    continue;
                }
                if (w == "define") {
                    if (!topLevel) {
                        fail(item.line, "{{define}} is allowed only at the top level");
                        break;
                    }
                    parseDefine(item, false);
                    continue;
                }
                if (w == "block") {
                    parseBlock(item, out);
                    continue;
                }
                if (w == "template") {
                    out.push_back(parseTemplateCall(item));
                    continue;
                }
                if (w == "break" || w == "continue") {
                    if (rangeDepth_ == 0) fail(item.line, "{{" + w + "}} outside {{range}}");
                    if (toks.size() > 1)
                        fail(item.line,
                             "unexpected " + describeToken(toks[1]) + " in {{" + w + "}}");
                    Node n;
                    n.type = w == "break" ? Node::Type::Break : Node::Type::Continue;
                    n.line = item.line;
                    out.push_back(std::move(n));
                    continue;
                }
            }
            Node n;
            n.type = Node::Type::Action;
            n.line = item.line;
            n.pipe = parsePipeline(toks, item.line, 1, "command");
            if (failed_) break;
            if (isEmbed(*n.pipe)) {
                n.type = Node::Type::Embed;
                n.pipe.reset();
            } else if (n.pipe->decl.empty() == false) {
                // A declaration writes nothing.
            }
            out.push_back(std::move(n));
        }
        return Term{Term::Kind::Eof, items_.empty() ? 1 : items_.back().line, "end of input", {}};
    }

    static bool isEmbed(const Pipeline& p) {
        return p.decl.empty() && p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
               p.cmds[0].args[0].kind == Arg::Kind::Func &&
               p.cmds[0].args[0].func == Builtin::Embed;
    }

    Node parseControl(const std::string& word, int line, std::vector<Token> toks) {
        Node n;
        n.type = word == "if"     ? Node::Type::If
                 : word == "with" ? Node::Type::With
                                  : Node::Type::Range;
        n.line = line;
        scopes_.emplace_back();
        n.pipe = parsePipeline(toks, line, word == "range" ? 2 : 1, "{{" + word + "}}");
        if (failed_) return n;
        if (n.type == Node::Type::Range) ++rangeDepth_;
        scopes_.emplace_back();
        Term t = parseList(n.list, false);
        scopes_.pop_back();
        if (n.type == Node::Type::Range) --rangeDepth_;
        if (failed_) return n;
        if (t.kind == Term::Kind::Else) {
            if (!t.tokens.empty()) {
                const Token& w = t.tokens.front();
                bool chain = w.type == Token::Type::Ident && ((w.text == "if" && word == "if") ||
                                                              (w.text == "with" && word == "with"));
                if (!chain) {
                    fail(t.line, "unexpected " + describeToken(w) + " after {{else}}");
                    return n;
                }
                // {{else if p}} / {{else with p}}: a nested block sharing the {{end}}.
                n.elseList.push_back(parseControl(
                    w.text, t.line, std::vector<Token>(t.tokens.begin() + 1, t.tokens.end())));
                scopes_.pop_back();
                return n;
            }
            scopes_.emplace_back();
            t = parseList(n.elseList, false);
            scopes_.pop_back();
            if (failed_) return n;
            if (t.kind == Term::Kind::Else) {
                fail(t.line, "unexpected {{else}}: {{" + word + "}} has one already");
                return n;
            }
        }
        if (t.kind == Term::Kind::Eof) {
            fail(t.line, "unexpected end of input: {{" + word + "}} from line " +
                             std::to_string(line) + " has no {{end}}");
        }
        scopes_.pop_back();
        return n;
    }

    std::optional<std::string> nameArgument(const Item& item, const std::string& word) {
        if (item.tokens.size() < 2 || item.tokens[1].type != Token::Type::String) {
            fail(item.line, "{{" + word + "}} needs a quoted template name");
            return std::nullopt;
        }
        return item.tokens[1].text;
    }

    // Parses a {{define}} (or a {{block}}'s body) into a tree of its own.
    Tree* parseDefine(const Item& item, bool isBlock) {
        auto name = nameArgument(item, isBlock ? "block" : "define");
        if (!name) return nullptr;
        if (!isBlock && item.tokens.size() > 2) {
            fail(item.line, "unexpected " + describeToken(item.tokens[2]) + " in {{define}}");
            return nullptr;
        }
        auto t = std::make_shared<Tree>();
        t->name = *name;
        t->file = std::string(file_);
        t->isBlock = isBlock;
        Tree* saved = cur_;
        auto savedScopes = std::move(scopes_);
        int savedRange = rangeDepth_;
        cur_ = t.get();
        scopes_ = {{{"$", 0}}};
        rangeDepth_ = 0;
        Term term = parseList(t->root, false);
        if (!failed_ && term.kind != Term::Kind::End) {
            fail(term.line, term.kind == Term::Kind::Eof
                                ? "unexpected end of input: {{" +
                                      std::string(isBlock ? "block" : "define") + "}} from line " +
                                      std::to_string(item.line) + " has no {{end}}"
                                : "unexpected " + term.word);
        }
        cur_ = saved;
        scopes_ = std::move(savedScopes);
        rangeDepth_ = savedRange;
        trees_.push_back(t);
        return t.get();
    }

    void parseBlock(const Item& item, NodeList& out) {
        Node call;
        call.type = Node::Type::Template;
        call.line = item.line;
        auto name = nameArgument(item, "block");
        if (!name) return;
        call.text = *name;
        if (item.tokens.size() > 2) {
            call.pipe =
                parsePipeline(std::vector<Token>(item.tokens.begin() + 2, item.tokens.end()),
                              item.line, 0, "{{block}}");
        }
        if (failed_) return;
        parseDefine(item, true);
        out.push_back(std::move(call));
    }

    Node parseTemplateCall(const Item& item) {
        Node call;
        call.type = Node::Type::Template;
        call.line = item.line;
        auto name = nameArgument(item, "template");
        if (!name) return call;
        call.text = *name;
        if (item.tokens.size() > 2) {
            call.pipe =
                parsePipeline(std::vector<Token>(item.tokens.begin() + 2, item.tokens.end()),
                              item.line, 0, "{{template}}");
        }
        return call;
    }

    int lookupVar(const std::string& name, int line) {
        for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
            for (auto v = s->rbegin(); v != s->rend(); ++v) {
                if (v->first == name) return v->second;
            }
        }
        fail(line, "undefined variable " + name);
        return 0;
    }

    // Parses a pipeline from tokens; `maxDecl` variables may be declared.
    std::unique_ptr<Pipeline> parsePipeline(const std::vector<Token>& toks, int line, int maxDecl,
                                            const std::string& what) {
        auto p = std::make_unique<Pipeline>();
        p->line = line;
        std::size_t i = 0;
        // Declarations: $x := …, $x = …, $i, $e := …
        if (maxDecl > 0 && !toks.empty() && toks[0].type == Token::Type::Var) {
            std::vector<std::string> names;
            std::size_t j = 0;
            while (j < toks.size() && toks[j].type == Token::Type::Var) {
                names.push_back(toks[j].text);
                ++j;
                if (j < toks.size() && toks[j].type == Token::Type::Comma) {
                    ++j;
                    continue;
                }
                break;
            }
            if (j < toks.size() &&
                (toks[j].type == Token::Type::Declare || toks[j].type == Token::Type::Assign)) {
                if (static_cast<int>(names.size()) > maxDecl) {
                    fail(line, "too many variables declared in " + what);
                    return p;
                }
                p->isAssign = toks[j].type == Token::Type::Assign;
                for (const std::string& n : names) {
                    if (n == "$") {
                        fail(line, "cannot declare or assign $");
                        return p;
                    }
                    p->decl.push_back(p->isAssign ? lookupVar(n, line) : cur_->slots++);
                }
                i = j + 1;
                if (!p->isAssign) {
                    // Visible only after the pipeline.
                    auto cmds = parseCommands(toks, i, line, what, false);
                    p->cmds = std::move(cmds);
                    for (std::size_t k = 0; k < names.size(); ++k) {
                        scopes_.back().emplace_back(names[k], p->decl[k]);
                    }
                    if (!failed_ && p->cmds.empty()) fail(line, "missing value for " + what);
                    return p;
                }
            } else if (names.size() > 1) {
                fail(line, "expected := after the variables of " + what);
                return p;
            }
        }
        p->cmds = parseCommands(toks, i, line, what, false);
        if (!failed_ && p->cmds.empty()) fail(line, "missing value for " + what);
        return p;
    }

    // Commands joined by "|" from toks[i]; stops at the end or at ")" when
    // inParens (consuming it).
    std::vector<Command> parseCommands(const std::vector<Token>& toks, std::size_t& i, int line,
                                       const std::string& what, bool inParens) {
        std::vector<Command> cmds;
        while (!failed_) {
            Command cmd;
            while (i < toks.size() && toks[i].type != Token::Type::Pipe &&
                   toks[i].type != Token::Type::RParen) {
                auto arg = parseOperand(toks, i, line);
                if (failed_) return cmds;
                cmd.args.push_back(std::move(arg));
            }
            bool atEnd = i >= toks.size();
            bool closing = !atEnd && toks[i].type == Token::Type::RParen;
            if (cmd.args.empty()) {
                if (atEnd && cmds.empty() && !inParens) return cmds;  // reported by the caller
                fail(line, "missing command in " + what);
                return cmds;
            }
            if (cmd.args[0].kind != Arg::Kind::Func) {
                if (cmd.args.size() > 1) {
                    fail(line, "can't give arguments to a value that is not a function");
                    return cmds;
                }
                if (!cmds.empty()) {
                    fail(line, "only a function can take the value piped into it");
                    return cmds;
                }
            } else if (cmd.args[0].func == Builtin::Embed &&
                       (cmd.args.size() > 1 || !cmds.empty())) {
                fail(line, "embed takes no arguments");
                return cmds;
            }
            cmds.push_back(std::move(cmd));
            if (atEnd) {
                if (inParens) fail(line, "unclosed left paren");
                return cmds;
            }
            if (closing) {
                if (!inParens) fail(line, "unexpected right paren");
                ++i;
                return cmds;
            }
            ++i;  // "|"
        }
        return cmds;
    }

    // Keys written straight after an operand: .A.B, $x.Name, (…).Label.
    void parseKeys(const std::vector<Token>& toks, std::size_t& i, Arg& arg) {
        while (i < toks.size() && toks[i].type == Token::Type::Field && !toks[i].spaceBefore) {
            arg.keys.push_back(toks[i].text);
            ++i;
        }
    }

    Arg parseOperand(const std::vector<Token>& toks, std::size_t& i, int line) {
        const Token& t = toks[i++];
        Arg a;
        switch (t.type) {
            case Token::Type::Field:
                a.kind = Arg::Kind::Dot;
                a.keys.push_back(t.text);
                parseKeys(toks, i, a);
                return a;
            case Token::Type::Dot:
                a.kind = Arg::Kind::Dot;
                return a;
            case Token::Type::Var:
                a.kind = Arg::Kind::Var;
                a.name = t.text;
                a.slot = lookupVar(t.text, line);
                parseKeys(toks, i, a);
                return a;
            case Token::Type::String:
                a.kind = Arg::Kind::Literal;
                a.literal = Value(t.text);
                break;
            case Token::Type::Number: {
                a.kind = Arg::Kind::Literal;
                auto v = parseNumber(t.text);
                if (!v) {
                    fail(line, "bad number syntax: " + t.text);
                    return a;
                }
                a.literal = Value::literal(*v);
                break;
            }
            case Token::Type::LParen: {
                a.kind = Arg::Kind::Pipe;
                a.pipe = std::make_unique<Pipeline>();
                a.pipe->line = line;
                a.pipe->cmds = parseCommands(toks, i, line, "parenthesized pipeline", true);
                parseKeys(toks, i, a);
                return a;
            }
            case Token::Type::Ident: {
                if (t.text == "true" || t.text == "false") {
                    a.kind = Arg::Kind::Literal;
                    a.literal = Value(t.text == "true");
                    break;
                }
                if (t.text == "nil") {
                    a.kind = Arg::Kind::Literal;
                    break;
                }
                if (isKeyword(t.text)) {
                    fail(line, "unexpected {{" + t.text + "}} in operand");
                    return a;
                }
                a.kind = Arg::Kind::Func;
                a.name = t.text;
                if (auto c = custom_.find(t.text); c != custom_.end()) {
                    a.custom = c->second;
                } else if (auto b = findBuiltin(t.text)) {
                    a.func = *b;
                } else {
                    fail(line, "function \"" + t.text + "\" not defined");
                    return a;
                }
                // A function name that is not the command's head is a call
                // without arguments.
                return a;
            }
            default:
                fail(line, "unexpected " + describeToken(t) + " in operand");
                return a;
        }
        if (i < toks.size() && toks[i].type == Token::Type::Field && !toks[i].spaceBefore) {
            fail(line, "unexpected ." + toks[i].text + " after a literal");
        }
        return a;
    }

    static std::optional<Value> parseNumber(std::string_view s) {
        std::string_view body = s;
        bool negative = false;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        if (body.empty()) return std::nullopt;
        int base = 10;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
            base = 16;
            body.remove_prefix(2);
        }
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
        if (ec == std::errc() && p == body.data() + body.size()) {
            if (u > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
            std::int64_t v =
                negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
            return Value(v);
        }
        if (base != 10) return std::nullopt;
        float f = 0;
        auto [fp, fec] = std::from_chars(body.data(), body.data() + body.size(), f);
        if (fec != std::errc() || fp != body.data() + body.size()) return std::nullopt;
        return Value(negative ? -f : f);
    }

    std::vector<Item> items_;
    std::size_t next_ = 0;
    const std::map<std::string, int, std::less<>>& custom_;
    std::string_view file_;
    std::vector<std::shared_ptr<Tree>> trees_;
    Tree* cur_ = nullptr;
    std::vector<std::vector<std::pair<std::string, int>>> scopes_;
    int rangeDepth_ = 0;
    bool failed_ = false;
    ParseError error_;
};

}  // namespace

std::expected<std::vector<std::shared_ptr<Tree>>, ParseError> parseTemplate(
    std::string_view name, std::string_view file, std::string_view text,
    const std::map<std::string, int, std::less<>>& customFunctions) {
    auto items = Lexer(text).run();
    if (!items) return std::unexpected(items.error());
    return Parser(name, file, std::move(*items), customFunctions).run();
}

}  // namespace views::detail
