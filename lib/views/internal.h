#pragma once
// The engine's inner parts, shared by its source files: the parse tree, the
// HTML context machine, the prepared programs and the engine's state. Nothing
// here is part of the public interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/views/engine.h"

namespace views::detail {

// ---- parse tree ------------------------------------------------------------

// Functions known to the language itself. Custom functions follow them.
enum class Builtin : std::uint8_t {
    And,
    Or,
    Not,
    Len,
    Index,
    Slice,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Print,
    Printf,
    Println,
    Urlquery,
    Html,
    Js,
    Embed,
    T,
    Custom,
};

// The built-in function of that name, if any.
std::optional<Builtin> findBuiltin(std::string_view name);

struct Pipeline;

// One operand of a command.
struct Arg {
    enum class Kind : std::uint8_t { Dot, Var, Literal, Func, Pipe };
    Kind kind = Kind::Dot;
    int slot = -1;                   // Var: the variable's slot ($ is 0)
    Value literal;                   // Literal
    Builtin func = Builtin::Custom;  // Func
    int custom = -1;                 // Func: index among the custom functions
    std::unique_ptr<Pipeline> pipe;  // Pipe
    std::vector<std::string> keys;   // map keys applied after the operand
    std::string name;                // variable or function name, for messages
};

// A function name with its arguments, or a single operand.
struct Command {
    std::vector<Arg> args;
};

struct Pipeline {
    std::vector<int> decl;  // declared or assigned variable slots
    bool isAssign = false;  // "=" rather than ":="
    std::vector<Command> cmds;
    int line = 0;
    // The builtin that the last command calls (for urlquery/html/js at the end).
    std::optional<Builtin> lastFunc() const;
};

struct Node;
using NodeList = std::vector<Node>;

struct Node {
    enum class Type : std::uint8_t {
        Text,
        Action,  // output, or a declaration/assignment (pipe->decl non-empty)
        If,
        With,
        Range,
        Template,
        Embed,
        Break,
        Continue,
    };
    Type type = Type::Text;
    int line = 0;
    std::string text;                // Text: the text; Template: the name called
    std::unique_ptr<Pipeline> pipe;  // may be null for Template
    NodeList list;
    NodeList elseList;
};

// One named template: a file's body or a {{define}}/{{block}}.
struct Program;
struct Tree {
    std::string name;
    std::string file;  // the file it came from, relative to the theme folder
    NodeList root;
    int slots = 1;  // variable slots needed; slot 0 is $
    bool isBlock = false;
    // Prepared forms, one per context the template is used in.
    std::vector<std::unique_ptr<Program>> programs;
};

struct ParseError {
    int line = 0;
    std::string message;
};

// Parses one file's text. The first tree is the file's own template (named
// `name`), the others the templates it defines, in order.
std::expected<std::vector<std::shared_ptr<Tree>>, ParseError> parseTemplate(
    std::string_view name, std::string_view file, std::string_view text,
    const std::map<std::string, int, std::less<>>& customFunctions);

// ---- HTML contexts ---------------------------------------------------------

enum class State : std::uint8_t {
    Text,
    RCDATA,       // inside <title> or <textarea>
    TagOpen,      // just after "<" (or "</"), before the tag name
    TagName,      // inside the tag name
    Tag,          // inside a tag, between attributes
    AttrName,     // inside an attribute name
    AfterName,    // after an attribute name, before "="
    BeforeValue,  // after "=", before the value
    Attr,         // inside a plain attribute value
    URL,          // inside a URL attribute value
    Srcset,       // inside a srcset value
    JS,           // JavaScript, outside strings and comments
    JSDqStr,
    JSSqStr,
    JSTmplLit,
    JSRegexp,
    JSRegexpFlags,
    JSLineCmt,
    JSBlockCmt,
    CSS,
    CSSDqStr,
    CSSSqStr,
    CSSDqURL,
    CSSSqURL,
    CSSURL,
    CSSBlockCmt,
    HTMLCmt,
    MarkupDecl,  // <!doctype …>, <?…>, bogus comments
    CDATA,       // <![CDATA[…]]> in SVG or MathML content
};

inline bool isJsState(State s) {
    return s >= State::JS && s <= State::JSBlockCmt;
}
inline bool isCssState(State s) {
    return s >= State::CSS && s <= State::CSSBlockCmt;
}

// The tokenizer's states in the text of <script>: data, "<!--" (escaped)
// and "<!--" … "<script" (double escaped), and those in between that a
// sequence ("</script", "<!--", "-->", "<script") has begun.
enum class ScriptData : std::uint8_t {
    Data,
    LessThan,
    EndTagOpen,
    EndTagName,
    EscapeStart,
    EscapeStartDash,
    Escaped,
    EscapedDash,
    EscapedDashDash,
    EscapedLessThan,
    EscapedEndTagOpen,
    EscapedEndTagName,
    DoubleEscapeStart,
    DoubleEscaped,
    DoubleEscapedDash,
    DoubleEscapedDashDash,
    DoubleEscapedLessThan,
    DoubleEscapeEnd,
};

// Whether nothing of a script was read yet: Maybe where branches disagree.
enum class ScriptStart : std::uint8_t { No, Yes, Maybe };

enum class Delim : std::uint8_t { None, Double, Single, Space };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
// Animation: the values of an SVG animation element, which may
// animate a URL attribute: lists of values separated by ";", each a URL.
enum class AttrKind : std::uint8_t { None, Script, Style, URL, Srcset, Srcdoc, Animation };
// Inside a tag after branches that disagree on whether an attribute name was
// left open: Open when one may still be reading a name (no byte that would go
// on with it may follow), Ended when one may be after a name (no "=" may
// follow). Elsewhere None.
enum class NameEnd : std::uint8_t { None, Ended, Open };
// An unfinished character reference at the end of the page: "&", "&am",
// "&#", "&#12", "&#x", "&#x3f"; Unknown where branches end in different ones.
enum class RefOpen : std::uint8_t { None, Amp, Named, Hash, Decimal, HexStart, Hex, Unknown };
// The elements whose content is not markup: raw text (script, style, xmp,
// iframe, noembed, noframes, plaintext) and escapable raw text (title,
// textarea); and noscript, which a browser that runs scripts reads as raw text.
enum class Element : std::uint8_t {
    None,
    Script,
    Style,
    Title,
    Textarea,
    Xmp,
    Iframe,
    Noembed,
    Noframes,
    Plaintext,
    Noscript,
};

// An element of SVG or MathML content that is open, from the <svg> or <math>
// that began it.
struct ForeignElement {
    std::string name;  // lower case
    bool mathml = false;
    bool operator==(const ForeignElement&) const = default;
};

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url = UrlPart::None;
    JsCtx js = JsCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;
    bool endTag = false;       // the tag being read is an end tag
    bool dynamicName = false;  // an action stands in the tag or attribute name
    bool inCharClass = false;  // inside [...] of a regular expression
    bool inTmplExpr = false;   // inside ${...} of a template literal
    bool escapeNext = false;   // a "\\" of a script or style escapes the next byte
    // JavaScript: the open parentheses ('k' after if, while, for, with: a
    // statement follows; 'e' otherwise); the last token was "."; it was a
    // word whose parenthesis a statement follows; nothing but white space and
    // comments stand between the last line break and here; nothing of the
    // script was read yet (a hashbang may follow); a template literal's text
    // ends in "$"; a syntax error rules this reading out; the reader gave up
    // on the script.
    std::string parens;
    bool afterDot = false;
    bool afterParenWord = false;
    bool lineStart = false;
    ScriptStart scriptStart = ScriptStart::No;
    bool tmplDollar = false;
    bool jsInvalid = false;
    bool jsLost = false;
    // The other readings of the script that the machine cannot rule out.
    std::vector<Context> jsAlts;
    // In <script>: where the tokenizer stands in its text, and the tag name
    // it has read in a sequence.
    ScriptData scriptData = ScriptData::Data;
    std::string scriptBuf;
    std::uint8_t braces = 0;  // open braces inside ${...}
    // At the start of a URL (url None): an action may have written there, so
    // the template's text may not go on to finish a scheme.
    bool urlValue = false;
    // In an unquoted attribute value that only actions have written so far:
    // were they all to write nothing, the browser would take what follows
    // the value for the value, so the next action may not write nothing.
    bool unquotedStart = false;
    // A "<" was written just before an HTML comment that the page does not
    // get: after the comment the tag is read on.
    bool ltBeforeComment = false;
    NameEnd nameEnd = NameEnd::None;
    // The page so far ends in a character reference that is not finished
    // ("&", "&#", "&#x3", "&am") where references are decoded: what follows
    // could go on with it.
    RefOpen refOpen = RefOpen::None;
    // In a URL attribute whose value is a list of URLs separated by ";".
    bool urlList = false;
    // At the start of a URL: the scheme's characters that the template wrote
    // so far, in lower case ("?" where branches wrote different ones). Past
    // the scheme: the template wrote a script scheme (javascript:, vbscript:),
    // or one that branches leave unknown, whose text the browser decodes and
    // runs.
    std::string scheme;
    bool scriptUrl = false;
    std::string name;  // the tag or attribute name read so far (lower case)
    std::string tag;   // inside a tag: its name (lower case; empty when an action writes it)
    bool selfClosing = false;  // inside a tag: the last byte was the "/" of "/>"
    // What lasts across tags: the SVG and MathML elements that are open
    // (outermost first), and an element whose content this machine reads as
    // markup while a browser may read it as raw text up to "</name": that end
    // tag may stand only where the markup is back in element text, and
    // shadowTail is the end of the page that could begin it.
    std::vector<ForeignElement> foreign;
    Element shadow = Element::None;
    std::string shadowTail;
    // In <title>, <textarea>, <script> and <style>: the end of the text that
    // could begin the element's end tag ("<", "</", "</ti"); a value written
    // here must not go on with it.
    std::string endTagStart;
    // In a srcdoc attribute: its text so far as the inner document reads it.
    std::string srcdoc;
    bool operator==(const Context&) const = default;
};

