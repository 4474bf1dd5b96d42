// The parser of the template language: the lexer's text and actions into the
// trees of one file (its own template and the ones it defines).

#include <charconv>

#include "lib/views/internal.h"
#include "lib/views/lex.h"

namespace views::detail {

// Turns the lexer's items into trees by recursive descent, with `parseList` walking the items and
// `parsePipeline`, `parseCommands` and `parseOperand` reading the tokens inside one action. The
// file's own template is the first tree, and each define or block body adds another. All levels
// share the item cursor `next_`, the variable scopes, the tree being filled and the range depth.
// Errors don't unwind: `fail` records the first one, and callers test `failed_` before they use a
// result.
std::optional<Builtin> Pipeline::lastFunc() const {
    if (cmds.empty() || cmds.back().args.empty()) return std::nullopt;
    const Arg& a = cmds.back().args.front();
    // A pipeline that ends in a literal, variable, key path or parenthesized pipeline has no last
    // function.
    if (a.kind != Arg::Kind::Func) return std::nullopt;
    return a.func;
}

namespace {

// ---- parser ------------------------------------------------------------------

bool isKeyword(std::string_view s) {
    return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
           s == "template" || s == "block" || s == "break" || s == "continue";
}

// Gives a token's form for error messages. The lexer drops the "." of a field, so it is put back
// here, and a string is only named as such because its text is already decoded.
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

// Parses one file once. After a failure the methods may return half-built nodes, which `run`
// discards by returning the error instead of the trees.
class Parser {
  public:
    // Keeps `custom` by reference and `file` as a view, so both have to outlive the parser. The
    // main tree is added here so that it stays first in the result.
    Parser(std::string_view name, std::string_view file, std::vector<Item> items,
           const std::map<std::string, int, std::less<>>& custom)
        : items_(std::move(items)), custom_(custom), file_(file) {
        auto main = std::make_shared<Tree>();
        main->name = std::string(name);
        main->file = std::string(file);
        trees_.push_back(main);
    }

