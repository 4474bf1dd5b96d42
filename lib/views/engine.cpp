// Values, the template set of a theme, loading and rendering.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/text/text.h"
#include "lib/views/internal.h"

namespace views {

namespace fs = std::filesystem;

// ---- Value -------------------------------------------------------------------

Value Value::literal(Value number) {
    // Only the flag changes: the number keeps its kind and value, and because it is taken by value
    // the caller's copy stays unmarked.
    number.literal_ = true;
    return number;
}

// A nil value turns into an empty map on its first set, so nested data can be built without
// creating each level first. An existing key has its value replaced, and the returned reference is
// to the stored value, not to the argument.
Value& Value::set(std::string key, Value value) {
    if (isNil()) v_ = Map{};
    return asMap().insert_or_assign(std::move(key), std::move(value)).first->second;
}

// Like set, this turns nil into an empty container first. The reference returned is to the new
// last element.
Value& Value::push(Value value) {
    if (isNil()) v_ = List{};
    return asList().emplace_back(std::move(value));
}

// Gives null both for a missing key and for a value that is not a map, nil included. The pointer
// leads into this map's own storage, so it must not outlive the entry.
const Value* Value::find(std::string_view key) const {
    if (kind() != Kind::Map) return nullptr;
    const Map& m = asMap();
    // Templates look keys up in small maps all the time (the view data, a
    // link): there a walk that compares lengths first beats the tree's
    // ordered string comparisons.
    constexpr std::size_t kWalkedMapSize = 8;
    // A map of 8 entries is still walked; from 9 on the ordered lookup below is used. Both paths
    // must give the same answer, as the size only selects the faster one.
    if (m.size() <= kWalkedMapSize) {
        for (const auto& [k, v] : m) {
            if (k.size() == key.size() && std::string_view(k) == key) return &v;
        }
        return nullptr;
    }
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Zero, nil and whatever is empty count as false. Strings are judged by length alone, so "0" and
// "false" are true.
bool Value::truth() const {
    switch (kind()) {
        case Kind::Nil:
            return false;
        case Kind::Bool:
            return asBool();
        case Kind::Int:
            return asInt() != 0;
        case Kind::Float:
            return asFloat() != 0;
        case Kind::String:
            return !asString().empty();
        case Kind::Markup:
            return !asMarkup().html.empty();
        case Kind::List:
            return !asList().empty();
        case Kind::Map:
            return !asMap().empty();
    }
    return false;
}

std::string Value::text() const {
    std::string s;
    detail::appendText(s, *this);
    return s;
}

// ---- Engine ------------------------------------------------------------------

namespace {

// Most contexts an {{embed}} may stand in across one theme; each makes every
// template be prepared once more.
constexpr std::size_t kMaxEmbedContexts = 16;

}  // namespace

// The first tree of the parsed list is the file's own template and replaces any earlier one of
// that name; the rest are the templates defined inside it. When parsing fails nothing is stored,
// and the error reads "name:line: message". Programs are not built here, so callers must run
// prepareAll afterwards.
std::expected<void, std::string> Engine::Impl::addFile(const std::string& name,
                                                       const std::string& file,
                                                       std::string_view text) {
    auto parsed = detail::parseTemplate(name, file, text, functionIndex);
    if (!parsed) {
        return std::unexpected(name + ":" + std::to_string(parsed.error().line) + ": " +
                               parsed.error().message);
    }
    auto& list = *parsed;
    trees.insert_or_assign(name, list.front());
    for (std::size_t i = 1; i < list.size(); ++i) {
        auto& t = list[i];
        // A block's own body is only the default: any other definition wins.
        if (t->isBlock && trees.contains(t->name)) continue;
        // A definition that is no block replaces what is there, so among several the one added
        // last wins, while among blocks of one name the first stays.
        trees.insert_or_assign(t->name, t);
    }
    return {};
}

const detail::Tree* Engine::Impl::tree(std::string_view name) const {
    auto it = trees.find(name);
    return it == trees.end() ? nullptr : it->second.get();
}

// A tree holds one program per start context, and the whole context has to match. Null means the
// tree was not prepared for this context.
const detail::Program* Engine::Impl::program(const detail::Tree& t,
                                             const detail::Context& c) const {
    for (const auto& p : t.programs) {
        if (p->start == c) return p.get();
    }
    return nullptr;
}

// Rebuilds everything from the trees, since a newly added template can change what others refer
// to. The first pass prepares each tree for the default context, and preparing is also what fills
// embedContexts. With 3 embed contexts, each tree is prepared 4 times.
void Engine::Impl::prepareAll() {
    for (auto& [name, t] : trees) t->programs.clear();
    embedContexts.clear();
    for (auto& [name, t] : trees) detail::prepare(*this, *t, detail::Context{});
    // The view of a render is placed where the layout's {{embed}} stands.
    for (std::size_t done = 0; done < embedContexts.size() && done < kMaxEmbedContexts; ++done) {
        // Copied, because preparing may append to embedContexts while this loop runs; the loop
        // condition reads the size afresh for the same reason.
        detail::Context c = embedContexts[done];
        for (auto& [name, t] : trees) detail::prepare(*this, *t, c);
    }
}

Engine::Engine(std::filesystem::path themeDir, std::string extension)
    : impl_(std::make_unique<Impl>()) {
    impl_->themeDir = std::move(themeDir);
    impl_->extension = std::move(extension);
}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
Engine::~Engine() = default;

// The index is the function's position in the list, so entries are only appended. Registering a
// name again points it at the new entry and leaves the old one in place. The parser is handed this
// index, so functions belong before the templates that use them.
void Engine::addFunction(std::string name, Function fn) {
    int index = static_cast<int>(impl_->functions.size());
    impl_->functionIndex.insert_or_assign(name, index);
    impl_->functions.push_back(detail::CustomFunction{std::move(name), std::move(fn)});
}

namespace {

// Adds the template files of a directory tree to the engine, depth first. The first error ends the
// walk, and files added before it stay.
struct Walker {
    Engine::Impl& impl;

    std::expected<void, std::string> walk(const fs::path& dir, const std::string& rel) {
        std::error_code ec;
        std::vector<std::string> names;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected("open " + dir.string() + ": " + text::systemReason(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        // A failed increment makes the iterator equal to the end, so the loop stops and the error
        // is seen only here.
        if (ec) return std::unexpected("read " + dir.string() + ": " + text::systemReason(ec));
        // Directory order is unspecified, and the order of adding decides which of two equal names
        // wins; sorting makes that the same on every machine.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            fs::path p = dir / n;
            // Does not follow links, so a link to a directory is not descended into and cannot
            // make the walk loop.
            auto st = fs::symlink_status(p, ec);
            if (ec) return std::unexpected("lstat " + p.string() + ": " + text::systemReason(ec));
            if (fs::is_directory(st)) {
                if (auto r = walk(p, rel + n + "/"); !r) return r;
                continue;
            }
            if (!n.ends_with(impl.extension)) continue;
            std::ifstream in(p, std::ios::binary);
            if (!in) {
                std::error_code open(errno, std::generic_category());
                return std::unexpected("open " + p.string() + ": " + text::systemReason(open));
            }
            std::ostringstream text;
            text << in.rdbuf();
            if (in.bad()) return std::unexpected("read " + p.string() + ": input/output error");
            // With rel "blog/", entry "post.html" and extension ".html", the file is
            // "blog/post.html" and the template is named "blog/post".
            std::string file = rel + n;
            std::string name = file.substr(0, file.size() - impl.extension.size());
            if (auto r = impl.addFile(name, file, text.str()); !r) return r;
        }
        return {};
    }
};

}  // namespace

std::expected<void, std::string> Engine::load() {
    if (impl_->loaded) return {};
    impl_->loaded = true;
    std::error_code ec;
    std::expected<void, std::string> result;
    // Unlike the entries inside it, the theme directory itself may be a link, as status follows
    // it.
    auto st = fs::status(impl_->themeDir, ec);
    if (ec) {
        result =
            std::unexpected("lstat " + impl_->themeDir.string() + ": " + text::systemReason(ec));
    } else if (!fs::is_directory(st)) {
        result = std::unexpected("open " + impl_->themeDir.string() + ": not a directory");
    } else {
        result = Walker{*impl_}.walk(impl_->themeDir, "");
    }
    // Runs even after a failed walk, so that the templates read before the error can still be
    // checked and rendered.
    impl_->prepareAll();
    std::vector<Problem> catalogues = loadCatalogues();
    // A template error takes precedence; of the catalogue problems only the first is reported.
    if (result && !catalogues.empty()) {
        const Problem& p = catalogues.front();
        result = std::unexpected((impl_->themeDir / p.file).string() + ": " + p.message);
    }
    return result;
}

// Every call prepares the whole set again, also when this text fails to parse. Without a file
// name, the template's name stands in for it in problems.
std::expected<void, std::string> Engine::parse(std::string name, std::string_view text,
                                               std::string file) {
    auto r = impl_->addFile(name, file.empty() ? name : file, text);
    impl_->prepareAll();
    return r;
}

bool Engine::has(std::string_view name) const {
    return impl_->tree(name) != nullptr;
}

std::vector<std::string> Engine::names() const {
    std::vector<std::string> r;
    for (const auto& [name, t] : impl_->trees) r.push_back(name);
    return r;
}

std::vector<Problem> Engine::check() const {
    std::vector<Problem> problems;
    for (const auto& [name, t] : impl_->trees) {
        std::string fileName = t->file;
        if (auto dot = fileName.rfind('.'); dot != std::string::npos) fileName.resize(dot);
        auto add = [&](int line, const std::string& msg) {
            // Name a template defined inside a file; a file's own template is the file.
            std::string message =
                name == t->file || name == fileName ? msg : "template \"" + name + "\": " + msg;
            Problem pr{t->file, line, std::move(message)};
            // A template prepared for several contexts tends to meet the same problem in each, so
            // one with equal file, line and message is listed once.
            for (const Problem& q : problems) {
                if (q.file == pr.file && q.line == pr.line && q.message == pr.message) return;
            }
            problems.push_back(std::move(pr));
        };
        for (const auto& p : t->programs) {
            if (!p->error.empty()) add(p->errorLine, p->errorMessage);
            for (const auto& [line, msg] : p->notes) add(line, msg);
        }
    }
    return problems;
}

// Runs the layout from the default context and hands the view along for its {{embed}}. Output is
// returned only when the run succeeds, so a failure never yields half a page.
std::expected<std::string, std::string> Engine::render(std::string_view view, const Value& data,
                                                       std::string_view layout) const {
    const detail::Tree* v = impl_->tree(view);
    if (!v) return std::unexpected("render: template " + std::string(view) + " does not exist");
    const detail::Tree* l = impl_->tree(layout);
    if (!l) return std::unexpected("render: layout " + std::string(layout) + " does not exist");
    const detail::Program* prog = impl_->program(*l, detail::Context{});
    if (!prog) return std::unexpected("render: layout " + std::string(layout) + " is not prepared");
    std::string out;
    // Pages of a theme are some kilobytes; one reservation saves the regrowth.
    out.reserve(32 * 1024);
    if (auto r = detail::run(*impl_, *prog, data, v, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::string, std::string> Engine::execute(std::string_view name,
                                                        const Value& data) const {
    const detail::Tree* t = impl_->tree(name);
    if (!t) return std::unexpected("render: template " + std::string(name) + " does not exist");
    const detail::Program* prog = impl_->program(*t, detail::Context{});
    if (!prog) return std::unexpected("render: template " + std::string(name) + " is not prepared");
    std::string out;
    // No view is passed, as this template runs on its own, without a layout.
    if (auto r = detail::run(*impl_, *prog, data, nullptr, out); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

}  // namespace views
