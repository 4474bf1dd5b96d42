// The view defaults, the "divide" template function, the shared page render
// and the accuracy notice.

#include "src/pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "lib/json/json.h"

#include "tests/support/process.h"

namespace solvik {
namespace {

using views::Value;

// Parses the template text as "t" and executes it with the data. Errors come back as text with a
// prefix, so that a test compares one string whether it expects output or a failure; the "t:1:" in
// expected errors is this template's name and line.
std::string run(std::string_view tmpl, const Value& data) {
    views::Engine e("unused", ".html");
    e.addFunction("divide", divideFunction);
    if (auto p = e.parse("t", tmpl); !p) return "parse error: " + p.error();
    auto r = e.execute("t", data);
    return r ? *r : "error: " + r.error();
}

TEST(TemplateDivide, CutsTheShortestQuotientToThreeMeaningfulDecimals) {
    struct Case {
        float num1, num2;
        const char* want;
    };
    // Digits are cut, not rounded: 2/3 is 0.6666667 and gives 0.666. Zeros directly after the
    // point do not use up the three digits, so 0.001234 gives 0.00123, but zeros after the first
    // non-zero decimal do, so 1.5003 gives 1.500. A whole number has no point and is never cut,
    // and negative zero loses its sign.
    const Case cases[] = {
        {1, 3, "0.333"},
        {2, 3, "0.666"},
        {-1, 3, "-0.333"},
        {10, 4, "2.5"},
        {2, 1, "2"},
        {100, 7, "14.285"},
        {1.5003f, 1, "1.500"},
        {0.001234f, 1, "0.00123"},
        {0.5f, 7, "0.0714"},
        {123456, 1, "123456"},
        {1, 0, "+Inf"},
        {-1, 0, "-Inf"},
        {0, 0, "NaN"},
        {0, 5, "0"},
        {-0.0f, 5, "0"},
        // Outside the plain range the quotient is still written without exponent.
        {1, 100000, "0.00001"},
        {2e-7f, 3, "0.0000000666"},
        {1e7f, 1, "10000000"},
        {-3e9f, 7, "-428571420"},
        {1, 1e30f, "0.000000000000000000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num1) + " / " + std::to_string(c.num2));
        EXPECT_EQ(templateDivide(c.num1, c.num2).html, c.want);
        // Inserted into a page as it is, as trusted markup.
        Value data = Value::map({{"A", c.num1}, {"B", c.num2}});
        // In the paragraph the text appears as it is. Inside the script the engine writes it as a
        // quoted string with a space on either side, which is why the expected text has two spaces
        // after the equals sign.
        EXPECT_EQ(
            run("<p>{{divide .A .B}}</p><script>var q = {{divide .A .B}};</script>", data),
            std::string("<p>") + c.want + "</p><script>var q =  \"" + c.want + "\" ;</script>");
    }
}

TEST(TemplateDivide, IsInsertedUnescapedAndTakesFloatsOrWrittenNumbers) {
    // Count is a whole number that comes from the data, not one written in the template, so divide
    // refuses it although its value equals B's.
    Value data = Value::map({{"A", 10.85f}, {"B", 7.0f}, {"Count", 7}, {"Text", "7"}});
    // The 32-bit quotient is not the float whose shortest text is 1.55; its digits go on past the
    // third decimal, so the cut leaves 1.550.
    EXPECT_EQ(run("<p>{{divide .A .B}}</p>", data), "<p>1.550</p>");
    EXPECT_EQ(run("<p title=\"{{divide 1 3}}\">{{divide 2 3.0}}</p>", data),
              "<p title=\"0.333\">0.666</p>");
    EXPECT_EQ(run("{{divide .A 2}}", data), "5.425");
    EXPECT_EQ(run("{{divide .A .Count}}", data),
              "error: t:1: error calling divide: argument 2 must be a 32-bit float, got a whole "
              "number");
    EXPECT_EQ(run("{{divide .Text .A}}", data),
              "error: t:1: error calling divide: argument 1 must be a 32-bit float, got a text");
    // The number of arguments is checked before their kinds.
    EXPECT_EQ(run("{{divide .A}}", data),
              "error: t:1: error calling divide: divide takes 2 arguments, got 1");
    // The piped value becomes the last argument, so this is A / B again and not B / A.
    EXPECT_EQ(run("{{.B | divide .A}}", data), "1.550");
}

TEST(TemplateDefaults, HoldTheDashboardNameAndBothLinkLists) {
    Config config = defaultConfig();
    config.Dashboard.Name = "Our <home>";
    config.Dashboard.HeaderLinks = std::vector<Link>{{"Docs", "/assets/docs.html", true, false},
                                                     {"Admin", "/admin", false, true}};
    // An absent list must come out as an empty list and not as nil.
    config.Dashboard.FooterLinks = std::nullopt;
    Value d = getTemplateDefaults(config);
    // The name is kept as plain text here; escaping is left to the render.
    EXPECT_EQ(d, Value::map({
                     {"DashboardName", "Our <home>"},
                     {"HeaderLinks", Value::list({Value::map({{"Label", "Docs"},
                                                              {"Destination", "/assets/docs.html"},
                                                              {"NewTab", true},
                                                              {"Primary", false}}),
                                                  Value::map({{"Label", "Admin"},
                                                              {"Destination", "/admin"},
                                                              {"NewTab", false},
                                                              {"Primary", true}})})},
                     {"FooterLinks", Value::List{}},
                 }));
    // An absent list walks as an empty one.
    EXPECT_EQ(run("[{{range .FooterLinks}}<a>{{.Label}}</a>{{end}}]", d), "[]");
}

// A tiny theme of one layout and one view, written to a temporary folder and loaded before each
// test, so that the expected page can be spelled out in full.
class AccuracyNotice : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("base.html", "<title>{{.Defaults.DashboardName}}</title>{{embed}}");
        // The view prints the number of its top-level entries, so an entry added to or dropped
        // from the shared data changes the output.
        dir_.write("accuracy-notice.html",
                   "<p>{{len .}} {{.Defaults.DashboardName}} {{.Language}}{{.LanguageQuery}} "
                   "{{.View}}</p>");
        engine_.addFunction("divide", divideFunction);
        ASSERT_TRUE(engine_.load());
        config_.Dashboard.Name = "Green & Co";
    }

