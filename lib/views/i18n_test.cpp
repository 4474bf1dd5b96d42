// Translations: the catalogues of a theme's i18n/ folder, {{t}} in the
// render's language with its fallbacks, and what a hostile or broken
// catalogue can do.

#include <gtest/gtest.h>

#include "lib/views/engine.h"
#include "tests/support/process.h"

namespace {

using testsupport::TempDir;
using views::Engine;
using views::Value;

using Names = std::vector<std::string>;

// A theme with German and Brazilian Portuguese catalogues.
class Translations : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so this runs before each one, and the tests
    // add their own catalogues and templates on top of these files.
    void SetUp() override {
        dir_.write("base.html", "<main>{{embed}}</main>");
        // The last entry takes its verbs in another order than its key, which shows whose verbs
        // consume the arguments. "100%" holds a bare percent sign that formatting would trip over.
        // "Settings" is left out on purpose for the fallback and missing-translation tests.
        dir_.write("i18n/de.json",
                   R"({"Daily use": "Täglicher Verbrauch", "Updated %s": "Aktualisiert %s",
                       "100%": "100 %", "Two %s %d": "Zwei %d %s"})");
        dir_.write("i18n/pt-br.json", R"({"Daily use": "Uso diário"})");
        // A file without the .json ending must neither fail the load nor appear among the
        // languages.
        dir_.write("i18n/notes.txt", "not a catalogue");
    }

    // Renders `view` (a template of its own) with the data.
    std::string render(const std::string& view, const Value& data) {
        // The view is written before the engine loads, and each call overwrites the last one's
        // view.html, so a table of cases can share one folder.
        dir_.write("view.html", view);
        Engine e(dir_.path(), ".html");
        if (auto r = e.load(); !r) return "load error: " + r.error();
        auto page = e.render("view", data, "base");
        // This branch is for a failure of the render as a whole. An error inside the view does not
        // reach it: the layout is still returned, with the message standing where the view would
        // be.
        return page ? *page : "error: " + page.error();
    }

    TempDir dir_;
};

// "Sub" has no "Language" of its own, so a template called with it translates only if the language
// comes from the render's data and not from the current dot.
Value inLanguage(Value language) {
    return Value::map(
        {{"Language", std::move(language)}, {"When", "08:00"}, {"Sub", Value::map({{"X", 1}})}});
}

TEST_F(Translations, TextsFollowTheRenderLanguageAndFallBackToTheKey) {
    struct Case {
        const char* name;
        Value language;
        const char* view;
        const char* want;  // inside <main>
    };
    // A tag is compared in lower case, then shortened: "de-AT" becomes "de-at", then finds "de".
    // It never gets longer, so "pt" does not find "pt-br". For the piped case the arguments are 2
    // and then "08:00"; the German "Zwei %d %s" consumes them in that order and gives "Zwei 2
    // 08:00", where the key's "%s %d" would meet them with the wrong kinds.
    const Case cases[] = {
        {"a catalogue entry", "de", R"({{t "Daily use"}})", "Täglicher Verbrauch"},
        {"a tag in another letter case", "DE", R"({{t "Daily use"}})", "Täglicher Verbrauch"},
        {"a region of a language with a catalogue", "de-AT", R"({{t "Daily use"}})",
         "Täglicher Verbrauch"},
        {"a catalogue with a region", "pt-BR", R"({{t "Daily use"}})", "Uso diário"},
        {"the language of a regional catalogue alone", "pt", R"({{t "Daily use"}})", "Daily use"},
        {"a language without a catalogue", "fr", R"({{t "Daily use"}})", "Daily use"},
        {"no language", Value(), R"({{t "Daily use"}})", "Daily use"},
        {"a language that is no text", 3, R"({{t "Daily use"}})", "Daily use"},
        {"a key the catalogue lacks", "de", R"({{t "Settings"}})", "Settings"},
        {"no arguments: no formatting", "de", R"({{t "100%"}})", "100 %"},
        {"with arguments, the translation is the format", "de", R"({{t "Updated %s" .When}})",
         "Aktualisiert 08:00"},
        {"the key is the format without a translation", "fr", R"({{t "Updated %s" .When}})",
         "Updated 08:00"},
        {"a piped argument comes last", "de", R"({{.When | t "Two %s %d" 2}})", "Zwei 2 08:00"},
        {"inside a template called with another value", "de",
         R"({{define "p"}}{{t "Daily use"}}{{.X}}{{end}}{{template "p" .Sub}})",
         "Täglicher Verbrauch1"},
        {"a variable as the key", "de", R"({{$k := "Daily use"}}{{t $k}})", "Täglicher Verbrauch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.view, inLanguage(c.language)),
                  std::string("<main>") + c.want + "</main>");
    }
}

