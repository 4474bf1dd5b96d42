// Template shapes that could let a value run script, one table per class:
// each shape with hostile values, and the exact page or the refusal that the
// theme gets when it is loaded (file, line and rule).

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "lib/views/engine.h"

namespace {

using views::Engine;
using views::Markup;
using views::Value;

// A template shape, the data it gets, and the exact page (or, when `refused`
// is set, a part of the refusal that stops it).
struct Shape {
    const char* name;
    const char* tmpl;
    Value data;
    const char* want;
    bool refused = false;
};

void runShapes(std::span<const Shape> shapes) {
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(s.name) + ": " + s.tmpl);
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("t", s.tmpl));
        auto r = e.execute("t", s.data);
        if (s.refused) {
            ASSERT_FALSE(r) << *r;
            EXPECT_NE(r.error().find(s.want), std::string::npos) << r.error();
            auto problems = e.check();
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().message.find(s.want), std::string::npos)
                << problems.front().message;
        } else {
            EXPECT_TRUE(e.check().empty()) << e.check().front().message;
            EXPECT_EQ(r.value_or("error: " + r.error()), s.want);
        }
    }
}

Value x(Value v) {
    return Value::map({{"X", std::move(v)}});
}

// ---- 1. a character reference that the template begins and a value ends ----

TEST(CharacterReferences, AValueCannotFinishOneThatTheTemplateBegins) {
    const Shape shapes[] = {
        {"a quote in a handler's string", "<button onclick=\"go('/api?a=1&{{.X}}')\">",
         x("#39;);alert(1);//"), "<button onclick=\"go('/api?a=1&&#35;39;);alert(1);//')\">"},
        {"a colon after a scheme's letters", "<a href=\"{{.P}}&{{.X}}\">",
         Value::map({{"P", "javascript"}, {"X", "colon;alert(1)"}}),
         "<a href=\"javascript&&#99;olon;alert%281%29\">"},
        {"markup in a frame's document", "<iframe srcdoc=\"<p>&{{.X}}</p>\">",
         x("lt;img src=x onerror=alert(1)//"),
         "<iframe srcdoc=\"<p>&&#108;t;img src=x onerror=alert(1)//</p>\">"},
        {"\"&#\" in a query", "<a href=\"/x?q=&#{{.X}}\">", x("106;avascript:x"),
         "<a href=\"/x?q=&#&#49;06%3Bavascript%3Ax\">"},
        {"\"&#x\" in an attribute", "<p title=\"&#x{{.X}}\">", x("3c;"),
         "<p title=\"&#x&#51;c;\">"},
        {"part of a name", "<p title=\"&co{{.X}}\">", x("lon;"), "<p title=\"&co&#108;on;\">"},
        {"digits of a number", "<p data-n=\"&#{{.X}}\">", x(60), "<p data-n=\"&#&#54;0\">"},
        {"element text", "<p>&{{.X}}</p>", x("lt;b>"), "<p>&&#108;t;b&gt;</p>"},
        {"trusted markup in element text", "<p>&{{.X}}</p>", x(Markup{"lt;b>"}),
         "<p>&&#108;t;b></p>"},
        {"a title", "<title>&{{.X}}</title>", x("lt;/title>"),
         "<title>&&#108;t;/title&gt;</title>"},
        {"an unquoted attribute", "<p title=&{{.X}}>", x("quot;"), "<p title=&&#113;uot;>"},
        {"a style attribute", "<p style=\"color: &{{.X}}\">", x("lt"),
         "<p style=\"color: &&#108;t\">"},
        {"the end of a branch", "<p title=\"{{if .X}}&{{end}}{{.X}}\">", x("amp;"),
         "<p title=\"&&#97;mp;\">"},
        {"an empty value with the rest of the reference after it", "<p title=\"&{{.X}}amp;\">",
         x(""), "a character reference is split by an action", true},
        {"safe: a value that starts with \"&\" writes it as a reference", "<p title=\"&{{.X}}\">",
         x("&amp;"), "<p title=\"&&amp;amp;\">"},
        {"safe: a reference the template finishes", "<a href=\"/x?a=1&amp;b={{.X}}\">", x("#39;"),
         "<a href=\"/x?a=1&amp;b=%2339%3B\">"},
        {"safe: white space after the \"&\"", "<p>& {{.X}}</p>", x("lt;"), "<p>& lt;</p>"},
        {"safe: a script value starts with a space", "<button onclick=\"f(&{{.X}})\">", x("#39;"),
         "<button onclick=\"f(& &#34;#39;&#34; )\">"},
        {"safe: no references in a script's text", "<script>var a = '&{{.X}}';</script>", x("lt;"),
         "<script>var a = '&lt;';</script>"},
    };
    runShapes(shapes);
}

}  // namespace
