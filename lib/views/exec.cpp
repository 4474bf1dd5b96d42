// The executor: runs a prepared program against view data, writing the page
// into one buffer, and the functions built into the language (printf in a
// file of its own).

#include <array>
#include <deque>

#include "lib/views/internal.h"

namespace views::detail {

namespace {

// Nested {{template}} calls: deep enough for any theme, shallow enough that
// a template calling itself without end fails before the stack runs out.
constexpr int kMaxCallDepth = 200;

// Shared results that code hands out by pointer. They outlive the render, so returning &kTrue or
// &kNil needs no entry in the render's store of temporaries.
const Value kNil;
const Value kTrue(true);
const Value kFalse(false);

// "a string", "an integer".
std::string aKind(const Value& v) {
    // Only a leading 'i' gets "an", which suits the kind names in use. A new kind that starts with
    // another vowel would need a case here, and an empty name would break front().
    std::string_view k = kindName(v);
    return (k.front() == 'i' ? "an " : "a ") + std::string(k);
}

// ---- the built-in functions ------------------------------------------------------

// What a built-in function gets: its evaluated arguments, its name for
// messages, and where to keep a value it makes for the rest of the render.
struct BuiltinCall {
    const ArgList& a;
    std::string_view name;
    std::deque<Value>& temps;

