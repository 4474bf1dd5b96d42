// The template language: any text parses or fails with an error; a template
// that parses and prepares soundly never writes a value unescaped, whatever
// the HTML context it lands in.
//
// Inputs starting with a byte below 0x80 are templates as they are. The
// others are recipes: each later byte picks a piece of HTML or an action, so
// that the fuzzer explores the shapes themes are made of. The page of either
// is then read the way a browser reads it, and no value may
//   - stand in a URL attribute with a script scheme (at its start or later),
//   - run as code in an event handler,
//   - become a tag or an attribute, or end the element it stands in.
// Values carry the letters "zq", which no piece of the recipes holds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/views/engine.h"

namespace {

// A value that no context may pass through as it is.
constexpr std::string_view kMarker = "\x01<zq\"'";

const views::Value& data() {
    static const views::Value d = views::Value::map({
        {"S", views::Value(std::string(kMarker))},
        {"N", views::Value(1.5f)},
        {"I", views::Value(std::int64_t{3})},
        {"B", views::Value(true)},
        {"L", views::Value::list({views::Value("a"), views::Value(std::string(kMarker))})},
        {"M", views::Value::map({{"K", views::Value(std::string(kMarker))}})},
        // Values that try to become markup, a script URL or code.
        {"H", views::Value("<zq a=1> zq=1 onzq=zq() /title> </textarea x></script x></style x>")},
        {"U", views::Value("javascript:zq()")},
        {"V", views::Value("script:zq()")},
        {"C", views::Value(":zq()")},
        {"J", views::Value("');zq();('")},
        {"T", views::Value("/title x")},
        {"P", views::Value("java")},
        {"E", views::Value("")},
        {"W", views::Value(" \t\n")},
    });
    return d;
}

// The pieces of a recipe: HTML around URLs, event handlers, element text,
// comments and character references, and actions with branches.
constexpr std::string_view kPieces[] = {
    "<a href=\"",
    "<a href='",
    "<a href=",
    "<iframe src=\"",
    "<form action='",
    "<object data=\"",
    "<img srcset=\"",
    "<iframe srcdoc=\"",
    "<video poster=",
    "<p title=\"",
    "<b",
    " onclick=\"f(",
    " onmouseover='",
    "\"",
    "'",
    ">",
    "/>",
    " ",
    "\t",
    "\n",
    "&#32;",
    "&#x09;",
    "&Tab;",
    "&#9",
    "&colon;",
    "&quot;",
    ":",
    "/",
    "?",
    "#",
    "java",
    "http",
    "s",
    "<",
    "</",
    "<!-- ",
    " -->",
    "<!---->",
    "<!-->",
    "<title>",
    "</title>",
    "<textarea>",
    "</textarea>",
    "<script>",
    "</script>",
    "<style>",
    "</style>",
    "t",
    "itle",
    "text",
    "area",
    " checked",
    " disabled",
    "=",
    "x",
    "(",
    ")",
    ";",
    ",",
    "url(",
    "color:",
    "`",
    "${",
    "}",
    "\\",
    "{{.S}}",
    "{{.H}}",
    "{{.U}}",
    "{{.V}}",
    "{{.C}}",
    "{{.J}}",
    "{{.T}}",
    "{{.P}}",
    "{{.E}}",
    "{{.W}}",
    "{{.N}}",
    "{{if .B}}",
    "{{if .E}}",
    "{{else}}",
    "{{end}}",
    "{{range .L}}",
    "{{.}}",
    "{{with .M}}",
    "{{.K}}",
    // SVG and MathML, raw-text elements, animations, script text.
    "<svg>",
    "</svg>",
    "<math>",
    "<mi>",
    "<title>",
    "<foreignObject>",
    "<![CDATA[",
    "]]>",
    "<noscript>",
    "</noscript>",
    "<xmp>",
    "</xmp>",
    "<iframe>",
    "</iframe>",
    "<plaintext>",
    "<set attributeName=\"href\" to=\"",
    "<animate attributeName=\"href\" values=\"",
    "<a id=x>",
    "<!--",
    "-->",
    "#!",
    "if (1) ",
    "} ",
    "&#x",
    "&co",
    "&#",
    "&",
    "lon;",
    "#39;",
    "--",
    "<script",
    "</script",
    // Schemes whose addresses run as script, written by the template.
    "javascript:",
    "vbscript:",
};

std::string recipe(std::string_view bytes) {
    std::string t;
    for (unsigned char b : bytes) t += kPieces[b % std::size(kPieces)];
    return t;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return r;
}

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Character references decoded, enough for what the checks look at.
std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        std::size_t k = i + 1;
        if (k < s.size() && s[k] == '#') {
            bool hex = k + 1 < s.size() && (s[k + 1] == 'x' || s[k + 1] == 'X');
            std::size_t d = k + (hex ? 2 : 1), e = d;
            unsigned long cp = 0;
            while (e < s.size() && std::isxdigit(static_cast<unsigned char>(s[e])) &&
                   (hex || std::isdigit(static_cast<unsigned char>(s[e])))) {
                auto digit = static_cast<unsigned long>(
                    std::isdigit(static_cast<unsigned char>(s[e])) ? s[e] - '0'
                                                                   : std::tolower(s[e]) - 'a' + 10);
                cp = std::min<unsigned long>(cp * (hex ? 16 : 10) + digit, 0x110000);
                ++e;
            }
            if (e > d) {
                out += cp > 0 && cp < 0x80 ? static_cast<char>(cp) : '?';
                i = e < s.size() && s[e] == ';' ? e : e - 1;
                continue;
            }
        }
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp;", '&'},   {"lt;", '<'},   {"gt;", '>'},       {"quot;", '"'},
            {"apos;", '\''}, {"Tab;", '\t'}, {"NewLine;", '\n'}, {"colon;", ':'}};
        bool named = false;
        for (auto [name, c] : kNamed) {
            if (s.substr(k, name.size()) == name) {
                out += c;
                i = k + name.size() - 1;
                named = true;
                break;
            }
        }
        if (!named) out += '&';
    }
    return out;
}