TEST_F(Translations, AKeyThatIsNoTextFailsTheView) {
    // The message takes the place of the view's output between the layout's tags, prefixed with
    // the template's name and line.
    EXPECT_EQ(render("{{t 3}}", inLanguage("de")),
              "<main>view:1: t needs a string to translate, not an integer</main>");
    // The key itself counts as the first argument, hence "at least 1".
    EXPECT_EQ(render("{{t}}", inLanguage("de")),
              "<main>view:1: wrong number of arguments for t: want at least 1, got 0</main>");
}

TEST_F(Translations, AHostileTranslationIsEscapedForWhereItLands) {
    // The raw string needs its own delimiter, because the "Link" entry contains a parenthesis
    // followed by a quote, which would end a plain one.
    dir_.write("i18n/xx.json", R"json({"Hello": "\"><script>alert(1)</script>",
                                       "Quote": "');alert(1);//</script>",
                                       "Link": "javascript:alert(1)",
                                       "At %s": "<img src=x onerror=alert(1)>%s"})json");
    std::string page = render(R"(<p title="{{t "Hello"}}">{{t "Hello"}}</p><a href="{{t "Link"}}">)"
                              R"(<script>var s = {{t "Quote"}}; var q = '{{t "Quote"}}';</script>)"
                              R"({{t "At %s" .When}})",
                              inLanguage("xx"));
    EXPECT_EQ(page,
              "<main><p title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"
              "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"
              "<a href=\"about:invalid#blocked\">"
              "<script>var s =  \"\\u0027);alert(1);//\\u003c/script\\u003e\" ; "
              "var q = '\\u0027);alert(1);//\\u003c/script\\u003e';</script>"
              "&lt;img src=x onerror=alert(1)&gt;08:00</main>");
}

TEST_F(Translations, LanguagesAreTheCataloguesAndEnglish) {
    Engine e(dir_.path(), ".html");
    ASSERT_TRUE(e.load());
    // "en" is listed although no en.json exists.
    EXPECT_EQ(e.languages(), (Names{"de", "en", "pt-br"}));

    // A theme without an i18n folder loads without error.
    TempDir bare;
    bare.write("base.html", "{{embed}}");
    Engine none(bare.path(), ".html");
    ASSERT_TRUE(none.load());
    EXPECT_EQ(none.languages(), (Names{"en"}));
}