    // Returns a pointer that stays good while later values are added: push_back on a deque does
    // not move the elements already there, as it could in a vector. Results that do not exist
    // elsewhere must go through here, since a pointer to a local would dangle once the function
    // returns.
    const Value* keep(Value v) const {
        temps.push_back(std::move(v));
        return &temps.back();
    }
    std::unexpected<std::string> wrongCount(std::string_view want) const {
        return std::unexpected("wrong number of arguments for " + std::string(name) + ": want " +
                               std::string(want) + ", got " + std::to_string(a.size()));
    }
};

// A built-in's value (kept alive by the render), or the message of its error.
using BuiltinResult = std::expected<const Value*, std::string>;
using BuiltinFn = BuiltinResult (*)(const BuiltinCall&);

// Nil may be compared with anything and equals only nil, so a test against a missing key is not an
// error. Other mixed kinds are an error rather than false, except an integer and a floating
// number, or two kinds of text.
std::expected<bool, std::string> equal(const Value& x, const Value& y) {
    if (x.isNil() || y.isNil()) return x.isNil() && y.isNil();
    if (isNumber(x) && isNumber(y)) {
        // Two integers are compared as integers, because a double cannot tell large neighbours
        // apart: 9007199254740992 and 9007199254740993 would become the same number. Only a mixed
        // pair goes through double, so 1 equals 1.0.
        if (x.kind() == Value::Kind::Int && y.kind() == Value::Kind::Int) {
            return x.asInt() == y.asInt();
        }
        return toDouble(x) == toDouble(y);
    }
    if (isText(x) && isText(y)) return textOf(x) == textOf(y);
    if (x.kind() == Value::Kind::Bool && y.kind() == Value::Kind::Bool) {
        return x.asBool() == y.asBool();
    }
    if (x.kind() == y.kind() && (x.kind() == Value::Kind::List || x.kind() == Value::Kind::Map)) {
        return std::unexpected(std::string(kindName(x)) + "s cannot be compared");
    }
    return std::unexpected("incompatible kinds for comparison: " + std::string(kindName(x)) +
                           " and " + std::string(kindName(y)));
}

// Gives -1, 0 or 1 for numbers and for text, which the predicates below turn into lt, le, gt and
// ge. Unlike equal, it refuses nil and booleans, for they have no order here.
std::expected<int, std::string> order(const Value& x, const Value& y) {
    if (isNumber(x) && isNumber(y)) {
        if (x.kind() == Value::Kind::Int && y.kind() == Value::Kind::Int) {
            return x.asInt() < y.asInt() ? -1 : x.asInt() > y.asInt() ? 1 : 0;
        }
        double a = toDouble(x), b = toDouble(y);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (isText(x) && isText(y)) {
        // The comparison goes byte by byte, without regard to language or case, so "Z" comes
        // before "a". Only the sign of compare is specified, hence the folding to -1, 0 or 1.
        int c = textOf(x).compare(textOf(y));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return std::unexpected("can't order " + aKind(x) + " and " + aKind(y));
}

BuiltinResult builtinNot(const BuiltinCall& c) {
    if (c.a.size() != 1) return c.wrongCount("1");
    return c.a[0].truth() ? &kFalse : &kTrue;
}

// For text the length is in bytes, not characters: "é" in UTF-8 counts as 2. Nil has no length and
// gives an error, not 0.
BuiltinResult builtinLen(const BuiltinCall& c) {
    if (c.a.size() != 1) return c.wrongCount("1");
    const Value& v = c.a[0];
    std::size_t len = 0;
    if (isText(v)) {
        len = textOf(v).size();
    } else if (v.kind() == Value::Kind::List) {
        len = v.asList().size();
    } else if (v.kind() == Value::Kind::Map) {
        len = v.asMap().size();
    } else {
        return std::unexpected("len of " + aKind(v));
    }
    return c.keep(Value(static_cast<std::int64_t>(len)));
}

// Walks one level deeper for each further argument: index m "a" 2 takes key "a" of the map m, then
// the third element of the list found there. With no keys it returns the first argument itself.
// The result points into the existing data, so nothing is copied or kept.
BuiltinResult builtinIndex(const BuiltinCall& c) {
    if (c.a.size() < 1) return c.wrongCount("at least 1");
    const Value* v = &c.a[0];
    for (std::size_t i = 1; i < c.a.size(); ++i) {
        const Value& k = c.a[i];
        if (v->kind() == Value::Kind::List) {
            if (k.kind() != Value::Kind::Int) {
                return std::unexpected("index of a list needs an integer, not " + aKind(k));
            }
            std::int64_t idx = k.asInt();
            if (idx < 0 || static_cast<std::size_t>(idx) >= v->asList().size()) {
                return std::unexpected("index out of range: " + std::to_string(idx));
            }
            v = &v->asList()[static_cast<std::size_t>(idx)];
        } else if (v->kind() == Value::Kind::Map) {
            if (!isText(k))
                return std::unexpected("index of a map needs a string, not " + aKind(k));
            const Value* e = v->find(textOf(k));
            // A missing key gives nil, but a further index into that nil fails with "can't index".
            // This is stricter than the dotted form in applyKeys, where nil stays nil to the end.
            v = e ? e : &kNil;
        } else {
            return std::unexpected("can't index " + aKind(*v));
        }
    }
    return v;
}

// Copies part of a text or list, the end not included: slice "abcdef" 2 4 gives "cd". Offsets into
// text are bytes, matching len, so a bound may fall inside a multibyte character.
BuiltinResult builtinSlice(const BuiltinCall& c) {
    if (c.a.size() < 1 || c.a.size() > 3) return c.wrongCount("1 to 3");
    const Value& v = c.a[0];
    std::size_t len = 0;
    if (isText(v)) {
        len = textOf(v).size();
    } else if (v.kind() == Value::Kind::List) {
        len = v.asList().size();
    } else {
        return std::unexpected("can't slice " + aKind(v));
    }
    // The defaults cover the whole value, and each argument given replaces one: slice "abcdef" 2
    // leaves the bounds at 2 and 6 and gives "cdef".
    std::int64_t bounds[2] = {0, static_cast<std::int64_t>(len)};
    for (std::size_t i = 1; i < c.a.size(); ++i) {
        if (c.a[i].kind() != Value::Kind::Int) {
            return std::unexpected("slice needs integer bounds, not " + aKind(c.a[i]));
        }
        bounds[i - 1] = c.a[i].asInt();
    }
    // The order of the tests matters for the cast: once the start is known not to be negative and
    // the end not to lie before it, the end can be compared with the unsigned length. Equal bounds
    // are allowed and give an empty result.
    if (bounds[0] < 0 || bounds[1] < bounds[0] || static_cast<std::size_t>(bounds[1]) > len) {
        return std::unexpected("slice bounds out of range [" + std::to_string(bounds[0]) + ":" +
                               std::to_string(bounds[1]) + "] with length " + std::to_string(len));
    }
    auto from = static_cast<std::size_t>(bounds[0]);
    auto to = static_cast<std::size_t>(bounds[1]);
    // The piece is built as a plain string whatever kind of text it was cut from, so a part of a
    // Markup value is no longer Markup.
    if (isText(v)) return c.keep(Value(std::string(textOf(v).substr(from, to - from))));
    const Value::List& items = v.asList();
    return c.keep(Value(Value::List(items.begin() + static_cast<std::ptrdiff_t>(from),
                                    items.begin() + static_cast<std::ptrdiff_t>(to))));
}

// eq (true when the first equals any other) and ne.
BuiltinResult anyEqual(const BuiltinCall& c, bool* any) {
    // The loop does not stop at a match: eq 1 1 "a" is an error, not true, because the last pair
    // is still compared and its kinds do not fit. On success the result is in *any; the null that
    // is returned only means that there was no error and must not be used as a value.
    for (std::size_t i = 1; i < c.a.size(); ++i) {
        auto r = equal(c.a[0], c.a[i]);
        if (!r) return std::unexpected(std::string(c.name) + ": " + r.error());
        *any = *any || *r;
    }
    return nullptr;
}

BuiltinResult builtinEq(const BuiltinCall& c) {
    if (c.a.size() < 2) return c.wrongCount("at least 2");
    bool any = false;
    if (auto r = anyEqual(c, &any); !r) return r;
    return any ? &kTrue : &kFalse;
}

BuiltinResult builtinNe(const BuiltinCall& c) {
    if (c.a.size() != 2) return c.wrongCount("2");
    bool any = false;
    if (auto r = anyEqual(c, &any); !r) return r;
    return any ? &kFalse : &kTrue;
}

bool less(int r) {
    return r < 0;
}
bool lessOrEqual(int r) {
    return r <= 0;
}
bool greater(int r) {
    return r > 0;
}
bool greaterOrEqual(int r) {
    return r >= 0;
}

// lt, le, gt and ge: whether the order of the two arguments `Holds`.
template <bool (*Holds)(int)>
BuiltinResult builtinCompare(const BuiltinCall& c) {
    if (c.a.size() != 2) return c.wrongCount("2");
    auto r = order(c.a[0], c.a[1]);
    if (!r) return std::unexpected(std::string(c.name) + ": " + r.error());
    return Holds(*r) ? &kTrue : &kFalse;
}

// The operands as text: a space between two operands when neither is a
// string (between every two, and a newline after, for println).
std::string printed(const ArgList& a, bool spaces) {
    // Both neighbours must be something other than text to be parted when `spaces` is false: 1, 2,
    // "a", 3 becomes "1 2a3". With `spaces` it becomes "1 2 a 3".
    std::string s;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0 && (spaces || (!isText(a[i - 1]) && !isText(a[i])))) s += ' ';
        appendText(s, a[i]);
    }
    return s;
}

BuiltinResult builtinPrint(const BuiltinCall& c) {
    return c.keep(Value(printed(c.a, false)));
}

BuiltinResult builtinPrintln(const BuiltinCall& c) {
    return c.keep(Value(printed(c.a, true) + '\n'));
}

// Arguments are joined as print joins them before escaping, so a space that print puts between two
// numbers is escaped as well: 1 and 2 give "1+2". An "&" inside an argument becomes "%26" and
// cannot start another parameter.
BuiltinResult builtinUrlquery(const BuiltinCall& c) {
    std::string r;
    appendQueryEscaped(r, printed(c.a, false), true);
    return c.keep(Value(std::move(r)));
}

// The result is Markup, unlike that of urlquery and js, which return plain strings.
BuiltinResult builtinHtml(const BuiltinCall& c) {
    std::string r;
    appendHtmlEscaped(r, printed(c.a, false));
    return c.keep(Value(Markup{std::move(r)}));
}

BuiltinResult builtinJs(const BuiltinCall& c) {
    std::string r;
    appendJsStringEscaped(r, printed(c.a, false), true, false);
    return c.keep(Value(std::move(r)));
}

BuiltinResult builtinPrintf(const BuiltinCall& c) {
    if (c.a.size() < 1) return c.wrongCount("at least 1");
    if (!isText(c.a[0]))
        return std::unexpected("printf needs a format string, not " + aKind(c.a[0]));
    // The format is argument 0, so the operands start at 1.
    return c.keep(Value(sprintf(textOf(c.a[0]), c.a, 1)));
}

// Reached only when embed is used as a function inside an expression. An action that consists of
// embed alone is a node of its own, which runEmbed handles.
BuiltinResult builtinEmbed(const BuiltinCall&) {
    return std::unexpected("embed stands alone in its action");
}

struct BuiltinEntry {
    std::string_view name;
    Builtin id;
    BuiltinFn fn;  // null for and/or (evaluated lazily) and t: the executor runs them
};

// The functions of the language, in the order of Builtin.
constexpr BuiltinEntry kBuiltinTable[] = {
    {"and", Builtin::And, nullptr},
    {"or", Builtin::Or, nullptr},
    {"not", Builtin::Not, builtinNot},
    {"len", Builtin::Len, builtinLen},
    {"index", Builtin::Index, builtinIndex},
    {"slice", Builtin::Slice, builtinSlice},
    {"eq", Builtin::Eq, builtinEq},
    {"ne", Builtin::Ne, builtinNe},
    {"lt", Builtin::Lt, builtinCompare<less>},
    {"le", Builtin::Le, builtinCompare<lessOrEqual>},
    {"gt", Builtin::Gt, builtinCompare<greater>},
    {"ge", Builtin::Ge, builtinCompare<greaterOrEqual>},
    {"print", Builtin::Print, builtinPrint},
    {"printf", Builtin::Printf, builtinPrintf},
    {"println", Builtin::Println, builtinPrintln},
    {"urlquery", Builtin::Urlquery, builtinUrlquery},
    {"html", Builtin::Html, builtinHtml},
    {"js", Builtin::Js, builtinJs},
    {"embed", Builtin::Embed, builtinEmbed},
    {"t", Builtin::T, nullptr},
};

// Checked at compile time because Exec::call uses the Builtin value as an index into the table,
// without looking at the name. An entry out of place would silently run another function; the size
// test also catches an entry missing at the end.
constexpr bool tableFollowsBuiltinOrder() {
    for (std::size_t i = 0; i < std::size(kBuiltinTable); ++i) {
        if (static_cast<std::size_t>(kBuiltinTable[i].id) != i) return false;
    }
    return std::size(kBuiltinTable) == static_cast<std::size_t>(Builtin::Custom);
}
static_assert(tableFollowsBuiltinOrder(), "kBuiltinTable lists every Builtin in its order");

// ---- the executor ------------------------------------------------------------

enum class Flow : std::uint8_t { Normal, Break, Continue, Error };

// The variables of one running template. `base` is an index and not a pointer because a nested
// call may grow slots_ and move its storage.
struct Frame {
    const Tree* tree;
    std::size_t base;  // where the template's variable slots begin
};

// The state of one render. Expressions give pointers to values owned by the view data, the
// program, the catalogues or temps_; null means failure, with the message already in error_.
// Statements append to out_ and return a Flow. The references must outlive the object.
class Exec {
  public:
    Exec(const Engine::Impl& impl, std::string& out, const Value& data, const Tree* view)
        : impl_(impl), out_(out), data_(data), view_(view) {}