// Moves `c` across static template text, appending to `out` what the page
// gets (HTML comments are dropped). Returns an error for text that cannot be
// followed (a template literal nested in ${...}, a name after an action).
// `lastRest`, when given, gets the length that `out` had at the last point
// where the page was back in plain element text (Context{}), or npos.
std::expected<void, std::string> feedText(Context& c, std::string_view text, std::string& out,
                                          std::size_t* lastRest = nullptr);

// Starts an attribute value quoted by `d` (the kind taken from c.attr).
void startAttrValue(Context& c, Delim d);

// The context that branches ending in `a` and `b` continue in, if any.
std::optional<Context> joinContexts(const Context& a, const Context& b);

// A reader's description of a context: "element text", "a URL attribute
// value (double-quoted)".
std::string describe(const Context& c);

// The kind of an attribute by its (lower-case) name and its tag's.
AttrKind attrKind(std::string_view tag, std::string_view name);

// The readers of the context machine, one per language, that the HTML reader
// hands attribute values and raw text to. Each moves `c` across `s`.
// JavaScript: an error for text it cannot follow.
std::expected<void, std::string> feedJs(Context& c, std::string_view s);
void feedCss(Context& c, std::string_view s);
// One byte of a URL past its start (CSS url(…) and URL attributes alike).
void urlPartChar(Context& c, char ch);
// The text of an attribute value as the browser reads it: character
// references decoded (characters outside ASCII in UTF-8).
std::string decodeReferences(std::string_view s);
// What decodeReferences writes for "&name;" with a name it does not know:
// the browser reads a character outside ASCII there, or the text as it is.
inline constexpr char kUnknownReference = '\x1A';
// The character reference at the end of `page` that more text could go on
// with ("&", "&#", "&#x", "&#12", "&co"), and whether `ch` would go on with it.
RefOpen openReferenceAtEnd(std::string_view page);
bool continuesReference(RefOpen open, char ch);
// The raw-text and escapable raw-text elements by (lower-case) name, and back.
Element elementOf(std::string_view name);
std::string_view elementName(Element e);

