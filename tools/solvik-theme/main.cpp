// solvik-theme: checks a theme folder, or renders one of its views, without
// running the server.
//
//   solvik-theme check <folder>
//   solvik-theme render <folder> <view> <data.json>
//   solvik-theme --help

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/views/engine.h"
#include "src/config.h"
#include "src/pages.h"

namespace {

namespace fs = std::filesystem;

// Checks or renders a theme folder from the command line. main picks the command by its first word
// and the number of arguments; check and render then each build their own engine on the folder,
// with the same extension and the same divide function. check walks the folder, feeds every
// template to the engine, gathers the messages of all stages in one list and prints them to
// stdout. render turns a JSON file into the engine's values, fills in defaults and prints the page
// to stdout, with its messages on stderr. Status 0 means success, 1 a problem with the theme or
// data, 2 a wrong command line.
constexpr const char* kUsage =
    "usage: solvik-theme check <folder>\n"
    "       solvik-theme render <folder> <view> <data.json>\n"
    "       solvik-theme --help\n"
    "\n"
    "check   parses every template of the theme and prepares every action for the\n"
    "        place in the HTML where it stands, reads the translation catalogues,\n"
    "        and lists every text that a template passes to t and a catalogue\n"
    "        lacks; prints file:line: message for each problem and exits with\n"
    "        status 1 when there is one.\n"
    "render  renders <view> inside the layout \"base\" with the data of a JSON file\n"
    "        and prints the page. Numbers with a point or exponent (10.0, 1e3) are\n"
    "        32-bit floats, as the server hands its figures to the views; others are\n"
    "        whole numbers. Without a \"Defaults\" entry, the defaults of a fresh\n"
    "        installation are added.\n";

// What --help adds: how the engine escapes, as the theme guide states it.
constexpr const char* kLanguage =
    "\n"
    "Templates are HTML with {{actions}}; every value is escaped for the place it\n"
    "lands in, and the contexts are computed over the text as the page gets it\n"
    "(HTML comments are dropped and never join text into a tag):\n"
    "  element text, attributes   &, <, >, quotes and NUL as references\n"
    "  <title>, <textarea>        the same; no value can end the element\n"
    "  srcdoc                     inert text of the inner document; never a\n"
    "                             run-time attribute name\n"
    "  the start of a URL         only http:, https:, mailto: and relative addresses;\n"
    "                             others become about:invalid#blocked. The start\n"
    "                             lasts through white space, control characters (also\n"
    "                             as references) and the output of other actions.\n"
    "                             No action in a javascript: or vbscript: URL that\n"
    "                             the template writes, nor in a data: URL of a\n"
    "                             frame or object\n"
    "  JavaScript                 a literal; inside strings, string content\n"
    "  CSS                        safe characters only, else \"blocked\"; script\n"
    "                             schemes blocked in strings and url()\n"
    "  tag and attribute names    plain names only\n"
    "  after \"&\", \"&#\", \"&co\"     the first character as a reference: a value\n"
    "                             never finishes one that the template begins\n"
    "  <svg> and <math>           their own rules: their title and textarea hold\n"
    "                             markup; foreignObject, desc, title and MathML's\n"
    "                             text hold HTML; no action in their script,\n"
    "                             style or CDATA; to, from, by and values of\n"
    "                             animations are URLs\n"
    "  xmp, iframe, noembed,      raw text, a value written as escaped text;\n"
    "  noframes, plaintext        <noscript> is markup whose </noscript> may\n"
    "                             stand only in its text\n"
    "  <script> text              HTML-like comments and #! are comments; where\n"
    "                             it reads two ways (\"} /\", \"await /\"), no\n"
    "                             action until it agrees\n"
    "Branches of if, with and range must end in the same context; inside a tag,\n"
    "just after an attribute name and between attributes count as the same, so\n"
    "{{if .On}} checked{{end}} is allowed. A view that fails keeps its output up to\n"
    "the last point in element text. docs/themes.md lists every refused shape.\n"
    "printf %x of a negative number writes -ff; eq refuses to compare two lists.\n"
    "\n"
    "Translations: {{t \"Daily use\"}} writes the text in the page's language,\n"
    "looked up in the theme's catalogue i18n/<lang>.json, a JSON object mapping\n"
    "each text as the templates write it (English) to its translation:\n"
    "  {\"Daily use\": \"Tagesverbrauch\", \"Updated %s\": \"Aktualisiert %s\"}\n"
    "The file name is the language tag in lower case (de, fr, nb, pt-br); English\n"
    "needs no file. The language is the data's Language entry (\"de\"; \"de-at\"\n"
    "finds de); without it, or without an entry, the text stays as written. With\n"
    "more arguments the text is a printf format: {{t \"Updated %s\" .When}}. The\n"
    "result is plain text, escaped where it lands like any other value.\n"
    "render takes the language from the data file: {\"Language\": \"de\"}.\n";

// The templates every theme must hold: the server renders them.
constexpr const char* kRequired[] = {"base",  "index",   "login",
                                     "admin", "restart", "accuracy-notice"};
// Shared by the folder walk, which lists only names with this ending, by both engines, and by
// check, which cuts it off to get a template's name.
constexpr const char* kExtension = ".html";

// Reads in binary mode so that line ends and other bytes arrive unchanged. ok is settled by the
// open, before any reading: an empty file gives an empty string with ok still true, which is how
// callers tell it from a file that did not open.
std::string readFile(const fs::path& p, bool& ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream s;
    if (ok) s << in.rdbuf();
    return s.str();
}

// Every template file below `dir`, as relative paths, in the order the
// server's walk reads them (names in byte order, folders where they sort).
void listTemplates(const fs::path& dir, const std::string& rel, std::vector<std::string>& out,
                   std::vector<std::string>& errors) {
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms keep an unreadable folder from throwing: a failed open or step sets ec
    // and ends the loop. The folder then yields one message and none of its names, while the walk
    // of its siblings goes on.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        errors.push_back(dir.string() + ": " + ec.message());
        return;
    }
    // A directory iterator promises no order, so sorting makes the output the same on every run.
    // With "index.html" and the folder "partials", index.html is listed before partials/card.html.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        fs::path p = dir / n;
        // symlink_status looks at the entry itself, so a link to a folder is not entered and a
        // cycle of links cannot recurse forever. The folder test comes first: a folder whose name
        // ends in .html is walked, not listed as a template.
        if (fs::is_directory(fs::symlink_status(p, ec))) {
            // rel grows by one folder per level, always with a forward slash: "" becomes
            // "partials/", and card.html below it is listed as "partials/card.html".
            listTemplates(p, rel + n + "/", out, errors);
        } else if (n.ends_with(kExtension)) {
            out.push_back(rel + n);
        }
    }
}