    // Runs a template on its own stretch of slots_, used as a stack: a caller with 3 slots at base
    // 0 gives the callee base 3. The first slot holds the value the template was called with, and
    // the others start as null. The stretch is dropped on an error too, so the caller finds its
    // slots as they were.
    Flow runProgram(const Program& prog, const Value* dot) {
        std::size_t base = slots_.size();
        slots_.resize(base + static_cast<std::size_t>(prog.tree->slots), nullptr);
        slots_[base] = dot;
        Flow f = runList(prog.nodes, dot, Frame{prog.tree, base});
        slots_.resize(base);
        return f;
    }

    std::string takeError() { return std::move(error_); }

  private:
    const Value* fail(const Frame& f, int line, std::string msg) {
        // The first message wins, since it names the place where things went wrong; later calls
        // while the error travels outwards leave it alone. The null result lets an evaluator write
        // return fail(...).
        if (error_.empty()) error_ = f.tree->name + ":" + std::to_string(line) + ": " + msg;
        return nullptr;
    }

    // Values kept here live until the Exec is destroyed, not just until the action ends, because a
    // variable slot may still point at them. A long loop therefore adds to temps_ on each round.
    const Value* keep(Value v) {
        temps_.push_back(std::move(v));
        return &temps_.back();
    }

    // Anything but Normal ends the list at once and goes to the caller: Break and Continue travel
    // up through nested ifs to the nearest runRange, and Error goes on further.
    Flow runList(const std::vector<PNode>& nodes, const Value* dot, const Frame& f) {
        for (const PNode& n : nodes) {
            Flow fl = runNode(n, dot, f);
            if (fl != Flow::Normal) return fl;
            if (n.restAfter) {
                lastRest_ = out_.size();
            } else if (n.restAt != std::string::npos) {
                // The resting point lies inside the text just written, so it is counted from where
                // that text began: with 120 bytes of output after a text of 20 and restAt 5, it is
                // 105. This must follow runNode, for it relies on the text being the last thing in
                // the buffer.
                lastRest_ = out_.size() - n.text.size() + n.restAt;
            }
        }
        return Flow::Normal;
    }

