// Preparing a template for the HTML context it starts in: every text piece
// is followed through the context machine, every action gets the escaper of
// the place it stands in, and branches must agree on where they end.

#include "lib/views/internal.h"

namespace views::detail {

namespace {

enum class Placement { Output, Elide, Error };

// A srcdoc attribute holds a document: a value there is written as text of
// that document, which the inner document must be reading as text.
Placement srcdocEscaper(Context& c, Escaper& e, std::string& err) {
    Context inner;
    std::string page;
    if (auto r = feedText(inner, c.srcdoc, page); !r || inner.state != State::Text) {
        err =
            "an action in a srcdoc attribute may stand only in the text of its document, not "
            "in " +
            describe(inner);
        return Placement::Error;
    }
    e.kind = EscKind::Srcdoc;
    c.srcdoc += 'x';  // the value's text
    return Placement::Output;
}

// The escaper for a value in a URL attribute or a CSS url(…): the part of the
// URL it stands in decides.
Placement urlEscaper(Context& c, std::optional<Builtin> last, Escaper& e, std::string& err) {
    bool css = c.state != State::URL;
    if (!css && c.scriptUrl) {
        err =
            "an action cannot stand in a javascript: or vbscript: URL that the template "
            "writes, nor in a data: URL of a frame or an object: the browser decodes the "
            "address and may run it as script (hand the value to a script through a data- "
            "attribute)";
        return Placement::Error;
    }
    if (c.urlList) {
        // Every item may be a URL: one whose part is not known is filtered
        // as a start.
        e.kind = c.url == UrlPart::PreQuery || c.url == UrlPart::QueryOrFrag
                     ? EscKind::URLListPart
                     : EscKind::URLListStart;
        if (c.url == UrlPart::None) c.urlValue = true;
        return Placement::Output;
    }
    switch (c.url) {
        case UrlPart::None:
            e.kind = css ? EscKind::CSSURLStart : EscKind::URLStart;
            // Browsers join what the values write: the next one may
            // still start the URL.
            if (css) {
                c.url = UrlPart::PreQuery;
            } else {
                c.urlValue = true;
            }
            break;
        case UrlPart::PreQuery:
            e.kind = css ? EscKind::CSSURLPath : EscKind::URLPath;
            break;
        case UrlPart::QueryOrFrag:
            e.kind = css ? EscKind::CSSURLQuery : EscKind::URLQuery;
            break;
        case UrlPart::Unknown:
            err = "an action stands in a part of a URL that depends on an earlier branch";
            return Placement::Error;
    }
    e.skipInner = !css && last == Builtin::Urlquery;
    return Placement::Output;
}

// The escaper for an action inside an attribute value, a script or a style.
Placement valueEscaper(Context& c, const Pipeline& p, Escaper& e, std::string& err) {
    if (c.escapeNext) {
        err = "an action cannot stand right after a \"\\\" that escapes what follows";
        return Placement::Error;
    }
    e.delim = c.delim;
    e.nonEmpty = c.delim == Delim::Space && c.unquotedStart;
    e.afterEndTagStart = c.delim == Delim::None && !c.endTagStart.empty();
    if (c.delim == Delim::None && c.element == Element::Script) {
        e.afterEndTagStart = scriptDataPartial(c);
        e.dashes = scriptDataEscaped(c);
    }
    auto last = p.lastFunc();
    if (isJsState(c.state) && (c.jsLost || !c.jsAlts.empty())) {
        err = c.jsLost
                  ? "an action cannot stand in this script: it nests too deep or can be read "
                    "in too many ways to follow"
                  : "an action cannot stand here: the script before it can be read in "
                    "more than one way (a \"/\" after \"}\", \")\", \"await\", \"yield\", \"of\" "
                    "or a character reference of a name it does not know may divide or "
                    "begin a "
                    "regular expression; \"<!--\" and \"-->\" begin comments only in "
                    "classic scripts)";
        return Placement::Error;
    }
    c.scriptStart = ScriptStart::No;
    switch (c.state) {
        case State::Attr:
            if (c.attr == AttrKind::Srcdoc) return srcdocEscaper(c, e, err);
            e.kind = EscKind::Attr;
            break;
        case State::URL:
        case State::CSSURL:
        case State::CSSDqURL:
        case State::CSSSqURL:
            return urlEscaper(c, last, e, err);
        case State::Srcset:
            e.kind = EscKind::Srcset;
            break;
        case State::JS:
            e.kind = EscKind::JSValue;
            // The value is a literal: an operand, never at a line's start,
            // a property or a statement word.
            c.js = JsCtx::DivOp;
            c.lineStart = false;
            c.afterDot = false;
            c.afterParenWord = false;
            break;
        case State::JSDqStr:
        case State::JSSqStr:
            e.kind = EscKind::JSStr;
            e.skipInner = last == Builtin::Js;
            break;
        case State::JSTmplLit:
            e.kind = EscKind::JSTmpl;
            e.skipInner = last == Builtin::Js;
            break;
        case State::JSRegexp:
            e.kind = EscKind::JSRegexp;
            break;
        case State::CSS:
            e.kind = EscKind::CSSValue;
            break;
        case State::CSSDqStr:
        case State::CSSSqStr:
            e.kind = EscKind::CSSStr;
            break;
        default:
            err = "an action cannot stand in " + describe(c);
            return Placement::Error;
    }
    return Placement::Output;
}

// The escaper for an action where a tag's next attribute name begins.
Placement attrNameStartEscaper(Context& c, Escaper& e, std::string& err) {
    if (c.nameEnd == NameEnd::Open) {
        err = "an action stands where not every branch has ended its attribute name";
        return Placement::Error;
    }
    c.nameEnd = NameEnd::None;
    e.kind = EscKind::AttrName;
    e.tag = c.tag;
    c.state = State::AttrName;
    c.name.clear();
    c.dynamicName = true;
    c.attr = AttrKind::None;
    return Placement::Output;
}

// Why no action may stand in `c` whatever its value, where the page is read
// by rules this machine does not follow; nothing where it may.
std::string refusedHere(const Context& c) {
    if (inForeignScript(c)) {
        return "an action cannot stand inside the <script> or <style> of SVG or MathML "
               "content: their text is read as markup, with character references";
    }
    if (c.state == State::TagName && !c.foreign.empty()) {
        return "a tag name inside <svg> or <math> cannot be written at run time";
    }
    if (c.state == State::TagName && c.endTag && c.element != Element::None) {
        std::string name(elementName(c.element));
        return "the name of the end tag of <" + name + "> cannot be written at run time: the <" +
               name + "> would not end";
    }
    if (c.delim == Delim::None && c.element == Element::Script && isJsState(c.state)) {
        if (std::string why = scriptDataRefusal(c); !why.empty()) return why;
    }
    if (!c.shadowTail.empty()) {
        std::string name(elementName(c.shadow));
        return "an action cannot stand right after \"" + c.shadowTail + "\": it could finish </" +
               name + ">, which ends <" + name + "> for a browser that reads it as raw text";
    }
    return {};
}

bool isComment(State s) {
    return s == State::HTMLCmt || s == State::JSLineCmt || s == State::JSBlockCmt ||
           s == State::CSSBlockCmt;
}

// The escaper for an action standing in `c`; moves `c` past the action.
Placement escaperFor(Context& c, const Pipeline& p, Escaper& e, std::string& err) {
    e = Escaper{};
    e.breakRef = c.refOpen;
    if (!isComment(c.state)) {
        err = refusedHere(c);
        if (!err.empty()) return Placement::Error;
    }
    switch (c.state) {
        case State::Text:
            e.kind = EscKind::Text;
            return Placement::Output;
        case State::RCDATA:
            e.kind = EscKind::RCDATA;
            e.afterEndTagStart = !c.endTagStart.empty();
            return Placement::Output;
        case State::TagOpen:
            err = "an action cannot stand between \"<\" and the tag name";
            return Placement::Error;
        case State::TagName:
            e.kind = EscKind::TagName;
            e.prefix = c.name;
            c.dynamicName = true;
            return Placement::Output;
        case State::Tag:
        case State::AfterName:
            return attrNameStartEscaper(c, e, err);
        case State::AttrName:
            if (c.dynamicName) {
                err = "an attribute name may hold only one action";
                return Placement::Error;
            }
            e.kind = EscKind::AttrName;
            e.prefix = c.name;
            e.tag = c.tag;
            c.dynamicName = true;
            return Placement::Output;
        case State::BeforeValue:
            startAttrValue(c, Delim::Space);
            c.unquotedStart = true;
            return escaperFor(c, p, e, err);
        case State::MarkupDecl:
            err = "an action cannot stand inside a markup declaration";
            return Placement::Error;
        case State::CDATA:
            err = "an action cannot stand inside a CDATA section";
            return Placement::Error;
        case State::JSRegexpFlags:
            err = "an action cannot stand in the flags of a regular expression";
            return Placement::Error;
        case State::HTMLCmt:
        case State::JSLineCmt:
        case State::JSBlockCmt:
        case State::CSSBlockCmt:
            return Placement::Elide;
        case State::Attr:
        case State::URL:
        case State::Srcset:
        case State::JS:
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSTmplLit:
        case State::JSRegexp:
        case State::CSS:
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            return valueEscaper(c, p, e, err);
    }
    return Placement::Error;
}

class Preparer {
  public:
    Preparer(Engine::Impl& impl, Program& prog) : impl_(impl), prog_(prog) {}