TEST_F(Translations, ABadCatalogueIsALoadErrorAndItsLanguageIsLeftOut) {
    struct Case {
        const char* file;
        const char* text;
        const char* reason;
    };
    // The cases cover three kinds of fault: JSON of the wrong shape, text that is not JSON (an
    // empty file included), and a file name that is no lower-case tag, even when its content is
    // valid.
    const Case cases[] = {
        {"fr.json", "[\"Daily use\"]", "a catalogue is a JSON object of strings, not an array"},
        {"fr.json", "\"Daily use\"", "a catalogue is a JSON object of strings, not a string"},
        {"fr.json", R"({"Daily use": "Consommation", "Settings": 3})",
         "the translation of \"Settings\" is number, not a string"},
        {"fr.json", R"({"Daily use": {"one": "x"}})",
         "the translation of \"Daily use\" is object, not a string"},
        {"fr.json", "{\"Daily use\": ", "unexpected end of JSON input"},
        {"fr.json", "", "unexpected end of JSON input"},
        {"FR.json", R"({"Daily use": "Consommation"})",
         "the name is not a language tag in lower case (de, pt-br)"},
        {"f.json", R"({"Daily use": "Consommation"})",
         "the name is not a language tag in lower case (de, pt-br)"},
        {"fr_ca.json", R"({"Daily use": "Consommation"})",
         "the name is not a language tag in lower case (de, pt-br)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        // Each case gets its own folder, so that a bad file from one case cannot cause the error
        // expected in the next.
        TempDir dir;
        dir.write("base.html", "<main>{{embed}}</main>");
        dir.write("index.html", R"({{t "Daily use"}})");
        dir.write("i18n/de.json", R"({"Daily use": "Täglicher Verbrauch"})");
        dir.write(std::string("i18n/") + c.file, c.text);
        Engine e(dir.path(), ".html");
        auto r = e.load();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (dir.path() / "i18n" / c.file).string() + ": " + c.reason);
        // A failed load still leaves a usable engine. One bad entry drops the whole catalogue:
        // "Consommation" is valid beside the numeric "Settings", yet the French page below shows
        // the key.
        EXPECT_EQ(e.languages(), (Names{"de", "en"}));
        // The templates and the sound catalogue still work.
        EXPECT_EQ(e.render("index", Value::map({{"Language", "fr"}}), "base").value_or("error"),
                  "<main>Daily use</main>");
        EXPECT_EQ(e.render("index", Value::map({{"Language", "de"}}), "base").value_or("error"),
                  "<main>Täglicher Verbrauch</main>");
    }
}

TEST_F(Translations, ATemplateErrorIsReportedBeforeACatalogueError) {
    // Both files are broken, but load returns one error, the template's. The catalogues are still
    // read after it: de and pt-br are listed, and fr is not.
    dir_.write("i18n/fr.json", "[]");
    dir_.write("index.html", "{{end}}");
    Engine e(dir_.path(), ".html");
    auto r = e.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "index:1: unexpected {{end}}");
    EXPECT_EQ(e.languages(), (Names{"de", "en", "pt-br"}));
}

TEST_F(Translations, MissingTranslationsNameEveryUseOfALiteralKey) {
    // No data is given, so the uses are found in the parsed templates: inside an untaken {{if}},
    // in a nested pipeline, and as a literal piped into t. The key from .Dynamic is not known
    // before a render and is not reported.
    dir_.write("index.html",
               "{{t \"Daily use\"}}\n"
               "{{if .A}}{{t \"Settings\"}}{{end}}\n"
               "{{printf \"%s!\" (t \"Sign in\")}}\n"
               "{{\"Restart\" | t}} {{t .Dynamic}} {{t \"100%\"}}\n");
    dir_.write("partials/card.html", "{{define \"card\"}}\n\n{{t \"Settings\"}}{{end}}");
    Engine e(dir_.path(), ".html");
    ASSERT_TRUE(e.load());
    std::vector<std::string> got;
    for (const views::Problem& p : e.missingTranslations()) {
        got.push_back(p.file + ":" + std::to_string(p.line) + ": " + p.message);
    }
    // Problems are grouped by language, then by file and line. "100%" appears only for pt-br since
    // German has it, and "Settings" appears once for each place that uses it.
    EXPECT_EQ(got, (Names{
                       "index.html:2: \"Settings\" has no de translation (i18n/de.json)",
                       "index.html:3: \"Sign in\" has no de translation (i18n/de.json)",
                       "index.html:4: \"Restart\" has no de translation (i18n/de.json)",
                       "partials/card.html:3: \"Settings\" has no de translation (i18n/de.json)",
                       "index.html:2: \"Settings\" has no pt-br translation (i18n/pt-br.json)",
                       "index.html:3: \"Sign in\" has no pt-br translation (i18n/pt-br.json)",
                       "index.html:4: \"Restart\" has no pt-br translation (i18n/pt-br.json)",
                       "index.html:4: \"100%\" has no pt-br translation (i18n/pt-br.json)",
                       "partials/card.html:3: \"Settings\" has no pt-br translation "
                       "(i18n/pt-br.json)",
                   }));
}

}  // namespace