    Flow runNode(const PNode& n, const Value* dot, const Frame& f) {
        switch (n.type) {
            case PNode::Type::Text:
                out_ += n.text;
                return Flow::Normal;
            case PNode::Type::Output: {
                const Value* v = evalPipe(*n.src->pipe, dot, f, true);
                if (!v) return Flow::Error;
                if (auto r = escapeValue(*v, n.esc, out_); !r) {
                    fail(f, n.src->line, r.error());
                    return Flow::Error;
                }
                return Flow::Normal;
            }
            // Evaluated for its effect on variables or for its errors; nothing is written.
            case PNode::Type::Exec:
                return evalPipe(*n.src->pipe, dot, f, true) ? Flow::Normal : Flow::Error;
            case PNode::Type::If:
            case PNode::Type::With: {
                const Value* v = evalPipe(*n.src->pipe, dot, f, true);
                if (!v) return Flow::Error;
                // With makes the tested value the new dot, while If keeps the old one. The other
                // branch keeps the old dot in both cases.
                if (v->truth()) return runList(n.then, n.type == PNode::Type::With ? v : dot, f);
                return runList(n.other, dot, f);
            }
            case PNode::Type::Range:
                return runRange(n, dot, f);
            case PNode::Type::Break:
                return Flow::Break;
            case PNode::Type::Continue:
                return Flow::Continue;
            case PNode::Type::Call: {
                if (!n.target) {
                    fail(f, n.src->line, n.error);
                    return Flow::Error;
                }
                // The message of a template that could not be prepared is passed on as it stands,
                // without the caller's name and line in front.
                if (!n.target->error.empty()) {
                    if (error_.empty()) error_ = n.target->error;
                    return Flow::Error;
                }
                // A call without a pipeline gives the callee nil as its dot, not the caller's dot.
                // An argument is evaluated in the caller's frame before the callee gets its slots.
                const Value* arg = &kNil;
                if (n.src->pipe) {
                    arg = evalPipe(*n.src->pipe, dot, f, true);
                    if (!arg) return Flow::Error;
                }
                // depth_ counts the calls now open, so 200 nested calls run and the next one
                // fails. It is checked before runProgram, as that is what uses the stack.
                if (depth_ >= kMaxCallDepth) {
                    fail(f, n.src->line,
                         "templates call each other more than " + std::to_string(kMaxCallDepth) +
                             " levels deep");
                    return Flow::Error;
                }
                ++depth_;
                Flow fl = runProgram(*n.target, arg);
                --depth_;
                // A Break or Continue does not cross a template call: it ends the callee, and a
                // loop in the caller goes on with its body.
                return fl == Flow::Error ? Flow::Error : Flow::Normal;
            }
            case PNode::Type::Embed:
                return runEmbed(n, f);
        }
        return Flow::Normal;
    }