    bool failed() const { return failed_; }
    int errorLine() const { return errorLine_; }
    const std::string& errorMessage() const { return error_; }

    Context list(const NodeList& nodes, Context c, std::vector<PNode>& out) {
        for (const Node& n : nodes) {
            if (failed_) break;
            c = node(n, std::move(c), out);
            if (!out.empty()) out.back().restAfter = c == Context{};
        }
        return c;
    }

  private:
    void fail(int line, std::string msg) {
        if (failed_) return;
        failed_ = true;
        errorLine_ = line;
        error_ = std::move(msg);
    }

    static PNode make(PNode::Type t, const Node& n) {
        PNode p;
        p.type = t;
        p.src = &n;
        return p;
    }

    void mismatch(int line, std::string_view what, const Context& a, const Context& b) {
        fail(line, std::string(what) + " end in different contexts: " + describe(a) + " and " +
                       describe(b));
    }

    // The page gets the texts on both sides of actions that write nothing
    // (declarations, actions inside comments) joined: they are read as one,
    // from where the first began.
    struct Joined {
        Context start;
        std::string raw;  // the template's text so far
        std::string out;  // what the page got of it
    };

    // A body of a branch or loop: its text is read apart from the text around.
    Context branch(const NodeList& nodes, Context c, std::vector<PNode>& out) {
        joined_.reset();
        Context end = list(nodes, std::move(c), out);
        joined_.reset();
        return end;
    }