    // Members are initialised in the order of declaration, and the engine takes its path from the
    // folder, so the folder must stay first.
    testsupport::TempDir dir_;
    views::Engine engine_{dir_.path(), ".html"};
    Config config_ = defaultConfig();
};

TEST_F(AccuracyNotice, RendersTheNoticeInsideTheLayoutWithTheDefaultsAndTheLanguage) {
    PageContext ctx{config_, engine_};
    web::Response res;
    // Cleared so that the 200 below can only come from the handler.
    res.status = 0;
    ASSERT_TRUE(accuracyNotice(ctx, web::Request{}, res));
    EXPECT_EQ(res.status, 200);
    // The Defaults and the three entries that every view gets.
    EXPECT_EQ(res.body, "<title>Green &amp; Co</title><p>4 Green &amp; Co en accuracy-notice</p>");
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
}

TEST_F(AccuracyNotice, ARenderErrorLeavesTheResponseAlone) {
    PageContext ctx{config_, engine_};
    web::Response res;
    // The render fails after the shared entries were put into the data but before anything is
    // written to the response, so headers and body must still be empty.
    auto r = renderPage(ctx, web::Request{}, "nosuch", Value(), res);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "render: template nosuch does not exist");
    EXPECT_TRUE(res.headers.empty());
    EXPECT_TRUE(res.body.empty());
}

TEST(DefaultTheme, LoadsSoundAndRendersTheAccuracyNotice) {
    views::Engine engine(testsupport::sourceDir() / "templates/default", ".html");
    engine.addFunction("divide", divideFunction);
    ASSERT_TRUE(engine.load());
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(engine.check().empty()) << engine.check().front().message;
    Config config = defaultConfig();
    config.Dashboard.Name = "Solvik <test>";
    config.Dashboard.HeaderLinks = std::vector<Link>{{"Docs", "/assets/docs.html", true, false},
                                                     {"Admin", "/admin", false, true}};
    config.Dashboard.FooterLinks =
        std::vector<Link>{{"Source", "https://example.org/", true, false}};
    PageContext ctx{config, engine};
    web::Response res;
    ASSERT_TRUE(accuracyNotice(ctx, web::Request{}, res));
    const std::string& page = res.body;
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("Solvik &lt;test&gt;"), std::string::npos);
    // The raw name must appear nowhere in the page, also not outside the place where the escaped
    // one was found.
    EXPECT_EQ(page.find("Solvik <test>"), std::string::npos);
    // The configured "/assets/docs.html" is written relative to the page, and NewTab adds the
    // target and rel attributes.
    EXPECT_NE(page.find("href=\"./assets/docs.html\" target=\"_blank\" rel=\"noopener\""),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("href=\"https://example.org/\""), std::string::npos);
    EXPECT_NE(page.find("Home Assistant"), std::string::npos);
}

// The default theme's catalogues, each as a map from the English text to its
// translation.
std::map<std::string, std::map<std::string, std::string>> defaultCatalogues() {
    std::map<std::string, std::map<std::string, std::string>> catalogues;
    const auto folder = testsupport::sourceDir() / "templates/default/i18n";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto doc = json::parse(text.str());
        // An ASSERT cannot be used in a function that returns a value, so a file that does not
        // parse is reported here and then skipped.
        EXPECT_TRUE(doc) << entry.path();
        if (!doc) continue;
        // The file name without its extension is the key, so de.json becomes "de".
        auto& catalogue = catalogues[entry.path().stem().string()];
        for (const json::Member& m : doc->members) catalogue[m.name] = m.value.text;
    }
    return catalogues;
}