    // Places the view in the layout. Misuse of embed is an error of the layout and stops the
    // render, but a view that fails does not: its message is written in its place and the layout
    // goes on.
    Flow runEmbed(const PNode& n, const Frame& f) {
        if (!view_) {
            fail(f, n.src->line, "embed: there is no view to embed");
            return Flow::Error;
        }
        if (inView_) {
            fail(f, n.src->line, "embed: only the layout can embed the view");
            return Flow::Error;
        }
        // The view is prepared for the context at this point of the layout, since the same view
        // needs other escaping in another context.
        const Program* vp = impl_.program(*view_, n.ctx);
        std::string err;
        if (!vp) {
            err = view_->name + ": the view cannot be placed in " + describe(n.ctx);
        } else if (!vp->error.empty()) {
            // The view must hand back the context it was given, as the layout after this point was
            // escaped for that one. This is known before the view runs, so nothing has to be taken
            // back.
            err = vp->error;
        } else if (vp->end != n.ctx) {
            err = view_->name + ": the view ends in " + describe(vp->end) + ", not in " +
                  describe(n.ctx) + " where it is embedded";
        } else {
            std::size_t start = out_.size();
            // Starts the resting point at the view's own beginning, so that a view failing before
            // it reaches element text is removed entirely and the cut never reaches into the
            // layout.
            lastRest_ = start;
            inView_ = true;
            int savedDepth = depth_;
            // The view gets the data of the whole render as its dot, whatever the layout's dot is
            // here.
            Flow fl = runProgram(*vp, &data_);
            depth_ = savedDepth;
            inView_ = false;
            if (fl == Flow::Error) {
                // Taking the message out of error_ turns the failure into text for the page. The
                // cut that follows must come before the message is written: if the view began at
                // 500, last rested at 740 and failed at 900, the message follows byte 740.
                err = takeError();
                // The layout goes on in the context it was written for: the
                // view's output is kept only as far as it was back in element
                // text (in that context), or not at all elsewhere.
                out_.resize(n.restAfter ? lastRest_ : start);
            }
        }
        // A text escaper never fails; where none can be written, nothing is.
        if (!err.empty() && n.error.empty()) (void)escapeValue(Value(std::move(err)), n.esc, out_);
        return Flow::Normal;
    }

