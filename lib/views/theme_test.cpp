// Loading a theme folder: which files become templates, their names, the
// order of the walk, and what a failed load leaves usable.

#include <gtest/gtest.h>

#include "lib/views/engine.h"
#include "tests/support/process.h"

namespace {

using testsupport::TempDir;
using views::Engine;
using views::Value;

using Names = std::vector<std::string>;

// Only names that end in the extension count, so "page.html.bak" is passed over although it
// contains ".html".
TEST(Theme, EveryHtmlFileAtAnyDepthIsATemplateNamedByItsPath) {
    TempDir dir;
    dir.write("index.html", "index");
    dir.write("Login.html", "login");
    dir.write("partials/header.html", "header");
    dir.write("partials/deep/x.html", "x");
    dir.write("assets/x.html", "asset");
    dir.write("assets/style.css", "p {}");
    dir.write("notes.txt", "no");
    dir.write("page.html.bak", "no");
    // One file can yield two templates: "defs" after the file itself and "card" after the define
    // inside it.
    dir.write("defs.html", "{{define \"card\"}}card{{end}}");
    Engine e(dir.path(), ".html");
    ASSERT_TRUE(e.load());
    // The expected names are in byte order, not load order: 'L' (0x4C) sorts before 'a' (0x61),
    // and "card" falls between "assets/x" and "defs" although it comes from defs.html.
    EXPECT_EQ(e.names(), (Names{"Login", "assets/x", "card", "defs", "index", "partials/deep/x",
                                "partials/header"}));
    // Two files are called x.html; the folder in the name keeps them apart.
    EXPECT_EQ(e.execute("assets/x", Value()).value_or("error"), "asset");
}

TEST(Theme, TheLayoutIncludesPartialsByTheirPath) {
    TempDir dir;
    // The dot hands the layout's own data on to the partial, so {{.Name}} in the header prints the
    // same "Home" as the page does.
    dir.write("base.html", "{{template \"partials/header\" .}}<main>{{embed}}</main>");
    dir.write("partials/header.html", "<header>{{.Name}}</header>");
    dir.write("index.html", "<p>{{.Name}}</p>");
    Engine e(dir.path(), ".html");
    ASSERT_TRUE(e.load());
    EXPECT_EQ(e.render("index", Value::map({{"Name", "Home"}}), "base").value_or("error"),
              "<header>Home</header><main><p>Home</p></main>");
}

TEST(Theme, AFileThatFailsStopsTheWalkInByteOrderOfNames) {
    // "b.html" sorts before "base.html" ('.' < 'a'): the walk stops before base.
    TempDir dir;
    dir.write("admin.html", "admin");
    // An {{if}} without a condition is a syntax error, which makes the load fail at this file.
    dir.write("b.html", "{{if}}");
    dir.write("base.html", "{{embed}}");
    dir.write("index.html", "index");
    dir.write("login.html", "login");
    Engine e(dir.path(), ".html");
    auto r = e.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "b:1: missing value for {{if}}");
    // What was loaded before the failure stays: "admin" sorts ahead of "b", while the valid files
    // after it are never reached.
    EXPECT_EQ(e.names(), (Names{"admin"}));
    // Both the page and the layout are absent here, and the error names the page, so the page is
    // looked up first.
    EXPECT_EQ(e.render("index", Value(), "base").error(), "render: template index does not exist");
    EXPECT_EQ(e.render("admin", Value(), "base").error(), "render: layout base does not exist");
}

TEST(Theme, SubfoldersAreWalkedWhereTheirNameSorts) {
    TempDir dir;
    dir.write("index.html", "index");
    // Written before a.html on purpose of the check below: "partials/a" can only be loaded first
    // if the walk sorts the names instead of taking them in creation order.
    dir.write("partials/bad.html", "{{end}}");
    dir.write("partials/a.html", "a");
    dir.write("restart.html", "restart");
    Engine e(dir.path(), ".html");
    auto r = e.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "partials/bad:1: unexpected {{end}}");
    // "restart" is absent because 'p' sorts before 'r': the folder is entered between index.html
    // and restart.html, not after all the files beside it.
    EXPECT_EQ(e.names(), (Names{"index", "partials/a"}));
}

TEST(Theme, WithoutBaseEveryRenderFailsForTheLayout) {
    TempDir dir;
    dir.write("index.html", "index");
    Engine e(dir.path(), ".html");
    ASSERT_TRUE(e.load());
    EXPECT_EQ(e.render("index", Value(), "base").error(), "render: layout base does not exist");
}

TEST(Theme, AMissingFolderFailsTheLoadAndEveryRender) {
    TempDir dir;
    Engine e(dir.path() / "nosuch", ".html");
    auto r = e.load();
    ASSERT_FALSE(r);
    // A missing root is reported with its full path, whereas a syntax error carries the template
    // name and line.
    EXPECT_EQ(r.error(),
              "lstat " + (dir.path() / "nosuch").string() + ": no such file or directory");
    EXPECT_EQ(e.render("index", Value(), "base").error(), "render: template index does not exist");
}

TEST(Theme, TheTemplatesFolderItselfNamesTemplatesAfterTheirTheme) {
    // The empty theme name makes "templates/" the theme folder.
    TempDir dir;
    dir.write("templates/default/base.html", "{{embed}}");
    dir.write("templates/default/index.html", "index");
    Engine e(dir.path() / "templates/", ".html");
    ASSERT_TRUE(e.load());
    // Names are relative to the folder given to the engine, so the theme's own folder becomes part
    // of them and plain "index" is not found.
    EXPECT_EQ(e.names(), (Names{"default/base", "default/index"}));
    EXPECT_EQ(e.render("index", Value(), "base").error(), "render: template index does not exist");
}

TEST(Theme, LoadsOnlyOnce) {
    TempDir dir;
    dir.write("index.html", "first");
    Engine e(dir.path(), ".html");
    ASSERT_TRUE(e.load());
    dir.write("index.html", "second");
    dir.write("later.html", "later");
    // The second load succeeds without picking up the changes on disk: "index" keeps its first
    // text and later.html stays unknown.
    ASSERT_TRUE(e.load());
    EXPECT_EQ(e.execute("index", Value()).value_or("error"), "first");
    EXPECT_FALSE(e.has("later"));
}

TEST(Theme, ContextProblemsAreReportedWithTheirFile) {
    TempDir dir;
    dir.write("base.html", "<main>{{embed}}</main>");
    dir.write("partials/cards.html", "{{define \"card\"}}\n{{if .A}}<a href=\"{{end}}{{end}}");
    dir.write("index.html", "ok");
    Engine e(dir.path(), ".html");
    // Such a conflict does not fail the load; it shows only in what check() returns.
    ASSERT_TRUE(e.load());
    auto problems = e.check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, "partials/cards.html");
    EXPECT_EQ(problems[0].line, 2);
    EXPECT_EQ(problems[0].message,
              "template \"card\": the branches of {{if}} end in different contexts: the start of "
              "a URL in a double-quoted attribute and element text");
    // Templates without problems still render.
    EXPECT_EQ(e.render("index", Value(), "base").value_or("error"), "<main>ok</main>");
}

}  // namespace