    Context node(const Node& n, Context c, std::vector<PNode>& out) {
        std::optional<Joined> joined = std::move(joined_);
        joined_.reset();
        switch (n.type) {
            case Node::Type::Text:
                return textNode(n, std::move(c), std::move(joined), out);
            case Node::Type::Action:
                return actionNode(n, std::move(c), std::move(joined), out);
            case Node::Type::If:
            case Node::Type::With:
                return branchNode(n, std::move(c), out);
            case Node::Type::Range:
                return rangeNode(n, std::move(c), out);
            case Node::Type::Break:
            case Node::Type::Continue:
                return loopExitNode(n, std::move(c), out);
            case Node::Type::Template:
                return callNode(n, std::move(c), out);
            case Node::Type::Embed:
                return embedNode(n, std::move(c), out);
        }
        return c;
    }

    // Text, read on from where the text before it began when only actions
    // that write nothing stand between them.
    Context textNode(const Node& n, Context c, std::optional<Joined> joined,
                     std::vector<PNode>& out) {
        Joined j = joined ? std::move(*joined) : Joined{c, {}, {}};
        j.raw += n.text;
        std::string all;
        std::size_t rest = std::string::npos;
        c = j.start;
        if (auto r = feedText(c, j.raw, all, &rest); !r) {
            fail(n.line, r.error());
            return c;
        }
        if (!all.starts_with(j.out)) {
            fail(n.line,
                 "the text on both sides of an action that writes nothing reads as "
                 "other HTML when joined");
            return c;
        }
        std::string text = all.substr(j.out.size());
        std::size_t outBefore = j.out.size();
        j.out = std::move(all);
        joined_ = std::move(j);
        if (text.empty()) return c;
        if (out.empty() || out.back().type != PNode::Type::Text) {
            out.push_back(make(PNode::Type::Text, n));
        }
        PNode& p = out.back();
        if (rest != std::string::npos && rest > outBefore) {
            p.restAt = p.text.size() + (rest - outBefore);
        }
        p.text += text;
        return c;
    }

