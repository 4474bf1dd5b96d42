// solvik-theme as a theme author runs it: check lists every problem with its
// file and line, render prints the page.

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

// Runs the built solvik-theme as a child process on theme folders made in a temporary directory,
// and compares its exit status and both output streams. Tests that need a theme call writeRequired
// first and then overwrite or add files; the other order would replace their own index.html.
// Expected outputs are mostly compared whole, so the order of the messages is checked as well as
// their wording.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A run that yields no exit status is recorded as -1, which the tool itself never returns, so it
// cannot pass for 0, 1 or 2.
ToolRun runTool(std::vector<std::string> args) {
    ChildProcess p({testsupport::buildDir() / "solvik-theme", std::move(args), {}, {}});
    auto status = p.waitExit();
    return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

// Writes the smallest theme that check accepts. The names must match the tool's own list of
// required templates: one added there and not here makes the tests that expect status 0 fail.
void writeRequired(const TempDir& dir) {
    dir.write("base.html", "<main>{{embed}}</main>");
    for (const char* v : {"index", "login", "admin", "restart", "accuracy-notice"}) {
        dir.write(std::string(v) + ".html", v);
    }
}

TEST(ThemeTool, CheckListsEveryProblemWithFileAndLine) {
    TempDir dir;
    writeRequired(dir);
    dir.write("index.html", "ok\n{{end}}");
    // With .A set the branch ends inside the href value; without it, in element text. The two ends
    // differ, which is the error expected below.
    dir.write("partials/card.html", "{{if .A}}<a href=\"{{end}}");
    dir.write("partials/more.html", "{{template \"nosuch\"}}");
    ToolRun r = runTool({"check", dir.path().string()});
    EXPECT_EQ(r.status, 1);
    // The parse error comes first, then the problems found across templates, then the required
    // names. index.html appears twice because a template that fails to parse is also absent from
    // the engine.
    EXPECT_EQ(r.out,
              "index.html:2: unexpected {{end}}\n"
              "partials/card.html:1: the branches of {{if}} end in different contexts: the start "
              "of a URL in a double-quoted attribute and element text\n"
              "partials/more.html:1: no such template \"nosuch\"\n"
              "index.html: missing; the server renders it, so every theme needs it\n");
}

TEST(ThemeTool, CheckListsTheTextsEachCatalogueLacksAndCataloguesThatDoNotParse) {
    TempDir dir;
    writeRequired(dir);
    dir.write("index.html", "<h1>{{t \"Daily use\"}}</h1>\n<p>{{t \"Updated %s\" .When}}</p>");
    dir.write("partials/nav.html", "\n{{t \"Settings\"}} {{t \"Daily use\"}}");
    dir.write("i18n/de.json", R"({"Daily use": "Tagesverbrauch", "Settings": "Einstellungen"})");
    dir.write("i18n/sv.json", R"({"Settings": "Inst\u00e4llningar"})");
    // The comma before the closing brace is the syntax error. Counted from 0, that brace is
    // character 29, the offset in the message.
    dir.write("i18n/fr.json", R"({"Daily use": "Consommation",})");
    ToolRun r = runTool({"check", dir.path().string()});
    EXPECT_EQ(r.status, 1);
    // Missing texts are grouped by catalogue, then by file and line. "Daily use" is listed for sv
    // once per template that uses it, and fr, which did not parse, adds no lines of its own.
    EXPECT_EQ(r.out,
              "i18n/fr.json: invalid character '}' (syntax error) at offset 29\n"
              "index.html:2: \"Updated %s\" has no de translation (i18n/de.json)\n"
              "index.html:1: \"Daily use\" has no sv translation (i18n/sv.json)\n"
              "index.html:2: \"Updated %s\" has no sv translation (i18n/sv.json)\n"
              "partials/nav.html:2: \"Daily use\" has no sv translation (i18n/sv.json)\n");

    // Complete catalogues pass.
    dir.write("i18n/fr.json", R"({"Daily use": "Consommation", "Updated %s": "Mis à jour %s",
                                  "Settings": "Réglages"})");
    dir.write("i18n/de.json", R"({"Daily use": "Tagesverbrauch", "Settings": "Einstellungen",
                                  "Updated %s": "Aktualisiert %s"})");
    // An empty catalogue parses but translates nothing, so the single text still in use is
    // reported for sv. The entries of de and fr that no template uses any more are not problems.
    dir.write("i18n/sv.json", "{}");
    dir.write("index.html", "{{t \"Settings\"}}");
    dir.write("partials/nav.html", "");
    ToolRun ok = runTool({"check", dir.path().string()});
    EXPECT_EQ(ok.status, 1);
    EXPECT_EQ(ok.out, "index.html:1: \"Settings\" has no sv translation (i18n/sv.json)\n");
    dir.write("i18n/sv.json", R"({"Settings": "Inställningar"})");
    ToolRun done = runTool({"check", dir.path().string()});
    EXPECT_EQ(done.status, 0) << done.out;
}

TEST(ThemeTool, RenderTranslatesIntoTheDataLanguage) {
    TempDir dir;
    writeRequired(dir);
    dir.write("index.html", "{{t \"Updated %s\" .When}}");
    // The angle brackets stand in the translation, not in the data: the expected page shows them
    // as references, so text from a catalogue is escaped like any other value.
    dir.write("i18n/de.json", R"({"Updated %s": "Aktualisiert <%s>"})");
    dir.write("data.json", R"({"Language": "de", "When": "08:00"})");
    ToolRun r =
        runTool({"render", dir.path().string(), "index", (dir.path() / "data.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<main>Aktualisiert &lt;08:00&gt;</main>");
}

// The baseline for the other tests: the required files alone give no problem, so whatever another
// test sees reported comes from the files it adds.
TEST(ThemeTool, CheckPassesASoundTheme) {
    TempDir dir;
    writeRequired(dir);
    ToolRun r = runTool({"check", dir.path().string()});
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(ThemeTool, RenderPrintsTheViewInsideBase) {
    TempDir dir;
    writeRequired(dir);
    dir.write("index.html", "{{.Defaults.DashboardName}} {{divide .A 4.0}} {{.N}}");
    // 10.0 is read as a float and divided by 4.0 gives 2.5, while 3 stays a whole number and
    // prints without a point. The file has no "Defaults", so the name on the page comes from the
    // defaults that render adds.
    dir.write("data.json", R"({"A": 10.0, "N": 3})");
    ToolRun r =
        runTool({"render", dir.path().string(), "index", (dir.path() / "data.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<main>Solvik 2.5 3</main>");

    // An unknown view is an error of the render, hence status 1, not the 2 of a wrong command
    // line.
    ToolRun missing =
        runTool({"render", dir.path().string(), "nosuch", (dir.path() / "data.json").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "solvik-theme: render: template nosuch does not exist\n");
}

TEST(ThemeTool, HelpDescribesTheEscapingRules) {
    ToolRun r = runTool({"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first piece stands in the usage text and the others in the language text, so this also
    // shows that --help prints both.
    for (const char* rule :
         {"solvik-theme check <folder>", "about:invalid#blocked", "srcdoc",
          "no value can end the element", "{{if .On}} checked{{end}}", "{{t \"Daily use\"}}",
          "i18n/<lang>.json", "Language", "<svg> and <math>", "<noscript>", "HTML-like comments"}) {
        EXPECT_NE(r.out.find(rule), std::string::npos) << rule;
    }
    ToolRun wrong = runTool({"nosuch"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.err.starts_with("usage: solvik-theme check <folder>\n")) << wrong.err;
}

}  // namespace
