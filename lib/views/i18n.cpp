// Translation catalogues: reading them from the theme's i18n/ folder, finding
// a render's catalogue, and the texts that templates use but a catalogue
// lacks.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "lib/json/json.h"
#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views {

namespace fs = std::filesystem;

namespace {

// The folder of a theme that holds its catalogues, and their file ending.
constexpr std::string_view kCatalogueFolder = "i18n";
constexpr std::string_view kCatalogueExtension = ".json";

// Compares plain character codes, so the locale plays no part and the bytes of non-ASCII letters
// do not match.
bool lowerAlpha(char c) {
    return c >= 'a' && c <= 'z';
}
bool lowerAlnum(char c) {
    return lowerAlpha(c) || (c >= '0' && c <= '9');
}

// A language tag in lower case: a language of 2 to 8 letters, then subtags
// of 1 to 8 letters or digits after "-" ("de", "nb", "pt-br", "zh-hant-tw").
bool languageTag(std::string_view s) {
    // For "pt-br" the first loop stops at i = 2, on the dash; the outer loop then steps over it
    // and reads "br" from 3 to 5, the end of the string.
    std::size_t i = 0;
    while (i < s.size() && lowerAlpha(s[i])) ++i;
    if (i < 2 || i > 8) return false;
    while (i < s.size()) {
        if (s[i] != '-') return false;
        std::size_t start = ++i;
        while (i < s.size() && lowerAlnum(s[i])) ++i;
        // i == start means an empty subtag, as in "de-" or "de--at".
        if (i == start || i - start > 8) return false;
    }
    return true;
}

// The catalogue in `text`, or why it is none.
std::expected<detail::Catalogue, std::string> parseCatalogue(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (doc->kind != json::Kind::Object) {
        std::string_view kind = json::kindName(doc->kind);
        return std::unexpected("a catalogue is a JSON object of strings, not " +
                               std::string(kind == "array" ? "an " : "a ") + std::string(kind));
    }
    detail::Catalogue c;
    for (const json::Member& m : doc->members) {
        // One value that is not a string rejects the whole catalogue, so a file is loaded
        // completely or not at all. An empty string passes and counts as a translation.
        if (m.value.kind != json::Kind::String) {
            std::string key;
            detail::appendQuoted(key, m.name);
            return std::unexpected("the translation of " + key + " is " +
                                   std::string(json::kindName(m.value.kind)) + ", not a string");
        }
        // As in every JSON file the program reads, a later member wins.
        c.entries.insert_or_assign(m.name, Value(m.value.text));
    }
    return c;
}

struct CatalogueFile {
    std::string name;  // "de.json"
    fs::path path;
};

// The .json files of the catalogue folder in byte order of names; a problem
// when the folder exists but cannot be listed.
std::vector<CatalogueFile> catalogueFiles(const fs::path& folder, std::vector<Problem>& problems) {
    std::vector<CatalogueFile> files;
    std::error_code ec;
    auto st = fs::status(folder, ec);
    // A theme without the folder just has no translations, which is not reported.
    if (ec || !fs::exists(st)) return files;
    std::string rel(kCatalogueFolder);
    if (!fs::is_directory(st)) {
        problems.push_back({rel, 0, "not a folder"});
        return files;
    }
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.ends_with(kCatalogueExtension)) files.push_back({n, it->path()});
    }
    // A listing that broke off halfway is dropped whole, so the caller doesn't load an arbitrary
    // part of the catalogues.
    if (ec) {
        problems.push_back({rel, 0, "cannot be listed: " + text::systemReason(ec)});
        files.clear();
    }
    // directory_iterator gives no particular order; sorting keeps the order of the reported
    // problems the same from run to run.
    std::sort(files.begin(), files.end(),
              [](const CatalogueFile& a, const CatalogueFile& b) { return a.name < b.name; });
    return files;
}

// Reads in binary mode so that the parser gets the bytes as stored, without line-end conversion on
// platforms that do it.
std::expected<std::string, std::string> readWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot be read: " +
                               text::systemReason(std::error_code(errno, std::generic_category())));
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("cannot be read: input/output error"));
    return s.str();
}

// The key that a {{t}} command passes, when the template writes it: its
// first argument, or the literal piped into it.
const std::string* literalKey(const detail::Command& cmd, const detail::Command* before) {
    // cmd.args must not be empty: front() has no check of its own.
    const detail::Arg& head = cmd.args.front();
    if (head.kind != detail::Arg::Kind::Func || head.custom >= 0 ||
        head.func != detail::Builtin::T) {
        return nullptr;
    }
    const detail::Arg* key = cmd.args.size() > 1 ? &cmd.args[1] : nullptr;
    // An argument written after the function wins over a piped value. The command before counts
    // only if it is a single argument: "Save" piped into the function gives the key Save, while a
    // command with arguments of its own computes its result, so its key can't be known here.
    if (!key && before && before->args.size() == 1) key = &before->args.front();
    if (!key || key->kind != detail::Arg::Kind::Literal || !key->keys.empty() ||
        key->literal.kind() != Value::Kind::String) {
        return nullptr;
    }
    // The pointer leads into the parsed template and is valid only as long as that tree is
    // unchanged.
    return &key->literal.asString();
}

// One use of a literal key. The key is borrowed from the template tree, not copied, so a KeyUse
// must not outlive it.
struct KeyUse {
    int line;
    const std::string* key;
};

// Declared ahead because pipelines and commands call each other: a command's argument can hold a
// pipeline of its own.
void collectKeys(const detail::Pipeline& p, std::vector<KeyUse>& out);