    // An action that writes its value, or a declaration that writes nothing.
    Context actionNode(const Node& n, Context c, std::optional<Joined> joined,
                       std::vector<PNode>& out) {
        if (!n.pipe->decl.empty()) {
            out.push_back(make(PNode::Type::Exec, n));
            joined_ = std::move(joined);
            return c;
        }
        PNode p = make(PNode::Type::Output, n);
        std::string err;
        switch (escaperFor(c, *n.pipe, p.esc, err)) {
            case Placement::Output:
                out.push_back(std::move(p));
                break;
            case Placement::Elide:
                joined_ = std::move(joined);
                break;
            case Placement::Error:
                fail(n.line, err);
                break;
        }
        return c;
    }

    // {{if}} and {{with}}: both branches must end in one context.
    Context branchNode(const Node& n, Context c, std::vector<PNode>& out) {
        bool isIf = n.type == Node::Type::If;
        PNode p = make(isIf ? PNode::Type::If : PNode::Type::With, n);
        Context a = branch(n.list, c, p.then);
        Context b = n.elseList.empty() ? c : branch(n.elseList, c, p.other);
        if (failed_) return c;
        auto j = joinContexts(a, b);
        if (!j) {
            mismatch(n.line, isIf ? "the branches of {{if}}" : "the branches of {{with}}", a, b);
            return c;
        }
        out.push_back(std::move(p));
        return *j;
    }

    // {{range}}: the body ends where it starts, and agrees with its {{else}}.
    Context rangeNode(const Node& n, Context c, std::vector<PNode>& out) {
        PNode p = make(PNode::Type::Range, n);
        Context start = c;
        // A body that changes only the part of a URL or the meaning of
        // "/" is prepared again for the joined context.
        for (int pass = 0; pass < 3; ++pass) {
            p.then.clear();
            rangeStarts_.push_back(start);
            Context end = branch(n.list, start, p.then);
            rangeStarts_.pop_back();
            if (failed_) return c;
            auto j = joinContexts(start, end);
            if (!j) {
                fail(n.line, "the body of {{range}} ends in " + describe(end) + ", not in " +
                                 describe(start) + " where it starts");
                return c;
            }
            if (*j == start) break;
            start = *j;
        }
        Context other = n.elseList.empty() ? c : branch(n.elseList, c, p.other);
        if (failed_) return c;
        auto j = joinContexts(start, other);
        if (!j) {
            mismatch(n.line, "{{range}} and its {{else}}", start, other);
            return c;
        }
        out.push_back(std::move(p));
        return *j;
    }

    // {{break}} and {{continue}}: they go on where their {{range}} starts.
    Context loopExitNode(const Node& n, Context c, std::vector<PNode>& out) {
        bool isBreak = n.type == Node::Type::Break;
        const Context& start = rangeStarts_.back();
        auto j = joinContexts(c, start);
        if (!j || *j != start) {
            fail(n.line, std::string(isBreak ? "{{break}}" : "{{continue}}") + " stands in " +
                             describe(c) + ", not in " + describe(start) +
                             " where its {{range}} starts");
            return c;
        }
        out.push_back(make(isBreak ? PNode::Type::Break : PNode::Type::Continue, n));
        return c;
    }