// The blanks of a text that a page fills in: printf verbs ("%s", "%.2f",
// "%%") in order, then the names of the scripts' "{name}" placeholders.
std::vector<std::string> blanks(const std::string& text) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Verbs keep their order and repeats, because they are filled by position. Named placeholders
    // go into a set, because a translation may move or repeat them freely.
    std::vector<std::string> verbs;
    std::set<std::string> names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t j = i + 1;
        // Reads flags, width and precision in turn. For "%.2f" there are no flags or width, the
        // point and the 2 are skipped, and the f ends the verb. A space is not taken as a flag, so
        // the sign in "50 % of" is plain text.
        if (text[i] == '%') {
            while (j < text.size() &&
                   std::string_view("-+#0").find(text[j]) != std::string_view::npos)
                ++j;
            while (j < text.size() && isDigit(text[j])) ++j;
            if (j < text.size() && text[j] == '.') {
                ++j;
                while (j < text.size() && isDigit(text[j])) ++j;
            }
            if (j < text.size() && (isLetter(text[j]) || text[j] == '%')) {
                verbs.push_back(text.substr(i, j + 1 - i));
                // Resumes after the verb; otherwise the second sign of "%%" would be read as the
                // start of another one.
                i = j;
            }
        } else if (text[i] == '{') {
            while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
            // Needs at least one lower-case letter between the braces, so "{}" and "{Name}" do not
            // count.
            if (j > i + 1 && j < text.size() && text[j] == '}') {
                names.insert(text.substr(i, j + 1 - i));
                i = j;
            }
        }
    }
    // The names come last and sorted, so "{b} {a}" and "{a} {b}" give equal results while two
    // different verbs in swapped order do not.
    verbs.insert(verbs.end(), names.begin(), names.end());
    return verbs;
}

TEST(DefaultTheme, EveryLanguageTranslatesEveryTextWithTheSameBlanks) {
    views::Engine engine(testsupport::sourceDir() / "templates/default", ".html");
    engine.addFunction("divide", divideFunction);
    ASSERT_TRUE(engine.load());
    EXPECT_EQ(engine.languages(),
              (std::vector<std::string>{"da", "de", "en", "fr", "nb", "nl", "sv"}));
    // Each missing translation becomes a failure of its own, so one run lists them all.
    for (const views::Problem& p : engine.missingTranslations()) {
        ADD_FAILURE() << p.file << ":" << p.line << ": " << p.message;
    }
    const auto catalogues = defaultCatalogues();
    ASSERT_FALSE(catalogues.empty());
    // The first catalogue in key order serves as the yardstick. Checking its keys against each
    // catalogue, and each catalogue's keys against it, proves that all hold the same set. The
    // assertion above keeps begin() valid.
    const auto& [firstLanguage, first] = *catalogues.begin();
    for (const auto& [language, catalogue] : catalogues) {
        SCOPED_TRACE(language);
        // The same texts everywhere, also those that only a link's label or
        // a script asks for.
        for (const auto& [key, translation] : first) {
            EXPECT_TRUE(catalogue.contains(key)) << firstLanguage << " has \"" << key << "\"";
        }
        for (const auto& [key, translation] : catalogue) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(first.contains(key));
            EXPECT_FALSE(translation.empty());
            // The key is the English text itself, so it states which blanks the translation must
            // have.
            EXPECT_EQ(blanks(translation), blanks(key));
        }
        // Each language's setup guide is there.
        ASSERT_TRUE(catalogue.contains("./assets/docs.html"));
        // The guide's path is translated like a text, so each language can name its own file.
        // Dropping the leading "./" gives a path below the theme's folder: "./assets/docs.html" is
        // looked up as assets/docs.html there.
        const std::string guide = catalogue.at("./assets/docs.html");
        EXPECT_TRUE(std::filesystem::exists(testsupport::sourceDir() / "templates/default" /
                                            guide.substr(2)))
            << guide;
    }
}

TEST(DefaultTheme, NamesEachPageInItsTitleInThePageLanguage) {
    views::Engine engine(testsupport::sourceDir() / "templates/default", ".html");
    engine.addFunction("divide", divideFunction);
    ASSERT_TRUE(engine.load());
    Config config = defaultConfig();
    config.Dashboard.Name = "Birch & Co";
    const auto catalogues = defaultCatalogues();
    struct Case {
        const char* language;
        std::string title;
    };
    // The dash is part of what is checked: the English title has a longer one than the others. The
    // ampersand of the name arrives escaped.
    const Case cases[] = {
        {"en", "About these figures — Birch &amp; Co"},
        {"de", "Über diese Zahlen – Birch &amp; Co"},
        {"nb", "Om tallene – Birch &amp; Co"},
        {"sv", "Om siffrorna – Birch &amp; Co"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        web::Request request;
        // The language is chosen by the query alone; the request carries no Accept-Language
        // header.
        request.target = std::string("/accuracy-notice?lang=") + c.language;
        PageContext ctx{config, engine};
        web::Response res;
        ASSERT_TRUE(accuracyNotice(ctx, request, res));
        EXPECT_NE(res.body.find(std::string("<html lang=\"") + c.language + "\">"),
                  std::string::npos);
        // Matching both title tags makes the comparison cover the whole title. On failure only the
        // start of the page is printed, which is enough to show the head.
        EXPECT_NE(res.body.find("<title>" + c.title + "</title>"), std::string::npos)
            << res.body.substr(0, 1200);
    }
}

}  // namespace
}  // namespace solvik