void collectKeys(const detail::Command& cmd, const detail::Command* before, int line,
                 std::vector<KeyUse>& out) {
    if (const std::string* k = literalKey(cmd, before)) out.push_back({line, k});
    for (const detail::Arg& a : cmd.args) {
        if (a.pipe) collectKeys(*a.pipe, out);
    }
}

void collectKeys(const detail::Pipeline& p, std::vector<KeyUse>& out) {
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
        // The first command has nothing piped into it, hence the null pointer. Every command gets
        // the line of its pipeline; a nested pipeline brings its own.
        collectKeys(p.cmds[i], i > 0 ? &p.cmds[i - 1] : nullptr, p.line, out);
    }
}

// Visits a node's pipeline first, then its body and its else branch, so keys in branches that a
// render might skip are found too.
void collectKeys(const detail::NodeList& nodes, std::vector<KeyUse>& out) {
    for (const detail::Node& n : nodes) {
        if (n.pipe) collectKeys(*n.pipe, out);
        collectKeys(n.list, out);
        collectKeys(n.elseList, out);
    }
}

}  // namespace

// Replaces all catalogues loaded before. A file with a bad name or content adds a problem and is
// skipped, while the others still load, so a non-empty result doesn't mean that nothing was
// loaded.
std::vector<Problem> Engine::loadCatalogues() {
    std::vector<Problem> problems;
    impl_->catalogues.clear();
    std::string rel = std::string(kCatalogueFolder) + "/";
    for (const CatalogueFile& f : catalogueFiles(impl_->themeDir / kCatalogueFolder, problems)) {
        std::string file = rel + f.name;
        // catalogueFiles returns only names with this ending, so the subtraction can't wrap:
        // "pt-br.json" has 10 characters, less 5 leaves "pt-br". A file named just ".json" gives
        // an empty tag, which languageTag refuses.
        std::string tag = f.name.substr(0, f.name.size() - kCatalogueExtension.size());
        if (!languageTag(tag)) {
            problems.push_back(
                {file, 0, "the name is not a language tag in lower case (de, pt-br)"});
            continue;
        }
        auto text = readWhole(f.path);
        auto catalogue =
            text ? parseCatalogue(*text)
                 : std::expected<detail::Catalogue, std::string>(std::unexpected(text.error()));
        if (!catalogue) {
            problems.push_back({file, 0, catalogue.error()});
            continue;
        }
        // Kept for missingTranslations, which names the catalogue in its messages.
        catalogue->file = file;
        impl_->catalogues.insert_or_assign(tag, std::move(*catalogue));
    }
    // Every page asks for the tags: they are listed once, here.
    std::vector<std::string>& tags = impl_->languages;
    tags.clear();
    for (const auto& [tag, c] : impl_->catalogues) tags.push_back(tag);
    // English is offered even without a catalogue, since the keys themselves are the English
    // texts. Because it is appended last, the sort has to follow: de, pt-br, en becomes de, en,
    // pt-br.
    if (!impl_->catalogues.contains("en")) tags.push_back("en");
    std::sort(tags.begin(), tags.end());
    return problems;
}

// The reference is to the engine's own list, which the next loadCatalogues rewrites.
const std::vector<std::string>& Engine::languages() const {
    return impl_->languages;
}

// Checks each catalogue except the English one against the literal keys in all parsed templates.
// Keys computed during a render are not seen, so an empty result doesn't prove that every text is
// translated.
std::vector<Problem> Engine::missingTranslations() const {
    std::vector<Problem> problems;
    for (const auto& [tag, catalogue] : impl_->catalogues) {
        if (tag == "en") continue;  // the keys are English
        // Marks where this language's problems begin, so that the sort below leaves those of
        // earlier languages in place.
        std::size_t first = problems.size();
        for (const auto& [name, t] : impl_->trees) {
            std::vector<KeyUse> uses;
            collectKeys(t->root, uses);
            for (const KeyUse& u : uses) {
                if (catalogue.entries.contains(*u.key)) continue;
                std::string key;
                detail::appendQuoted(key, *u.key);
                Problem p{t->file, u.line,
                          key + " has no " + tag + " translation (" + catalogue.file + ")"};
                // A key used twice on one line would give the same problem twice. The message
                // contains the tag, so problems of different languages never count as equal.
                bool seen = std::any_of(problems.begin(), problems.end(), [&](const Problem& q) {
                    return q.file == p.file && q.line == p.line && q.message == p.message;
                });
                if (!seen) problems.push_back(std::move(p));
            }
        }
        // One language's problems in the order of files and lines.
        std::stable_sort(problems.begin() + static_cast<std::ptrdiff_t>(first), problems.end(),
                         [](const Problem& a, const Problem& b) {
                             // The message is left out of the comparison: with the stable sort,
                             // problems on the same line stay in the order they were found.
                             return std::tie(a.file, a.line) < std::tie(b.file, b.line);
                         });
    }
    return problems;
}

namespace detail {

// Looks for the most specific catalogue first and then drops subtags from the end: "zh-Hant-TW" is
// tried as zh-hant-tw, zh-hant and zh. Returns null if the data has no language string or nothing
// matches. The result points into `catalogues` and is not the caller's to free.
const Catalogue* catalogueFor(const Catalogues& catalogues, const Value& data) {
    const Value* language = data.find("Language");
    if (!language || language->kind() != Value::Kind::String || catalogues.empty()) return nullptr;
    // Catalogue tags are all lower case, as loadCatalogues accepts no others, so the lookup needs
    // the same form.
    std::string tag = text::asciiLower(language->asString());
    while (!tag.empty()) {
        if (auto it = catalogues.find(tag); it != catalogues.end()) return &it->second;
        std::size_t dash = tag.rfind('-');
        if (dash == std::string::npos) break;
        tag.resize(dash);
    }
    return nullptr;
}

}  // namespace detail

}  // namespace views