// The text of <script> (context_script.cpp): where its text in `s` from
// `from` ends (the "<" of "</script"), or npos, moving the tokenizer's state
// across it; whether an action stands where a sequence has begun (its first
// byte must not go on with it), or inside "<!--" (no "-" may come from it);
// why no action may stand here at all, or nothing.
std::expected<std::size_t, std::string> scriptTextEnd(Context& c, std::string_view s,
                                                      std::size_t from);
bool scriptDataPartial(const Context& c);
bool scriptDataEscaped(const Context& c);
std::string scriptDataRefusal(const Context& c);

// How the browser's tree builder reads what follows a tag (context_tree.cpp).
// After the ">" of the tag being read in `c`: the context of the content, with
// the open SVG and MathML elements and the shadow element updated; an error
// for a tag whose effect cannot be followed.
std::expected<void, std::string> enterContent(Context& c);
// A context in element text that keeps what lasts across tags.
Context carryOver(const Context& c);
// Whether the scheme letters that a template wrote at a URL's start in a tag
// may still become one whose text the browser runs as script.
bool mayBecomeScriptScheme(std::string_view scheme, std::string_view tag);
// Whether the current content is SVG or MathML content read by its own rules
// (not inside an element that is read as HTML).
bool inForeignContent(const Context& c);
// Whether an action in `c` stands inside an SVG or MathML <script> or <style>.
bool inForeignScript(const Context& c);
// After emitting `emitted` (the page's bytes of one step) in `c`: an error
// when they end the shadow element where its markup is not back in text.
std::expected<void, std::string> followShadow(Context& c, std::string_view emitted);
// An end tag whose name is complete: ends the shadow element of that name.
void endTagName(Context& c, std::string_view name);