// The scheme a browser reads in a URL attribute's value (references decoded),
// lower case, or "".
std::string scheme(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && static_cast<unsigned char>(v[i]) <= 0x20) ++i;
    std::string s;
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') return lower(s);
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return "";
        }
        s += c;
    }
    return "";
}

bool urlAttribute(std::string_view tag, std::string_view name) {
    for (std::string_view u : {"href", "src", "action", "formaction", "data", "poster"}) {
        if (name == u) return true;
    }
    // An animation's values may set a link's address.
    return (tag == "set" || tag == "animate") &&
           (name == "to" || name == "from" || name == "by" || name == "values");
}

// Whether "zq(" stands outside the strings of a piece of JavaScript: a value
// would run as code. This reader knows strings only: from a "/" (a division,
// a regular expression or a comment), a "${", an HTML-like comment ("<!--",
// "-->") or a hashbang on, it gives no verdict.
bool callsMarker(std::string_view js) {
    char quote = 0;
    for (std::size_t i = 0; i < js.size(); ++i) {
        char c = js[i];
        if (quote) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            } else if (quote == '`' && js.substr(i, 2) == "${") {
                return false;
            }
        } else if (c == '"' || c == '\'' || c == '`') {
            quote = c;
        } else if (c == '/' || js.substr(i, 4) == "<!--" || js.substr(i, 3) == "-->" ||
                   (i == 0 && js.substr(i, 2) == "#!")) {
            return false;
        } else if (js.substr(i, 3) == "zq(") {
            return true;
        }
    }
    return false;
}

// The template and page of the current input, for the report of a fault.
std::string_view gTemplate;
std::string_view gPage;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "template fuzz: %s\n--- template:\n%.*s\n--- page:\n%.*s\n", what,
                 static_cast<int>(gTemplate.size()), gTemplate.data(),
                 static_cast<int>(gPage.size()), gPage.data());
    std::abort();
}