    Flow runRange(const PNode& n, const Value* dot, const Frame& f) {
        const Pipeline& p = *n.src->pipe;
        // Asks evalPipe not to assign, because the declared variables take the elements in turn
        // and not the whole list or map.
        const Value* v = evalPipe(p, dot, f, false);
        if (!v) return Flow::Error;
        auto bind = [&](const Value* key, const Value* elem) {
            // One variable gets the element; with two, the first gets the index or key and the
            // second the element.
            if (p.decl.size() == 1) {
                slots_[f.base + static_cast<std::size_t>(p.decl[0])] = elem;
            } else if (p.decl.size() == 2) {
                slots_[f.base + static_cast<std::size_t>(p.decl[0])] = key;
                slots_[f.base + static_cast<std::size_t>(p.decl[1])] = elem;
            }
        };
        switch (v->kind()) {
            case Value::Kind::List: {
                const Value::List& items = v->asList();
                // Leaves the switch, not a loop, and so reaches the other branch at the end; nil
                // and an empty map take the same way. A loop that ran at least once returns before
                // that, even if Break ended its first round.
                if (items.empty()) break;
                Value index;
                for (std::size_t i = 0; i < items.size(); ++i) {
                    index = Value(static_cast<std::int64_t>(i));
                    bind(&index, &items[i]);
                    Flow fl = runList(n.then, &items[i], f);
                    // Continue needs no case: runList has already skipped the rest of the body,
                    // and the loop simply goes to the next element.
                    if (fl == Flow::Error) return fl;
                    if (fl == Flow::Break) break;
                }
                return Flow::Normal;
            }
            case Value::Kind::Map: {
                const Value::Map& entries = v->asMap();
                if (entries.empty()) break;
                Value key;
                for (const auto& [k, elem] : entries) {
                    key = Value(k);
                    bind(&key, &elem);
                    Flow fl = runList(n.then, &elem, f);
                    if (fl == Flow::Error) return fl;
                    if (fl == Flow::Break) break;
                }
                return Flow::Normal;
            }
            case Value::Kind::Nil:
                break;
            default:
                fail(f, p.line, "range can't iterate over " + aKind(*v));
                return Flow::Error;
        }
        return runList(n.other, dot, f);
    }

    // Runs the commands from left to right, giving each result to the next as its last argument:
    // "abc" | len | printf "%d" evaluates len "abc", then printf "%d" 3. There must be at least
    // one command, for a null result means failure to every caller.
    const Value* evalPipe(const Pipeline& p, const Value* dot, const Frame& f, bool assign) {
        const Value* v = nullptr;
        for (const Command& cmd : p.cmds) {
            v = evalCommand(cmd, dot, f, v, p.line);
            if (!v) return nullptr;
        }
        if (assign) {
            // Assignment waits until the whole pipeline has succeeded. The slot takes the pointer
            // and not a copy, so the value must live as long as the variable can be read.
            for (int slot : p.decl) slots_[f.base + static_cast<std::size_t>(slot)] = v;
        }
        return v;
    }