    // Returns the main tree first, then the others in the order their bodies ended, so a block
    // inside a define comes before that define.
    std::expected<std::vector<std::shared_ptr<Tree>>, ParseError> run() {
        cur_ = trees_.front().get();
        scopes_ = {{{"$", 0}}};
        NodeList root;
        Term term = parseList(root, true);
        if (failed_) return std::unexpected(error_);
        // The top level can only finish at the end of input. An {{end}} or {{else}} that comes
        // back here has no open control to belong to.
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

    // Keeps only the first error, as later ones may merely follow from the half-parsed state it
    // left behind.
    void fail(int line, std::string msg) {
        if (failed_) return;
        failed_ = true;
        error_ = ParseError{line, std::move(msg)};
    }

    // Parses items into `out` until {{end}}, {{else}} or the end of input.
    Term parseList(NodeList& out, bool topLevel) {
        while (!failed_ && next_ < items_.size()) {
            // Nested calls advance the same cursor, so after a control returns this loop resumes
            // behind its {{end}}. The reference stays valid across them because `items_` is never
            // resized during parsing.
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
            // There is at least one token, as the lexer refuses an action without any.
            const Token& first = toks.front();
            if (first.type == Token::Type::Ident) {
                const std::string& w = first.text;
                if (w == "end") {
                    if (toks.size() > 1)
                        fail(item.line, "unexpected " + describeToken(toks[1]) + " in {{end}}");
                    return Term{Term::Kind::End, item.line, "{{end}}", {}};
                }
                if (w == "else") {
                    // The caller decides what may follow: the tokens of {{else if .B}} are passed
                    // on as "if .B" and mean something only to `parseControl`.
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
                    // Adds nothing to `out`, since a define only creates a tree and leaves no node
                    // where it stands.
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
                    // The depth is zero outside a range and also at the start of a define or block
                    // body, so a block within a range can't break out of it.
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
            // A bare {{embed}} becomes a node type of its own and needs no pipeline. With a
            // declaration or a further command it stays an ordinary action.
            if (isEmbed(*n.pipe)) {
                n.type = Node::Type::Embed;
                n.pipe.reset();
            } else if (n.pipe->decl.empty() == false) {
                // A declaration writes nothing.
            }
            out.push_back(std::move(n));
        }
        // Also reached when the loop stops on a failure, so callers check `failed_` before they
        // trust this Eof. The line is that of the last item, or 1 for an empty file.
        return Term{Term::Kind::Eof, items_.empty() ? 1 : items_.back().line, "end of input", {}};
    }

    static bool isEmbed(const Pipeline& p) {
        return p.decl.empty() && p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
               p.cmds[0].args[0].kind == Arg::Kind::Func &&
               p.cmds[0].args[0].func == Builtin::Embed;
    }

    // Consumes everything up to and including the matching {{end}}. Its early returns leave scopes
    // pushed, which has no effect because `parseList` takes no further item once `failed_` is set.
    Node parseControl(const std::string& word, int line, std::vector<Token> toks) {
        Node n;
        n.type = word == "if"     ? Node::Type::If
                 : word == "with" ? Node::Type::With
                                  : Node::Type::Range;
        n.line = line;
        // This scope holds the variables the control itself declares. In {{if $x :=
        // .A}}…{{else}}…{{end}}, $x is visible in both branches and gone after the {{end}}.
        scopes_.emplace_back();
        n.pipe = parsePipeline(toks, line, word == "range" ? 2 : 1, "{{" + word + "}}");
        if (failed_) return n;
        // Raised only around the main list. The else list isn't part of the loop, so a {{break}}
        // there belongs to an enclosing range or is an error.
        if (n.type == Node::Type::Range) ++rangeDepth_;
        // Each branch gets a scope of its own, so a variable declared in the first can't be seen
        // in the else branch.
        scopes_.emplace_back();
        Term t = parseList(n.list, false);
        scopes_.pop_back();
        if (n.type == Node::Type::Range) --rangeDepth_;
        if (failed_) return n;
        if (t.kind == Term::Kind::Else) {
            if (!t.tokens.empty()) {
                const Token& w = t.tokens.front();
                // Only the same word can continue a control: {{else if}} within an if, {{else
                // with}} within a with. A range accepts nothing after its else.
                bool chain = w.type == Token::Type::Ident && ((w.text == "if" && word == "if") ||
                                                              (w.text == "with" && word == "with"));
                if (!chain) {
                    fail(t.line, "unexpected " + describeToken(w) + " after {{else}}");
                    return n;
                }
                // {{else if p}} / {{else with p}}: a nested block sharing the {{end}}.
                n.elseList.push_back(parseControl(
                    w.text, t.line, std::vector<Token>(t.tokens.begin() + 1, t.tokens.end())));
                // The nested control has already consumed the shared {{end}}, so reading on here
                // would take an {{end}} of an outer control. {{if .A}}a{{else if .B}}b{{end}}
                // gives an If whose else list holds one If.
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

    // tokens[0] is the keyword, so the name is tokens[1]. A raw string works as well as a quoted
    // one, because the lexer gives both the type String.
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
        // For a block the tokens after the name are left alone here, as `parseBlock` has already
        // parsed them as its pipeline.
        if (!isBlock && item.tokens.size() > 2) {
            fail(item.line, "unexpected " + describeToken(item.tokens[2]) + " in {{define}}");
            return nullptr;
        }
        auto t = std::make_shared<Tree>();
        t->name = *name;
        t->file = std::string(file_);
        t->isBlock = isBlock;
        // The body is parsed with fresh state and the enclosing state is put back afterwards. Its
        // variables take slots from its own tree, and it sees none of the variables around it,
        // only "$".
        Tree* saved = cur_;
        auto savedScopes = std::move(scopes_);
        int savedRange = rangeDepth_;
        cur_ = t.get();
        scopes_ = {{{"$", 0}}};
        rangeDepth_ = 0;
        // Not the top level, so a define inside this body is refused, while a block is still
        // accepted.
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
        // From here on `trees_` shares ownership, which keeps the returned pointer valid after the
        // local `t` goes away.
        trees_.push_back(t);
        return t.get();
    }

    // A block is a template call at this place plus a definition of that name: the call goes into
    // `out` and the body into a tree marked isBlock.
    void parseBlock(const Item& item, NodeList& out) {
        Node call;
        call.type = Node::Type::Template;
        call.line = item.line;
        auto name = nameArgument(item, "block");
        if (!name) return;
        call.text = *name;
        if (item.tokens.size() > 2) {
            // Parsed before `parseDefine` swaps the scopes, so the argument can use variables from
            // around the block. {{block "row" $x}} looks up $x here, not in the body.
            call.pipe =
                parsePipeline(std::vector<Token>(item.tokens.begin() + 2, item.tokens.end()),
                              item.line, 0, "{{block}}");
        }
        if (failed_) return;
        parseDefine(item, true);
        out.push_back(std::move(call));
    }

    // The name isn't checked against the trees parsed so far, so a call may come before its
    // define.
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

    // Searches the innermost scope first and the newest entry first within each, so a redeclared
    // name hides the older one. A missing name records an error, and the 0 returned is then only a
    // filler.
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
            // Looks ahead with `j` and leaves `i` at 0. If no ":=" or "=" follows, as in
            // {{$x.Name}}, the variable is read again as an operand.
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
                    // A declaration takes the next free slot of the current tree, and an
                    // assignment reuses the slot of the variable it finds. "$i, $e := .Items" thus
                    // gets two neighbouring slots, in the order written.
                    p->decl.push_back(p->isAssign ? lookupVar(n, line) : cur_->slots++);
                }
                i = j + 1;
                // Because the names enter the scope after the commands are parsed, "$x := $x"
                // reads an outer $x, or fails if there is none.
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
        // Serves both an assignment, with `i` just after the "=", and a pipeline without
        // variables, with `i` still 0.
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
            // Catches "a | | b", "| f", a trailing "|" and "()". Only a wholly empty pipeline
            // outside parentheses returns without an error, since `parsePipeline` has its own
            // message for that.
            if (cmd.args.empty()) {
                if (atEnd && cmds.empty() && !inParens) return cmds;  // reported by the caller
                fail(line, "missing command in " + what);
                return cmds;
            }
            // Only a function can have arguments or take a piped value, so ".A .B" and ".A | .B"
            // are both errors, while ".A | f" is accepted.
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
                // Outside parentheses nothing has opened this ")", because `parseOperand` handles
                // each "(" together with its match.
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

    // Consumes at least one token, which keeps the loop in `parseCommands` moving. The caller has
    // to make sure that toks[i] exists.
    Arg parseOperand(const std::vector<Token>& toks, std::size_t& i, int line) {
        const Token& t = toks[i++];
        Arg a;
        switch (t.type) {
            case Token::Type::Field:
                // ".Name" is the dot with a first key, so a field and a bare "." share one kind
                // and differ only in their keys.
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
                // The call also consumes the ")", so a field directly after it, as in "(f
                // .A).Label", is next in line for `parseKeys`.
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
                    // The literal is left as Arg initialises it.
                    a.kind = Arg::Kind::Literal;
                    break;
                }
                if (isKeyword(t.text)) {
                    fail(line, "unexpected {{" + t.text + "}} in operand");
                    return a;
                }
                a.kind = Arg::Kind::Func;
                a.name = t.text;
                // Custom functions are looked up first, so one with the name of a builtin replaces
                // it. true, false, nil and the keywords are handled earlier, so a custom function
                // of such a name can't be reached.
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
        // Strings, numbers, booleans and nil arrive here by `break`. They take no keys, so
        // "abc".Len is an error, while "abc" .Len has a space and leaves the field as the next
        // operand.
        if (i < toks.size() && toks[i].type == Token::Type::Field && !toks[i].spaceBefore) {
            fail(line, "unexpected ." + toks[i].text + " after a literal");
        }
        return a;
    }

    // Reads the value of a Number token: first as a whole number that has to use up all the text,
    // then, for decimal only, as a float. "12" gives an integer, "1.5" and "1e+5" give floats, and
    // "12abc" gives nothing.
    static std::optional<Value> parseNumber(std::string_view s) {
        std::string_view body = s;
        bool negative = false;
        // The sign comes off first because from_chars accepts no "+", and because the hex prefix
        // is looked for at the start of the digits.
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
            // The negative range reaches one further than the positive: for -9223372036854775808
            // the magnitude is INT64_MAX + 1, which is allowed with the minus sign and refused
            // without it.
            if (u > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
            std::int64_t v =
                negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
            return Value(v);
        }
        if (base != 10) return std::nullopt;
        float f = 0;
        // Stopping early counts as a failure, so "1.2.3" is refused and not cut to 1.2.
        auto [fp, fec] = std::from_chars(body.data(), body.data() + body.size(), f);
        if (fec != std::errc() || fp != body.data() + body.size()) return std::nullopt;
        return Value(negative ? -f : f);
    }

    std::vector<Item> items_;
    std::size_t next_ = 0;
    const std::map<std::string, int, std::less<>>& custom_;
    std::string_view file_;
    std::vector<std::shared_ptr<Tree>> trees_;
    // Points into a tree held by `trees_` or, while a define or block body is parsed, by the local
    // pointer in `parseDefine`.
    Tree* cur_ = nullptr;
    // The last entry is the innermost scope. Each holds names with their "$" and the slot each
    // name stands for, in order of declaration.
    std::vector<std::vector<std::pair<std::string, int>>> scopes_;
    int rangeDepth_ = 0;
    bool failed_ = false;
    // Has meaning only once `failed_` is set.
    ParseError error_;
};

}  // namespace

// The whole text is lexed before any parsing, so a lexer error near the end of a file is reported
// ahead of a parse error near its start.
std::expected<std::vector<std::shared_ptr<Tree>>, ParseError> parseTemplate(
    std::string_view name, std::string_view file, std::string_view text,
    const std::map<std::string, int, std::less<>>& customFunctions) {
    auto items = lexTemplate(text);
    if (!items) return std::unexpected(items.error());
    // The parser lives only for this expression, so its view of `file` and its reference to the
    // custom functions need to last no longer than this call.
    return Parser(name, file, std::move(*items), customFunctions).run();
}

}  // namespace views::detail