// Goes on after each problem so that one run reports them all. The message order is the order of
// the stages: reading and parsing, contexts, catalogues, missing translations, required templates.
int check(const fs::path& folder) {
    std::vector<std::string> files;
    std::vector<std::string> errors;
    listTemplates(folder, "", files, errors);
    views::Engine engine(folder, kExtension);
    // Registered before the first parse, and just as render does it, so that a template calling
    // divide is judged with the function it will have there.
    engine.addFunction("divide", solvik::divideFunction);
    for (const std::string& file : files) {
        bool ok = false;
        std::string text = readFile(folder / file, ok);
        if (!ok) {
            errors.push_back(file + ": cannot be read");
            continue;
        }
        // "partials/card.html" has 18 characters and the extension 5, which leaves the 13 of
        // "partials/card". The subtraction cannot wrap, since listTemplates returns only names
        // with this ending.
        std::string name = file.substr(0, file.size() - std::string_view(kExtension).size());
        if (auto r = engine.parse(name, text, file); !r) {
            // "name:line: message" becomes "file:line: message".
            errors.push_back(file + r.error().substr(name.size()));
        }
    }
    // A line of 0 or less is left out, for problems that concern a file as a whole, such as a
    // catalogue that does not parse.
    auto line = [](const views::Problem& p) {
        return p.file + (p.line > 0 ? ":" + std::to_string(p.line) : "") + ": " + p.message;
    };
    // These run only after every file is parsed, because templates refer to each other and the
    // walk may reach a caller before the template it calls. The missing texts come last, as
    // finding them takes both the parsed templates and the loaded catalogues.
    for (const views::Problem& p : engine.check()) errors.push_back(line(p));
    for (const views::Problem& p : engine.loadCatalogues()) errors.push_back(line(p));
    for (const views::Problem& p : engine.missingTranslations()) errors.push_back(line(p));
    for (const char* required : kRequired) {
        // Asks the engine, not the file list, so a required template that exists but failed to
        // parse is reported twice: once with its parse error and once as missing.
        if (!engine.has(required)) {
            errors.push_back(std::string(required) + kExtension +
                             ": missing; the server renders it, so every theme needs it");
        }
    }
    // Messages go through "%s" because they can quote template texts such as "Updated %s", which
    // must not act as a format.
    for (const std::string& e : errors) std::printf("%s\n", e.c_str());
    if (!errors.empty()) return 1;
    std::printf("%s: %zu templates, no problems\n", folder.string().c_str(), files.size());
    return 0;
}