    const Value* evalCommand(const Command& cmd, const Value* dot, const Frame& f,
                             const Value* piped, int line) {
        const Arg& head = cmd.args.front();
        // Only a function takes the further arguments and the piped value; for any other head just
        // the head is evaluated.
        if (head.kind == Arg::Kind::Func) {
            const Value* r =
                call(head, cmd.args.data() + 1, cmd.args.size() - 1, piped, dot, f, line);
            if (!r || head.keys.empty()) return r;
            return applyKeys(r, head.keys, f, line);
        }
        return evalArg(head, dot, f, line);
    }

    const Value* applyKeys(const Value* v, const std::vector<std::string>& keys, const Frame& f,
                           int line) {
        for (const std::string& k : keys) {
            switch (v->kind()) {
                case Value::Kind::Map: {
                    const Value* e = v->find(k);
                    v = e ? e : &kNil;
                    break;
                }
                // A key of nil is nil again, so a chain such as .a.b.c gives nil when a is
                // missing. Taking a key of a number, text or list is an error.
                case Value::Kind::Nil:
                    break;
                default:
                    return fail(f, line, "can't take key " + k + " of " + aKind(*v));
            }
        }
        return v;
    }

    const Value* evalArg(const Arg& a, const Value* dot, const Frame& f, int line) {
        const Value* v = nullptr;
        switch (a.kind) {
            case Arg::Kind::Dot:
                v = dot;
                break;
            case Arg::Kind::Var:
                v = slots_[f.base + static_cast<std::size_t>(a.slot)];
                // A slot is null until something is assigned to it. It must become kNil here, as a
                // null pointer would be taken for a failed evaluation without a message.
                if (!v) v = &kNil;
                break;
            case Arg::Kind::Literal:
                return &a.literal;
            case Arg::Kind::Pipe:
                v = evalPipe(*a.pipe, dot, f, false);
                break;
            case Arg::Kind::Func:
                // A function that is itself an argument gets no arguments; one that needs some is
                // written as a pipeline in parentheses, which the case above evaluates.
                v = call(a, nullptr, 0, nullptr, dot, f, line);
                break;
        }
        if (!v || a.keys.empty()) return v;
        return applyKeys(v, a.keys, f, line);
    }

    // and/or evaluate their arguments only as far as needed and return the
    // deciding one.
    const Value* andOr(const Arg& fn, const Arg* args, std::size_t n, const Value* piped,
                       const Value* dot, const Frame& f, int line) {
        // The piped value counts as the last argument. It is already evaluated, so only the
        // written arguments can be skipped.
        std::size_t total = n + (piped ? 1 : 0);
        if (total == 0) {
            return fail(f, line,
                        "wrong number of arguments for " + fn.name + ": want at least 1, got 0");
        }
        bool isAnd = fn.func == Builtin::And;
        const Value* v = nullptr;
        for (std::size_t i = 0; i < total; ++i) {
            v = i < n ? evalArg(args[i], dot, f, line) : piped;
            if (!v) return nullptr;
            // One test serves both: and stops at the first false value, or at the first true one.
            // In and true false x, true is passed over, false is returned and x is never
            // evaluated. If nothing stops the loop, the last value is the result.
            if (v->truth() != isAnd) return v;
        }
        return v;
    }

    const Value* callCustom(const CustomFunction& cf, const ArgList& a, const Frame& f, int line) {
        // Functions take a few arguments: those are copied without an allocation.
        constexpr std::size_t kInlineArgs = 4;
        std::array<Value, kInlineArgs> few;
        std::vector<Value> many;
        std::span<const Value> callArgs;
        if (a.size() <= kInlineArgs) {
            for (std::size_t i = 0; i < a.size(); ++i) few[i] = a[i];
            // The span covers only the arguments given, so the function does not see the unused
            // places of the array. It refers to locals of this call and is valid only until the
            // function returns.
            callArgs = std::span<const Value>(few.data(), a.size());
        } else {
            for (std::size_t i = 0; i < a.size(); ++i) many.push_back(a[i]);
            callArgs = many;
        }
        auto r = cf.fn(callArgs);
        if (!r) return fail(f, line, "error calling " + cf.name + ": " + r.error());
        return keep(std::move(*r));
    }