// ---- escaping --------------------------------------------------------------

enum class EscKind : std::uint8_t {
    Text,
    RCDATA,
    TagName,
    AttrName,
    Attr,
    URLStart,
    URLPath,
    URLQuery,
    URLListStart,  // a value of a URL list that may begin an item
    URLListPart,   // a value inside an item of a URL list
    Srcset,
    Srcdoc,
    JSValue,
    JSStr,
    JSTmpl,
    JSRegexp,
    CSSValue,
    CSSStr,
    CSSURLStart,
    CSSURLPath,
    CSSURLQuery,
};

struct Escaper {
    EscKind kind = EscKind::Text;
    Delim delim = Delim::None;         // the attribute quoting the result lands in
    bool skipInner = false;            // the pipeline already ends in the right escaper
    bool afterEndTagStart = false;     // the text before could begin the element's end tag
    bool nonEmpty = false;             // an unquoted value's start: never write nothing
    RefOpen breakRef = RefOpen::None;  // right after an unfinished character reference
    bool dashes = false;               // JavaScript strings: "-" escaped too
    std::string prefix;                // TagName/AttrName: the static part of the name before
    std::string tag;                   // AttrName: the name of the tag
};

// What a URL with a scheme other than http, https or mailto becomes.
inline constexpr std::string_view kBlockedUrl = "about:invalid#blocked";

// The escapers of each language that escapeValue chooses among.
// JavaScript: `v` as a literal; one byte as \u00hh.
void appendJsValue(std::string& out, const Value& v, bool dashes = false);
void appendU00(std::string& out, unsigned char c);
// URLs: `s`, or kBlockedUrl when a browser would read a scheme other than
// http, https and mailto in it; what may not stand in a URL percent-encoded
// (`commas` too); a srcset's candidates, each filtered.
std::string_view filterUrl(std::string_view s);
void appendUrlNormalized(std::string& out, std::string_view s, bool commas);
void appendSrcset(std::string& out, std::string_view s);
// A value of a list of URLs separated by ";" (SVG animation values): every
// item filtered as a URL's start, the first only when `atStart`; nothing
// percent-encoded, since the values need not be URLs.
void appendUrlList(std::string& out, std::string_view s, bool atStart);
// CSS: whether `s` holds only the characters a CSS value may take; `s`
// escaped for a CSS string; whether it names a script scheme.
bool cssValueSafe(std::string_view s);
void appendCssEscaped(std::string& out, std::string_view s);
bool namesScriptScheme(std::string_view s);
// A 32-bit float in its shortest form.
void appendShortFloat(std::string& out, float f);

// Appends `v` escaped by `e` to `out`; an error for a tag or attribute name
// that is not safe.
std::expected<void, std::string> escapeValue(const Value& v, const Escaper& e, std::string& out);

// The plain escapers, also behind the html, js and urlquery functions.
void appendHtmlEscaped(std::string& out, std::string_view s);
// `dashes` also escapes "-" (inside a script's "<!--", where "-->" would end it).
void appendJsStringEscaped(std::string& out, std::string_view s, bool forTemplateLiteral,
                           bool forRegexp, bool dashes = false);
void appendQueryEscaped(std::string& out, std::string_view s, bool plusForSpace);
// Appends `s` in double quotes with \", \\, \n, \r, \t and \xHH escapes.
void appendQuoted(std::string& out, std::string_view s);
// Appends the text form of a value (strings unchanged, floats shortest).
void appendText(std::string& out, const Value& v);

// ---- values and the arguments of functions -------------------------------------

// A value's kind as messages name it: "nil", "integer", "string".
inline std::string_view kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil:
            return "nil";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "integer";
        case Value::Kind::Float:
            return "float";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Markup:
            return "markup";
        case Value::Kind::List:
            return "list";
        case Value::Kind::Map:
            return "map";
    }
    return "value";
}

inline bool isNumber(const Value& v) {
    return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Float;
}
inline bool isText(const Value& v) {
    return v.kind() == Value::Kind::String || v.kind() == Value::Kind::Markup;
}
// A number as a double (requires isNumber).
inline double toDouble(const Value& v) {
    return v.kind() == Value::Kind::Int ? static_cast<double>(v.asInt()) : v.asFloat();
}
// The text of a string or of trusted markup (requires isText).
inline std::string_view textOf(const Value& v) {
    return v.kind() == Value::Kind::String ? std::string_view(v.asString())
                                           : std::string_view(v.asMarkup().html);
}