// HTML start tags that end SVG and MathML content.
bool endsForeignContent(std::string_view tag) {
    for (std::string_view t :
         {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
          "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
          "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
          "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
          "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"}) {
        if (tag == t) return true;
    }
    return false;
}

// Whether `s` holds "<name" or "</name" at `at` followed by what ends a tag
// name (or the end of the page).
bool tagAt(std::string_view s, std::size_t at, std::string_view open, std::string_view name) {
    if (s.substr(at, open.size()) != open || s.substr(at + open.size(), name.size()) != name) {
        return false;
    }
    std::size_t after = at + open.size() + name.size();
    return after == s.size() || space(s[after]) || s[after] == '/' || s[after] == '>';
}

// Where the text of a raw-text element that begins at `from` ends in the
// (lower-cased) page: at its end tag, but for <script> not inside "<!--" …
// "-->" after a "<script" (the tokenizer's escaped and double-escaped text).
std::size_t rawTextEnd(std::string_view lowered, std::size_t from, const std::string& tag) {
    enum { Data, Escaped, Double } state = Data;
    int dashes = 0;
    for (std::size_t k = from; k < lowered.size(); ++k) {
        char c = lowered[k];
        if (state != Double && tagAt(lowered, k, "</", tag)) return k;
        if (tag != "script") continue;
        if (state == Data) {
            if (lowered.substr(k, 4) == "<!--") {
                state = Escaped;
                dashes = 2;
                k += 3;
            }
            continue;
        }
        if (c == '-') {
            ++dashes;
            continue;
        }
        if (c == '>' && dashes >= 2) {
            state = Data;
        } else if (state == Escaped && tagAt(lowered, k, "<", "script")) {
            state = Double;
        } else if (state == Double && tagAt(lowered, k, "</", "script")) {
            state = Escaped;
        }
        dashes = 0;
    }
    return lowered.size();
}