    // {{t "text" args…}}: the text in the render's language (the text itself
    // when no catalogue has it), then, with arguments, formatted as by printf.
    // Always a plain string, escaped where it lands like any value.
    const Value* translate(const ArgList& a, const Frame& f, int line) {
        if (a.size() < 1)
            return fail(f, line, "wrong number of arguments for t: want at least 1, got 0");
        // Stricter than the isText test of printf: Markup is refused, because the text serves as
        // the key of the catalogue.
        if (a[0].kind() != Value::Kind::String) {
            return fail(f, line, "t needs a string to translate, not " + aKind(a[0]));
        }
        // A separate flag is needed because null is a valid answer, meaning no catalogue for this
        // language. Testing the pointer alone would repeat the search at each {{t}}.
        if (!catalogueFound_) {
            catalogue_ = catalogueFor(impl_.catalogues, data_);
            catalogueFound_ = true;
        }
        const Value* text = &a[0];
        if (catalogue_) {
            if (auto it = catalogue_->entries.find(a[0].asString());
                it != catalogue_->entries.end()) {
                text = &it->second;
            }
        }
        // Without arguments the text is not run through sprintf, so a "%" in it stays as it is.
        if (a.size() == 1) return text;
        return keep(Value(sprintf(text->asString(), a, 1)));
    }

    const Value* call(const Arg& fn, const Arg* args, std::size_t n, const Value* piped,
                      const Value* dot, const Frame& f, int line) {
        // Must come before the arguments are evaluated, or and/or would run the ones they are
        // meant to skip. The test of `custom` comes first because `func` only matters for
        // functions of the language.
        if (fn.custom < 0 && (fn.func == Builtin::And || fn.func == Builtin::Or)) {
            return andOr(fn, args, n, piped, dot, f, line);
        }
        ArgList a;
        for (std::size_t i = 0; i < n; ++i) {
            const Value* v = evalArg(args[i], dot, f, line);
            if (!v) return nullptr;
            a.push(v);
        }
        // Pushed last, so in x | printf "%s" the format stays argument 0.
        if (piped) a.push(piped);
        if (fn.custom >= 0) {
            return callCustom(impl_.functions[static_cast<std::size_t>(fn.custom)], a, f, line);
        }
        if (fn.func == Builtin::T) return translate(a, f, line);
        auto index = static_cast<std::size_t>(fn.func);
        // Builtin::Custom equals the size of the table and so ends here. The null entries are
        // never called: and, or and t have been dealt with above.
        if (index >= std::size(kBuiltinTable)) return fail(f, line, "unknown function " + fn.name);
        auto r = kBuiltinTable[index].fn(BuiltinCall{a, fn.name, temps_});
        if (!r) return fail(f, line, r.error());
        return *r;
    }

    const Engine::Impl& impl_;
    std::string& out_;
    const Value& data_;
    const Tree* view_;
    std::deque<Value> temps_;
    // The variables of all the templates now running, innermost last; each Frame says where its
    // own part begins.
    std::vector<const Value*> slots_;
    std::string error_;
    int depth_ = 0;
    // True while the view runs, including the templates it calls, so that none of them can embed
    // the view again.
    bool inView_ = false;
    // Where the page was last back in plain element text.
    std::size_t lastRest_ = 0;
    // The catalogue of the render's language, looked up at the first {{t}}.
    const Catalogue* catalogue_ = nullptr;
    bool catalogueFound_ = false;
};

}  // namespace

// Matches the exact name, case included. No result means that the name is not part of the
// language.
std::optional<Builtin> findBuiltin(std::string_view name) {
    for (const BuiltinEntry& e : kBuiltinTable) {
        if (e.name == name) return e.id;
    }
    return std::nullopt;
}

// Renders into `out`, appending to what is there. On an error the text written up to then stays in
// `out`, so the caller has to decide what becomes of it. A failure inside an embedded view is not
// reported here, as it has become part of the page. `view` may be null if nothing embeds it.
std::expected<void, std::string> run(const Engine::Impl& impl, const Program& prog,
                                     const Value& data, const Tree* view, std::string& out) {
    if (!prog.error.empty()) return std::unexpected(prog.error);
    Exec ex(impl, out, data, view);
    if (ex.runProgram(prog, &data) == Flow::Error) return std::unexpected(ex.takeError());
    return {};
}

}  // namespace views::detail
