#pragma once
// The theme template engine: values handed to templates, the template set of
// one theme, and rendering a view inside a layout. The language is described
// for theme authors in the theme guide; in short: {{actions}} in HTML text,
// every value escaped for the HTML context it lands in.
//
// Life cycle: construct an Engine, add the program's functions, load() the
// theme once (or parse() templates from text), then render() from any number
// of threads at once. After loading, the engine is immutable: render() and the
// other const members take no lock and are safe to call concurrently.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace views {

// Text that is trusted HTML: inserted unchanged where markup is expected,
// with its tags removed in titles and attribute values.
struct Markup {
    std::string html;
    bool operator==(const Markup&) const = default;
};

// A value handed to a template: nil, bool, 64-bit integer, 32-bit float, text,
// trusted markup, list, or string-keyed map (walked in byte order of keys).
// A plain value: copying copies the whole tree.
class Value {
  public:
    enum class Kind : std::uint8_t { Nil, Bool, Int, Float, String, Markup, List, Map };
    using List = std::vector<Value>;
    using Map = std::map<std::string, Value, std::less<>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
        : v_(static_cast<std::int64_t>(i)) {}
    Value(float f) : v_(f) {}
    // Doubles are not view data: every number of the program is a 32-bit float.
    Value(double) = delete;
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(views::Markup m) : v_(std::move(m)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}

    // Value::map({{"Key", 1}, {"Other", "text"}}), Value::list({1, 2, 3}).
    static Value map(std::initializer_list<Map::value_type> entries) { return Value(Map(entries)); }
    static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
    // A number as written in a template's text ({{divide 1 3}}): functions may
    // take it for a float where they would refuse an integer of the data.
    static Value literal(Value number);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNil() const { return kind() == Kind::Nil; }
    bool isLiteral() const { return literal_; }

    // Accessors; each requires the matching kind.
    bool asBool() const { return std::get<bool>(v_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
    float asFloat() const { return std::get<float>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const views::Markup& asMarkup() const { return std::get<views::Markup>(v_); }
    const List& asList() const { return std::get<List>(v_); }
    const Map& asMap() const { return std::get<Map>(v_); }
    List& asList() { return std::get<List>(v_); }
    Map& asMap() { return std::get<Map>(v_); }

    // Building: set() requires a map (or nil, which becomes an empty map);
    // push() a list (or nil, which becomes an empty list).
    Value& set(std::string key, Value value);
    Value& push(Value value);
    // The map entry of that key, or nullptr (also for a value that is no map).
    const Value* find(std::string_view key) const;

    // The template truth: false, 0, nil, "", empty list and map are false.
    bool truth() const;
    // The text form templates print: strings as they are, integers in
    // decimal, floats in their shortest form, nil as nothing, [a b], map[k:v].
    std::string text() const;

    bool operator==(const Value& o) const { return v_ == o.v_; }

  private:
    std::variant<std::monostate, bool, std::int64_t, float, std::string, views::Markup, List, Map>
        v_;
    bool literal_ = false;
};

// A template function of the program. It gets the evaluated arguments and
// returns a value or the error that stops the template. Called from many
// renders at once: it must be safe to call concurrently.
using Function = std::function<std::expected<Value, std::string>(std::span<const Value> args)>;

// One problem found while checking a theme: the file (relative to the theme
// folder, "index.html"; the template name for templates parsed from text),
// the line, and the message.
struct Problem {
    std::string file;
    int line = 0;
    std::string message;
};

class Engine {
  public:
    // themeDir is the theme folder; extension (".html") marks template files.
    // The function "embed" is known from the start.
    Engine(std::filesystem::path themeDir, std::string extension);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Adds a function that templates can call by name; before load()/parse().
    void addFunction(std::string name, Function fn);

    // Reads every template file below the theme folder, at any depth, walking
    // names in byte order (a folder's entries sorted, subfolders walked where
    // they sort). A template is named by its relative path without the
    // extension ("partials/header"). The first file that cannot be read or
    // parsed (or a folder that cannot be listed) stops the walk with its
    // error; the templates before it stay. Then reads the catalogues (see
    // loadCatalogues): a bad one is the error when the walk had none
    // ("<path>: <reason>"), and the templates stay loaded. Runs once: later
    // calls do nothing. Not safe to run concurrently with anything else.
    std::expected<void, std::string> load();

    // Parses one template from text under `name` into the set, as load() does
    // for a file (tests, tools); `file` names it in check()'s problems (the
    // name when empty). Not safe to run concurrently with anything.
    std::expected<void, std::string> parse(std::string name, std::string_view text,
                                           std::string file = {});

    // Reads the theme's translation catalogues, <theme folder>/i18n/<lang>.json
    // (load() calls it): each one JSON object mapping a text as the templates
    // write it (English) to its translation, named by its language tag in
    // lower case ("de", "pt-br"). A folder without i18n/ has none. Returns one
    // problem per catalogue that cannot be read, is not an object of strings,
    // or is not named by a tag (file "i18n/<name>", line 0); that language is
    // left out. Replaces the catalogues read before. Not safe to run
    // concurrently with anything.
    std::vector<Problem> loadCatalogues();

    // The language tags that have a catalogue, and "en" (the templates' own
    // language), sorted; as of the last load.
    const std::vector<std::string>& languages() const;

    // Every use of {{t "literal"}} whose text a catalogue lacks, one problem
    // per use and language (English needs none), with the template's file
    // and line; empty when every catalogue is complete.
    std::vector<Problem> missingTranslations() const;

    // Whether the set holds a template of that name.
    bool has(std::string_view name) const;
    // Every template name of the set, sorted.
    std::vector<std::string> names() const;

    // Every problem of preparing each template's actions for their HTML
    // contexts (branches ending in different contexts, actions where no value
    // is safe), for every context a template is used in, and every call of a
    // template that the set does not hold. Empty for a sound set.
    std::vector<Problem> check() const;

    // Executes `layout` with `data`; its {{embed}} executes `view` with the
    // same data at that place. Errors: "render: template <view> does not
    // exist", "render: layout <layout> does not exist", or the layout's
    // execution error (nothing of the page is returned then). A view that
    // fails inside embed keeps its output up to the last point where the page
    // was back in element text (none of it where embed stands elsewhere),
    // followed by the error text escaped for that place, and the layout goes
    // on in the context it was written for. {{t}} translates into
    // the language that data's "Language" entry names (see translate()).
    std::expected<std::string, std::string> render(std::string_view view, const Value& data,
                                                   std::string_view layout) const;

    // Executes one template alone (no view: {{embed}} is an error), with
    // {{t}} as in render().
    std::expected<std::string, std::string> execute(std::string_view name, const Value& data) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace views