// Reads the page as a browser's tokenizer does and checks every tag.
void checkPage(std::string_view page) {
    const std::string lowered = lower(page);
    // SVG and MathML elements open, roughly (tags that end them are not
    // followed): inside them "<![CDATA[" goes on to "]]>".
    int foreign = 0;
    std::size_t i = 0;
    while (i < page.size()) {
        std::size_t lt = page.find('<', i);
        if (lt == std::string_view::npos) return;
        i = lt + 1;
        if (foreign > 0 && page.substr(lt, 9) == "<![CDATA[") {
            std::size_t end = page.find("]]>", lt + 9);
            i = end == std::string_view::npos ? page.size() : end + 3;
            continue;
        }
        if (page.substr(lt, 4) == "<!--") {
            std::size_t end = page.find("-->", lt + 4);
            if (page.substr(lt + 4, 1) == ">") end = lt + 2;
            if (page.substr(lt + 4, 2) == "->") end = lt + 3;
            i = end == std::string_view::npos ? page.size() : end + 3;
            continue;
        }
        bool endTag = i < page.size() && page[i] == '/';
        if (endTag) ++i;
        if (i >= page.size() || !std::isalpha(static_cast<unsigned char>(page[i]))) {
            if (endTag || (i < page.size() && (page[i] == '!' || page[i] == '?'))) {
                std::size_t gt = page.find('>', i);
                i = gt == std::string_view::npos ? page.size() : gt + 1;
            }
            continue;
        }
        std::size_t n = i;
        while (n < page.size() && !space(page[n]) && page[n] != '/' && page[n] != '>') ++n;
        std::string tag = lower(page.substr(i, n - i));
        if (tag.find("zq") != std::string::npos) fault("a value became a tag");
        if (tag == "svg" || tag == "math") foreign = std::max(0, foreign + (endTag ? -1 : 1));
        if (!endTag && foreign > 0 && endsForeignContent(tag)) foreign = 0;
        i = n;
        // Attributes up to ">".
        while (i < page.size() && page[i] != '>') {
            if (space(page[i]) || page[i] == '/') {
                ++i;
                continue;
            }
            std::size_t a = i;
            ++i;  // a name may start with "="
            while (i < page.size() && !space(page[i]) && page[i] != '/' && page[i] != '>' &&
                   page[i] != '=') {
                ++i;
            }
            std::string name = lower(page.substr(a, i - a));
            while (i < page.size() && space(page[i])) ++i;
            std::string_view value;
            if (i < page.size() && page[i] == '=') {
                ++i;
                while (i < page.size() && space(page[i])) ++i;
                if (i < page.size() && (page[i] == '"' || page[i] == '\'')) {
                    std::size_t close = page.find(page[i], i + 1);
                    if (close == std::string_view::npos) close = page.size();
                    value = page.substr(i + 1, close - i - 1);
                    i = std::min(close + 1, page.size());
                } else {
                    std::size_t v = i;
                    while (i < page.size() && !space(page[i]) && page[i] != '>') ++i;
                    value = page.substr(v, i - v);
                }
            }
            if (!endTag && name.find("zq") != std::string::npos) {
                fault("a value became an attribute");
            }
            if (endTag) continue;
            if (urlAttribute(tag, name)) {
                // Every item of an animation's list of values is a URL (the
                // list is split after the attribute's references are decoded).
                std::string decoded = decode(value);
                std::string_view rest = decoded;
                while (true) {
                    std::size_t semi = name == "values" ? rest.find(';') : std::string_view::npos;
                    std::string_view item = rest.substr(0, semi);
                    std::string s = scheme(item);
                    // The recipes write script schemes of their own; no
                    // value may stand in such a URL, at its start or later.
                    bool ran = s == "javascript" || s == "vbscript" || s == "data";
                    if (ran && item.find("zq") != std::string_view::npos) {
                        fault("a value stands in a URL with a script scheme");
                    }
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
            }
            if (name.starts_with("on") && callsMarker(decode(value))) {
                fault("a value runs as code in an event handler");
            }
        }
        if (i < page.size()) ++i;
        if (endTag) continue;
        // Element text that only its own end tag ends (or, for plaintext,
        // nothing), read as a browser that runs scripts reads it.
        bool raw = tag == "title" || tag == "textarea" || tag == "script" || tag == "style" ||
                   tag == "xmp" || tag == "iframe" || tag == "noembed" || tag == "noframes" ||
                   tag == "noscript" || tag == "plaintext";
        // Inside SVG and MathML these may be markup or raw text: this reader
        // gives no verdict on the rest of the page.
        if (raw && foreign > 0) return;
        if (tag == "plaintext") return;
        if (raw) {
            std::size_t end = rawTextEnd(lowered, i, tag);
            std::string_view content = page.substr(i, end - i);
            if (content.find("zq") != std::string::npos && tag == "script" &&
                callsMarker(content)) {
                fault("a value runs as code in a script");
            }
            i = end;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    bool isRecipe = !input.empty() && static_cast<unsigned char>(input[0]) >= 0x80;
    std::string text = isRecipe ? recipe(input.substr(1)) : std::string(input);
    views::Engine engine("/nonexistent-theme", ".html");
    engine.addFunction(
        "divide", [](std::span<const views::Value>) -> std::expected<views::Value, std::string> {
            return views::Value(views::Markup{"1"});
        });
    if (!engine.parse("t", text)) return 0;
    if (!engine.check().empty()) return 0;
    auto out = engine.execute("t", data());
    if (!out) return 0;
    gTemplate = text;
    gPage = *out;
    // The template's own text may hold the marker's letters; values may not.
    if (text.find("zq") != std::string::npos) return 0;
    if (out->find(kMarker) != std::string::npos) fault("a value was written unescaped");
    // A template as it is may hold scripts of its own (javascript: links):
    // only the pages of recipes, which cannot, are read like a browser.
    if (isRecipe) checkPage(*out);
    return 0;
}