// Converts recursively, one call per nested element, and keeps array items in their order.
views::Value fromJson(const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Null:
            return views::Value();
        case json::Kind::Bool:
            return views::Value(v.boolean);
        case json::Kind::String:
            return views::Value(v.text);
        case json::Kind::Number: {
            // The spelling decides the type, not the value: 3 becomes a whole number, while 3.0
            // and 3e0 become floats.
            if (v.text.find_first_of(".eE") == std::string::npos) {
                std::int64_t i = 0;
                auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), i);
                // A whole number outside the 64-bit range, such as 9223372036854775808, fails here
                // and goes on to the float conversion below.
                if (ec == std::errc() && p == v.text.data() + v.text.size()) return views::Value(i);
            }
            auto f = json::numberToFloat32(v.text);
            // A number that the float conversion refuses is kept as its text instead of being
            // dropped.
            return f ? views::Value(*f) : views::Value(v.text);
        }
        case json::Kind::Array: {
            views::Value::List list;
            for (const json::Value& item : v.items) list.push_back(fromJson(item));
            return views::Value(std::move(list));
        }
        case json::Kind::Object: {
            views::Value map = views::Value(views::Value::Map{});
            for (const json::Member& m : v.members) map.set(m.name, fromJson(m.value));
            return map;
        }
    }
    // Reached only for a kind that no case handles; it then counts as nil.
    return views::Value();
}

int render(const fs::path& folder, const std::string& view, const fs::path& dataFile) {
    bool ok = false;
    std::string text = readFile(dataFile, ok);
    if (!ok) {
        std::fprintf(stderr, "solvik-theme: cannot read %s\n", dataFile.string().c_str());
        return 1;
    }
    auto doc = json::parse(text);
    if (!doc) {
        std::fprintf(stderr, "solvik-theme: %s: %s\n", dataFile.string().c_str(),
                     doc.error().c_str());
        return 1;
    }
    views::Value data = fromJson(*doc);
    // A file holding just null counts as an empty object. This must come before the kind test,
    // which would otherwise refuse it.
    if (data.isNil()) data = views::Value(views::Value::Map{});
    if (data.kind() != views::Value::Kind::Map) {
        std::fprintf(stderr, "solvik-theme: %s: the data must be a JSON object\n",
                     dataFile.string().c_str());
        return 1;
    }
    // An entry in the file replaces the defaults as a whole: nothing is merged into it, so a
    // partial "Defaults" object stays partial.
    if (!data.find("Defaults")) {
        data.set("Defaults", solvik::getTemplateDefaults(solvik::defaultConfig()));
    }
    views::Engine engine(folder, kExtension);
    engine.addFunction("divide", solvik::divideFunction);
    // A load error is printed but does not end the run. The exit status depends on the render
    // below, so a view may still come out although another template is broken.
    if (auto r = engine.load(); !r) std::fprintf(stderr, "views: %s\n", r.error().c_str());
    auto page = engine.render(view, data, "base");
    if (!page) {
        std::fprintf(stderr, "solvik-theme: %s\n", page.error().c_str());
        return 1;
    }
    // Written only after the whole render succeeded, so a failed one leaves stdout empty. The
    // explicit size carries NUL bytes through, and no newline is added to the page.
    std::fwrite(page->data(), 1, page->size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The count is compared before args[0] is read, so an empty command line falls through to the
    // usage text without indexing an empty vector. Surplus arguments end there too.
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
    if (args.size() == 4 && args[0] == "render") return render(args[1], args[2], args[3]);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        std::fputs(kLanguage, stdout);
        return 0;
    }
    // Help that was asked for goes to stdout with status 0; after a wrong call the usage goes to
    // stderr, so it never mixes with a page or a problem list.
    std::fputs(kUsage, stderr);
    return 2;
}