// The evaluated arguments of a function: a few without a heap allocation.
// The values belong to the render.
class ArgList {
  public:
    void push(const Value* v) {
        if (size_ < kInline) {
            inline_[size_++] = v;
            return;
        }
        if (more_.empty()) more_.assign(inline_, inline_ + kInline);
        more_.push_back(v);
        ++size_;
    }
    std::size_t size() const { return size_; }
    const Value& operator[](std::size_t i) const {
        return *(more_.empty() ? inline_[i] : more_[i]);
    }

  private:
    static constexpr std::size_t kInline = 8;
    const Value* inline_[kInline] = {};
    std::vector<const Value*> more_;
    std::size_t size_ = 0;
};

// printf of the language: `format` filled with args[first], args[first+1], …
// (marks such as %!d(string=x) for a wrong kind, %!d(MISSING), %!(EXTRA …)).
std::string sprintf(std::string_view format, const ArgList& args, std::size_t first);

// ---- prepared programs -----------------------------------------------------

struct PNode {
    enum class Type : std::uint8_t {
        Text,
        Output,
        Exec,  // a declaration or assignment: evaluated, writes nothing
        If,
        With,
        Range,
        Call,
        Embed,
        Break,
        Continue,
    };
    Type type = Type::Text;
    const Node* src = nullptr;
    std::string text;
    Escaper esc;
    std::vector<PNode> then;
    std::vector<PNode> other;
    const Program* target = nullptr;  // Call
    std::string error;                // Call: why it cannot run; Embed: why no error text
                                      // can be written where the view lands
    Context ctx;                      // Embed: where the view lands
    // The page is back in plain element text after this node (or, for text,
    // after its first restAt bytes): a view that fails later is cut back to
    // the last such point.
    bool restAfter = false;
    std::size_t restAt = std::string::npos;
};

struct Program {
    const Tree* tree = nullptr;
    Context start;
    Context end;
    std::vector<PNode> nodes;
    bool inProgress = false;
    bool recursed = false;  // a call of itself assumed it ends where it starts
    std::string error;      // "name:line: message" when the template cannot be prepared
    int errorLine = 0;
    std::string errorMessage;
    // Problems that surface only when that part runs (a call of a missing
    // template), with their lines.
    std::vector<std::pair<int, std::string>> notes;
};

// ---- the engine ------------------------------------------------------------

struct CustomFunction {
    std::string name;
    Function fn;
};

// One language's translations: the text as templates write it, and the
// translated text (a string Value, so that {{t}} returns it without a copy).
struct Catalogue {
    std::map<std::string, Value, std::less<>> entries;
    std::string file;  // relative to the theme folder: "i18n/de.json"
};
using Catalogues = std::map<std::string, Catalogue, std::less<>>;

// The catalogue for a render's data: its "Language" entry, as a tag in any
// letter case, matched exactly and then without its last subtags ("de-at"
// finds "de"); null when there is none (the texts stay as written).
const Catalogue* catalogueFor(const Catalogues& catalogues, const Value& data);

}  // namespace views::detail

namespace views {

struct Engine::Impl {
    std::filesystem::path themeDir;
    std::string extension;
    bool loaded = false;
    std::vector<detail::CustomFunction> functions;
    std::map<std::string, int, std::less<>> functionIndex;
    std::map<std::string, std::shared_ptr<detail::Tree>, std::less<>> trees;
    std::vector<detail::Context> embedContexts;
    detail::Catalogues catalogues;
    // Their tags and "en", sorted: what Engine::languages() gives.
    std::vector<std::string> languages{"en"};

    std::expected<void, std::string> addFile(const std::string& name, const std::string& file,
                                             std::string_view text);
    void prepareAll();
    const detail::Program* program(const detail::Tree& t, const detail::Context& c) const;
    const detail::Tree* tree(std::string_view name) const;
};

namespace detail {
// Runs `prog` (the layout, or a template alone) with `data`; `view` is the
// template that {{embed}} executes, or null.
std::expected<void, std::string> run(const Engine::Impl& impl, const Program& prog,
                                     const Value& data, const Tree* view, std::string& out);
// Prepares `tree` in context `c` (memoised in the tree).
Program& prepare(Engine::Impl& impl, Tree& tree, const Context& c);
}  // namespace detail

}  // namespace views