    // {{template}}: the called template prepared for the caller's context.
    Context callNode(const Node& n, Context c, std::vector<PNode>& out) {
        PNode p = make(PNode::Type::Call, n);
        const Tree* t = impl_.tree(n.text);
        if (!t) {
            p.error = "no such template \"" + n.text + "\"";
            prog_.notes.emplace_back(n.line, p.error);
            out.push_back(std::move(p));
            return c;
        }
        // The set is not shared while it is prepared.
        Program& target = prepare(impl_, const_cast<Tree&>(*t), c);
        p.target = &target;
        out.push_back(std::move(p));
        if (target.inProgress) {
            target.recursed = true;
            return c;
        }
        return target.error.empty() ? target.end : c;
    }

    // {{embed}}: the view is prepared for the context where it lands, and
    // the text of its error escaped as a value there.
    Context embedNode(const Node& n, Context c, std::vector<PNode>& out) {
        PNode p = make(PNode::Type::Embed, n);
        p.ctx = c;
        Context at = c;
        Pipeline none;
        if (escaperFor(at, none, p.esc, p.error) != Placement::Output && p.error.empty()) {
            p.error = "nothing is written in " + describe(c);
        }
        bool known = false;
        for (const Context& e : impl_.embedContexts) known = known || e == c;
        if (!known) impl_.embedContexts.push_back(c);
        out.push_back(std::move(p));
        return c;
    }

    Engine::Impl& impl_;
    Program& prog_;
    std::vector<Context> rangeStarts_;
    std::optional<Joined> joined_;
    bool failed_ = false;
    int errorLine_ = 0;
    std::string error_;
};

}  // namespace

// Calls prepared inside calls. A template that calls itself from ever new
// contexts (inside a tag that grows each time) would otherwise nest without end,
// and one that does so twice per level would take exponential time.
constexpr int kMaxPrepareDepth = 200;
constexpr int kMaxPreparedPerUse = 1000;

Program& prepare(Engine::Impl& impl, Tree& tree, const Context& c) {
    for (auto& p : tree.programs) {
        if (p->start == c) return *p;
    }
    tree.programs.push_back(std::make_unique<Program>());
    Program& prog = *tree.programs.back();
    prog.tree = &tree;
    prog.start = c;
    static thread_local int depth = 0;
    static thread_local int prepared = 0;  // programs made since the outermost call began
    if (depth == 0) prepared = 0;
    if (depth >= kMaxPrepareDepth || ++prepared > kMaxPreparedPerUse) {
        prog.errorLine = tree.root.empty() ? 1 : tree.root.front().line;
        prog.errorMessage = depth >= kMaxPrepareDepth
                                ? "template calls nest more than " +
                                      std::to_string(kMaxPrepareDepth) +
                                      " deep, each in a new context"
                                : "template calls need more than " +
                                      std::to_string(kMaxPreparedPerUse) + " contexts";
        prog.error = tree.name + ":" + std::to_string(prog.errorLine) + ": " + prog.errorMessage;
        return prog;
    }
    prog.inProgress = true;
    Preparer prep(impl, prog);
    ++depth;
    Context end = prep.list(tree.root, c, prog.nodes);
    --depth;
    prog.inProgress = false;
    int line = prep.errorLine();
    std::string message = prep.errorMessage();
    if (!prep.failed() && prog.recursed && end != c) {
        line = tree.root.empty() ? 1 : tree.root.front().line;
        message = "the template calls itself but ends in " + describe(end) + ", not in " +
                  describe(c) + " where it starts";
    }
    if (!message.empty()) {
        prog.errorLine = line;
        prog.errorMessage = message;
        prog.error = tree.name + ":" + std::to_string(line) + ": " + message;
        prog.nodes.clear();
        return prog;
    }
    prog.end = end;
    return prog;
}

}  // namespace views::detail
