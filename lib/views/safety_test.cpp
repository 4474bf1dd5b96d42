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

// What a shape gets: the exact page, a refusal when the theme is loaded, or
// a value refused when the template runs.
enum class Outcome { Page, Refused, Stopped };
constexpr Outcome kRefused = Outcome::Refused;
// Such a template passes check, because its text alone doesn't show the problem. The failure comes
// from execute once a value is known, as when "et" completes "<s" into "<set".
constexpr Outcome kStopped = Outcome::Stopped;

// A template shape, the data it gets, and the exact page (or a part of the
// refusal that stops it).
struct Shape {
    const char* name;
    // The struct stores bare pointers, so a template built at run time must outlive the call to
    // runShapes.
    const char* tmpl;
    Value data;
    // For Outcome::Page this is the whole page and is compared for equality. For the other
    // outcomes it needs to be found somewhere inside the error text.
    const char* want;
    // A row that leaves this out expects a page, so a refusal has to be named as the fifth value.
    Outcome outcome = Outcome::Page;
};

// Loads each shape into an engine, runs it, then compares what execute and check say about it. The
// ASSERT macros return from this function, so one failed assertion also skips the remaining shapes
// of the table, while a failed EXPECT lets the loop go on.
void runShapes(std::span<const Shape> shapes) {
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(s.name) + ": " + s.tmpl);
        // A new engine for each shape keeps the template "t" and its problems from reaching the
        // next one.
        Engine e("unused", ".html");
        // Parsing must succeed even for shapes that are refused later: the refusal is expected
        // from execute and check, not from here.
        ASSERT_TRUE(e.parse("t", s.tmpl));
        // This runs before check, so the refused rows also show that execute refuses a template by
        // itself, without an earlier call to check.
        auto r = e.execute("t", s.data);
        if (s.outcome != Outcome::Page) {
            // The message after << is evaluated only when the assertion fails, which is when r
            // holds a page, so *r isn't read on an error.
            ASSERT_FALSE(r) << *r;
            EXPECT_NE(r.error().find(s.want), std::string::npos) << r.error();
            auto problems = e.check();
            // Refused needs at least one problem from check and Stopped needs none. This keeps a
            // refusal at load time from passing as one that depends on the value, and the other
            // way round.
            ASSERT_EQ(problems.empty(), s.outcome == Outcome::Stopped);
            if (!problems.empty()) {
                EXPECT_EQ(
                    "t:" + std::to_string(problems.front().line) + ": " + problems.front().message,
                    r.error());
            }
        } else {
            // A page that comes out right isn't enough: check must accept the template too, or the
            // theme would be refused when it is loaded.
            EXPECT_TRUE(e.check().empty()) << e.check().front().message;
            // The comparison covers the whole page, so an extra space around a script value or a
            // different spelling of a reference fails the shape.
            EXPECT_EQ(r.value_or("error: " + r.error()), s.want);
        }
    }
}

// Builds the data for templates that read {{.X}}. Shapes that read a second key as well either
// build their own map or, as with .B in the URL tests, leave that key out so that the condition is
// false.
Value x(Value v) {
    return Value::map({{"X", std::move(v)}});
}

// ---- 1. a character reference that the template begins and a value ends ----

TEST(CharacterReferences, AValueCannotFinishOneThatTheTemplateBegins) {
    // Where the text before an action may begin a reference, the first character of the value is
    // written as a numeric reference. With "&" before it, "lt;" becomes "&#108;t;", since 108 is
    // the letter l, and the page holds "&&#108;t;", which shows "&lt;" as text instead of making a
    // "<". After "&#" the digits 60 become "&#54;0" for the same reason. Even a Markup value has
    // its first character rewritten, though its later ">" stays as it is.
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
         x(""), "a character reference is split by an action", kRefused},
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
    // Rewriting the first character can't help when the value is empty: "&", nothing and "amp;"
    // would join into "&amp;". That row is refused for its template, whatever the data. Where the
    // value's own first output is already harmless to the "&", nothing is added: a script value
    // starts with a space, and a leading "&" is written as "&amp;" anyway.
    runShapes(shapes);
}

// ---- 2. a view that fails where the layout's markup would land inside it ----

TEST(FailedViews, TheLayoutGoesOnInTheContextItWasWrittenFor) {
    // These cases have no outcome field because a failing view still gives a page, with the error
    // text standing where the view's output breaks off.
    struct Case {
        const char* name;
        const char* layout;
        // Parsed under the name "view", which the expected errors start with. A failure inside a
        // {{define}} carries the name of that partial instead, as in "card:1:".
        const char* view;
        const char* want;
    };
    // A view can fail inside a tag, a quoted value or a script, while the layout's next text was
    // written for the place of {{embed}}. So the unfinished part is cut before the error is
    // written: from "<p>ok</p><b " only "<p>ok</p>" stays. In the textarea row the line break
    // before the tag goes too. A view embedded in an attribute value keeps none of its output. In
    // an unquoted attribute the error's spaces are written as "&#32;", so that it remains one
    // value.
    const Case cases[] = {
        {"an attribute value", "{{embed}}<span title=\"{{.F}}\">f</span>",
         "<a href=\"/x\" title=\"{{index .L 5}}\">go</a>",
         "view:1: index out of range: 5<span title=\"x onmouseover=alert(1) y\">f</span>"},
        {"an unfinished tag", "<main>{{embed}}</main><i title=\"{{.F}}\">",
         "<p>ok</p><b {{index .L 5}}>",
         "<main><p>ok</p>view:1: index out of range: 5</main><i title=\"x onmouseover=alert(1) "
         "y\">"},
        {"a textarea", "<main>{{embed}}</main>", "<p>ok</p>\n<textarea>{{index .L 5}}</textarea>",
         "<main><p>ok</p>view:2: index out of range: 5</main>"},
        {"a script", "<main>{{embed}}</main>", "<p>ok</p><script>var a = {{index .L 5}};</script>",
         "<main><p>ok</p>view:1: index out of range: 5</main>"},
        {"an attribute in a partial", "<main>{{embed}}</main>",
         "{{define \"card\"}}<div class=\"c\">{{.F}}</div><b title=\"{{index .L 5}}\">{{end}}"
         "<p>a</p>{{template \"card\" .}}",
         "<main><p>a</p><div class=\"c\">x onmouseover=alert(1) y</div>card:1: index out of "
         "range: 5</main>"},
        {"a loop's later item", "<ul>{{embed}}</ul>",
         "{{range .N}}<li>{{.}}</li>{{end}}<li title=\"{{index .L 5}}\">",
         "<ul><li>1</li><li>2</li>view:1: index out of range: 5</ul>"},
        {"a view embedded in an attribute", "<div title=\"{{embed}}\">x</div>",
         "<b>{{.F}}</b>{{index .L 5}}", "<div title=\"view:1: index out of range: 5\">x</div>"},
        {"a view that cannot stand in an unquoted attribute", "<div title={{embed}}>x</div>",
         "{{.F}}",
         "<div title=view:&#32;the&#32;view&#32;ends&#32;in&#32;an&#32;attribute&#32;"
         "value&#32;in&#32;an&#32;unquoted&#32;attribute,&#32;not&#32;in&#32;a&#32;tag,&#32;"
         "before&#32;an&#32;attribute&#32;value&#32;where&#32;it&#32;is&#32;embedded>x</div>"},
        {"a view that passes through element text of its own", "<div title=\"{{embed}}\">x</div>",
         "a\"><b>ok</b><div title=\"{{index .L 5}}",
         "<div title=\"view:1: index out of range: 5\">x</div>"},
        {"safe: element text before the failure stays", "<main>{{embed}}</main>",
         "<p>before</p>{{index .L 5}}<p>after</p>",
         "<main><p>before</p>view:1: index out of range: 5</main>"},
    };
    // L is empty, so {{index .L 5}} fails in each view that uses it. F shows whether the context
    // was kept: if the view's title=" were left open, the quote in the layout's <span title="
    // would close it, and the words of F would be read as attributes, onmouseover among them. N
    // gives the loop two finished items before the failure.
    Value data = Value::map(
        {{"F", "x onmouseover=alert(1) y"}, {"L", Value::List{}}, {"N", Value::list({1, 2})}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own engine, because the names "base" and "view" are used again.
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("base", c.layout));
        ASSERT_TRUE(e.parse("view", c.view));
        // Neither template has a problem that check can report, not even in the row where the view
        // doesn't fit an unquoted attribute. That mismatch appears when render puts the two
        // together.
        EXPECT_TRUE(e.check().empty()) << e.check().front().message;
        auto page = e.render("view", data, "base");
        // The view's failure must not become a failed render: the expected text is a page with the
        // layout's markup on both sides of the error.
        EXPECT_EQ(page.value_or("error: " + page.error()), c.want);
    }
}

// ---- 4. SVG animation of a URL attribute ----------------------------------------

TEST(SvgAnimation, ValuesThatMayAnimateALinkAreFilteredAsUrls) {
    const Value script = x("javascript:alert(1)");
    const Shape shapes[] = {
        {"the shape", "<svg><a><set attributeName=\"href\" to=\"{{.X}}\"/></a></svg>", script,
         "<svg><a><set attributeName=\"href\" to=\"about:invalid#blocked\"/></a></svg>"},
        {"from and by", "<animate attributeName=\"href\" from=\"{{.X}}\" by='{{.X}}'>", script,
         "<animate attributeName=\"href\" from=\"about:invalid#blocked\" "
         "by='about:invalid#blocked'>"},
        {"every item of a value's list", "<animate attributeName=\"href\" values=\"{{.X}}\">",
         x("https://a/;javascript:alert(1); JavaScript:x"),
         "<animate attributeName=\"href\" values=\"https://a/;about:invalid#blocked;"
         "about:invalid#blocked\">"},
        {"an item the template begins", "<animate values=\"/a;{{.X}}\">", script,
         "<animate values=\"/a;about:invalid#blocked\">"},
        {"an item that a value begins inside another", "<animate values=\"/a/{{.X}}\">",
         x("b;javascript:x"), "<animate values=\"/a/b;about:invalid#blocked\">"},
        {"the other animation elements",
         "<animateMotion values=\"{{.X}}\"/><animateTransform to={{.X}}>"
         "<animateColor from=\"{{.X}}\">",
         script,
         "<animateMotion values=\"about:invalid#blocked\"/><animateTransform "
         "to=about:invalid#blocked><animateColor from=\"about:invalid#blocked\">"},
        {"letter case", "<SET attributeName=\"href\" TO=\"{{.X}}\">", script,
         "<SET attributeName=\"href\" TO=\"about:invalid#blocked\">"},
        {"a scheme the template begins", "<set to=\"java{{.X}}\">", x("script:alert(1)"),
         "<set to=\"javaabout:invalid#blocked\">"},
        {"a scheme in two values", "<set to=\"{{.P}}{{.X}}\">",
         Value::map({{"P", "java"}, {"X", "script:alert(1)"}}),
         "<set to=\"javaabout:invalid#blocked\">"},
        {"a tag name finished at run time", "<s{{.X}} to=\"javascript:alert(1)\">", x("et"),
         "is not a safe tag name", kStopped},
        {"an attribute name written at run time", "<set {{.X}}=\"javascript:alert(1)\">", x("to"),
         "is not a safe attribute name", kStopped},
        {"safe: numbers, points and colours stay as they are",
         "<animate attributeName=\"x\" values=\"{{.X}}\">",
         x("0;10.5;20 ; rgb(1,2,3);#fff; 0 50 50"),
         "<animate attributeName=\"x\" values=\"0;10.5;20 ; rgb(1,2,3);#fff; 0 50 50\">"},
        {"safe: \"to\" holds one address", "<set attributeName=\"href\" to=\"/a;{{.X}}\">", script,
         "<set attributeName=\"href\" to=\"/a;javascript:alert%281%29\">"},
        {"safe: \"to\" of another element is no URL", "<p to=\"{{.X}}\">", script,
         "<p to=\"javascript:alert(1)\">"},
    };
    // "to" holds a single address, so the ";" in "/a;" begins no new item there. The value after
    // it continues a path, which is why it is kept with its parentheses written as %28 and %29,
    // whereas the same text in "values" is blocked. Names written at run time can't be judged from
    // the template, so those two rows stop at execute.
    runShapes(shapes);
}

// ---- 3. SVG and MathML content -------------------------------------------------

TEST(ForeignContent, IsReadByItsOwnRules) {
    const Value script = x("javascript:alert(1)");
    // In a script this value must come out as a quoted string with a space on each side, so the
    // page shows whether the reader took the place for script, for an attribute or for text.
    const Value handler = x("alert(1)");
    // Inside <svg> and <math> a <textarea> is an ordinary element, so an <img> in it is a real tag
    // and its onerror is a script. HTML rules return inside SVG's title and foreignObject and
    // inside MathML's mi, mo, mn, ms and mtext, but <mglyph> within mi stays MathML. The expected
    // quoting follows from this: in onerror the value becomes " &#34;alert(1)&#34; ", and in an
    // HTML <script> it becomes a plain quoted string.
    const Shape shapes[] = {
        {"the script of SVG", "<svg><script>var s = &quot;{{.X}}&quot;;</script></svg>",
         x("+alert(1)+"), "cannot stand inside the <script> or <style> of SVG", kRefused},
        {"the style of SVG", "<svg><style>a { color: {{.X}} }</style></svg>", x("red"),
         "cannot stand inside the <script> or <style> of SVG", kRefused},
        {"markup inside the script of SVG", "<svg><script><a href=\"{{.X}}\">", script,
         "cannot stand inside the <script> or <style> of SVG", kRefused},
        {"a textarea of SVG is markup",
         "<svg><textarea><img src=\"x\" onerror=\"{{.X}}\">"
         "</textarea></svg>",
         handler,
         "<svg><textarea><img src=\"x\" onerror=\" &#34;alert(1)&#34; \"></textarea></svg>"},
        {"a title of SVG holds HTML", "<svg><title><a href=\"{{.X}}\">t</a></title></svg>", script,
         "<svg><title><a href=\"about:invalid#blocked\">t</a></title></svg>"},
        {"a textarea of MathML is markup",
         "<math><textarea><img src=x onerror=\"{{.X}}\"></textarea></math>", handler,
         "<math><textarea><img src=x onerror=\" &#34;alert(1)&#34; \"></textarea></math>"},
        {"MathML's glyphs inside its text are MathML",
         "<math><mi><mglyph><textarea><img src=x onerror=\"{{.X}}\"></textarea></mglyph></mi>"
         "</math>",
         handler,
         "<math><mi><mglyph><textarea><img src=x onerror=\" &#34;alert(1)&#34; \"></textarea>"
         "</mglyph></mi></math>"},
        {"a CDATA section", "<svg><![CDATA[ {{.X}} ]]></svg>", x("a"),
         "cannot stand inside a CDATA section", kRefused},
        {"after a CDATA section", "<svg><![CDATA[ <a href=\" ]]><a href=\"{{.X}}\"></svg>", script,
         "<svg><![CDATA[ <a href=\" ]]><a href=\"about:invalid#blocked\"></svg>"},
        {"an end tag that closes what the svg stands in",
         "<div><svg><g></div><textarea>{{.X}}</textarea>", x("a"),
         "the end tag </div> matches no open element inside <svg> or <math>", kRefused},
        {"a font that may end the svg", "<svg><font color=\"red\"><textarea>{{.X}}</textarea>",
         x("a"), "<font> inside <svg> or <math> may end it", kRefused},
        {"annotation-xml", "<math><annotation-xml encoding=\"text/html\">{{.X}}", x("a"),
         "<annotation-xml> is read as HTML or as MathML", kRefused},
        {"a tag name written at run time", "<svg><g{{.X}}>", x("a"),
         "a tag name inside <svg> or <math> cannot be written at run time", kRefused},
        {"the raw text of noscript inside SVG", "<svg><noscript><p title=\"</noscript>{{.X}}\">",
         x("a"), "a browser that reads <noscript> as raw text ends it here", kRefused},
        {"safe: a script after a closed svg", "<svg/><script>f({{.X}})</script>", handler,
         "<svg/><script>f( \"alert(1)\" )</script>"},
        {"safe: a script of HTML inside a title of SVG",
         "<svg><title><script>f({{.X}})</script></title></svg>", handler,
         "<svg><title><script>f( \"alert(1)\" )</script></title></svg>"},
        {"safe: HTML inside foreignObject",
         "<svg><foreignObject><textarea>{{.X}}</textarea></foreignObject></svg>",
         x("</textarea><b>"),
         "<svg><foreignObject><textarea>&lt;/textarea&gt;&lt;b&gt;</textarea></foreignObject>"
         "</svg>"},
        {"safe: HTML inside MathML's mi", "<math><mi><script>f({{.X}})</script></mi></math>",
         handler, "<math><mi><script>f( \"alert(1)\" )</script></mi></math>"},
        {"safe: HTML inside MathML's mo, mn and ms",
         "<math><mo><b title=\"{{.X}}\"></b><script>f({{.X}})</script></mo><mn><script>f({{.X}})"
         "</script></mn><ms><script>f({{.X}})</script></ms></math>",
         handler,
         "<math><mo><b title=\"alert(1)\"></b><script>f( \"alert(1)\" )</script></mo><mn><script>"
         "f( \"alert(1)\" )</script></mn><ms><script>f( \"alert(1)\" )</script></ms></math>"},
        {"safe: HTML inside MathML's text",
         "<math><mtext><script>f({{.X}})</script></mtext></math>", handler,
         "<math><mtext><script>f( \"alert(1)\" )</script></mtext></math>"},
        {"safe: a tag that ends the svg", "<svg><p>{{.X}}</p><textarea>{{.X}}</textarea>", x("<b>"),
         "<svg><p>&lt;b&gt;</p><textarea>&lt;b&gt;</textarea>"},
        {"safe: a chart of text and figures",
         "<svg viewBox=\"0 0 10 10\"><g><rect height=\"{{.N}}\"/><text x=\"1\">{{.X}}</text>"
         "</g><title>{{.X}}</title></svg><p>{{.X}}</p>",
         Value::map({{"X", "<b>"}, {"N", 1.5f}}),
         "<svg viewBox=\"0 0 10 10\"><g><rect height=\"1.5\"/><text x=\"1\">&lt;b&gt;</text>"
         "</g><title>&lt;b&gt;</title></svg><p>&lt;b&gt;</p>"},
        {"safe: a link and a handler of SVG",
         "<svg><a href=\"{{.X}}\"><circle onclick=\"f({{.X}})\"/></a></svg>", script,
         "<svg><a href=\"about:invalid#blocked\"><circle onclick=\"f( "
         "&#34;javascript:alert(1)&#34; )\"/></a></svg>"},
        {"safe: the address of a script of SVG", "<svg><script href=\"{{.X}}\"></script></svg>",
         script, "<svg><script href=\"about:invalid#blocked\"></script></svg>"},
    };
    // The refused rows are places where what follows can't be settled from the template: <font>
    // with a color may end the svg, </div> closes an element outside it, and a tag name written at
    // run time could be either kind. Where the end is certain, reading goes on as HTML: "<svg/>"
    // closes at once, and <p> ends the svg, so the <textarea> after it is plain text again.
    runShapes(shapes);
}

// ---- a URL whose scheme the template writes and runs as script ------------------

TEST(ScriptUrls, NoActionStandsInOneThatTheTemplateWrites) {
    const Value code = x("alert(1)");
    // Rows for data: URLs in frames and objects expect this text too, although it names just the
    // two script schemes.
    const char* refused = "cannot stand in a javascript: or vbscript: URL that the template writes";
    // The scheme is read as a browser would read it, so a leading space, letter case and the tab
    // from "&#x09;" don't hide it. Each branch counts, whatever the data: x() sets no B, so "{{if
    // .B}}javascript:a(){{else}}/x/{{end}}" would run its else branch, yet it is refused. A
    // reference with an uncertain meaning is taken both ways: the ";" of "&lon;" may end an item,
    // which would let "vbscript:" begin the next one.
    const Shape shapes[] = {
        {"in a call", "<a href=\"javascript:f('{{.X}}')\">", x("');alert(1);//"), refused,
         kRefused},
        {"the whole script", "<a href=\"javascript:{{.X}}\">", code, refused, kRefused},
        {"letter case, white space and references", "<a href=\" Java&#x09;Script:f({{.X}})\">",
         code, refused, kRefused},
        {"vbscript", "<form action=\"vbscript:{{.X}}\">", code, refused, kRefused},
        {"an unquoted value", "<a href=javascript:{{.X}}>", code, refused, kRefused},
        {"an item of an animation's values", "<set values=\"/a;javascript:{{.X}}\">", code, refused,
         kRefused},
        {"an animation's to, one address past its \";\"", "<set to=\"javascript:x;{{.X}}\">", code,
         refused, kRefused},
        {"an item after a reference whose \";\" may end the one before",
         "<animate values=\"&lon;vbscript:{{.X}}\">", code, refused, kRefused},
        {"a script URL past a reference that may hold a \";\"",
         "<animate values=\"javascript:void&nbsp;0{{.X}}\">", x(";alert(1)"), refused, kRefused},
        {"a scheme that branches may finish",
         "<a href=\"{{if .B}}java{{else}}x{{end}}script:{{.X}}\">", code, refused, kRefused},
        {"a scheme that a branch begins", "<a href=\"{{if .B}}ja{{end}}vascript:{{.X}}\">", code,
         refused, kRefused},
        {"a script URL in one branch",
         "<a href=\"{{if .B}}javascript:a(){{else}}/x/{{end}}{{.X}}\">", code, refused, kRefused},
        {"a data: URL of a frame", "<iframe src=\"data:text/html,{{.X}}\"></iframe>",
         x("<script>alert(1)</script>"), refused, kRefused},
        {"a data: URL of an object", "<object data=\" DATA:text/html,{{.X}}\"></object>", code,
         refused, kRefused},
        {"safe: a script URL without an action", "<a href=\"javascript:void(0)\" title=\"{{.X}}\">",
         code, "<a href=\"javascript:void(0)\" title=\"alert(1)\">"},
        {"safe: \"javascript:\" in a path", "<a href=\"https://a/javascript:{{.X}}\">", code,
         "<a href=\"https://a/javascript:alert%281%29\">"},
        {"safe: a longer scheme", "<a href=\"javascripts:{{.X}}\">", code,
         "<a href=\"javascripts:alert%281%29\">"},
        {"safe: schemes that branches choose",
         "<a href=\"{{if .B}}https{{else}}http{{end}}://a/{{.X}}\">", code,
         "<a href=\"http://a/alert%281%29\">"},
        {"safe: the item after a script URL", "<set values=\"javascript:x;/a/{{.X}}\">", x("b"),
         "<set values=\"javascript:x;/a/b\">"},
        {"safe: a data: URL of an image", "<img src=\"data:image/png;base64,{{.X}}\">", x("AAAA"),
         "<img src=\"data:image/png;base64,AAAA\">"},
    };
    runShapes(shapes);
}

// ---- 6. raw-text elements: noscript, xmp, iframe, noembed, noframes, plaintext ----

TEST(RawTextElements, AreReadAsTheBrowserReadsThem) {
    // Harmless inside quotes, but in an unquoted attribute its space would begin a second
    // attribute. There the space must become "&#32;" and the "=" must become "&#61;".
    const Value hover = x("x onmouseover=alert(1)");
    // A browser reads <noscript> as raw text when scripting is on and as markup when it is off, so
    // a template has to mean the same in both readings, and "</noscript>" inside an attribute or a
    // script is refused. The raw text of xmp, iframe, noembed and noframes has one reading: it
    // ends at the first matching end tag, even between quotes, so the {{.X}} after it stands in a
    // real, unquoted attribute. Nothing ends <plaintext>, so the link after it is text and isn't
    // filtered as a URL.
    const Shape shapes[] = {
        {"the end of noscript inside an attribute",
         "<noscript><p title=\"</noscript><p title={{.X}}>\">", hover,
         "</noscript> stands in an attribute value", kRefused},
        {"the end of noscript inside a script of it",
         "<noscript><script>var a = \"</noscript>\";</script></noscript>{{.X}}", hover,
         "a browser that reads <noscript> as raw text ends it here", kRefused},
        {"the end of noscript inside a title of it",
         "<noscript><title></noscript><img src=x onerror={{.X}}></title>", hover,
         "a browser that reads <noscript> as raw text ends it here", kRefused},
        {"a value that could finish noscript's end tag", "<noscript><p title=\"</nos{{.X}}\">",
         x("cript x"), "it could finish </noscript>", kRefused},
        {"xmp", "<xmp><p title=\"</xmp><p title={{.X}}>\">", hover,
         "<xmp><p title=\"</xmp><p title=x&#32;onmouseover&#61;alert(1)>\">"},
        {"iframe", "<iframe><p title=\"</iframe><p title={{.X}}>\">", hover,
         "<iframe><p title=\"</iframe><p title=x&#32;onmouseover&#61;alert(1)>\">"},
        {"noembed", "<noembed><p title=\"</noembed><p title={{.X}}>\">", hover,
         "<noembed><p title=\"</noembed><p title=x&#32;onmouseover&#61;alert(1)>\">"},
        {"noframes", "<noframes><p title=\"</noframes><p title={{.X}}>\">", hover,
         "<noframes><p title=\"</noframes><p title=x&#32;onmouseover&#61;alert(1)>\">"},
        {"plaintext to the end of the page", "<plaintext></plaintext><a href=\"{{.X}}\">",
         x("javascript:alert(1)"), "<plaintext></plaintext><a href=\"javascript:alert(1)\">"},
        {"a value cannot end xmp", "<xmp>{{.X}}</xmp>", x("</xmp><script>alert(1)</script>"),
         "<xmp>&lt;/xmp&gt;&lt;script&gt;alert(1)&lt;/script&gt;</xmp>"},
        {"a value after \"<\" in an iframe", "<iframe><{{.X}}</iframe>", x("/iframe x"),
         "<iframe><&#47;iframe x</iframe>"},
        {"an end tag split by an action", "<noembed><{{.X}}/noembed></noembed>", x(""),
         "is split by an action", kRefused},
        {"a value cannot finish the end tag", "<xmp></xm{{.X}}>", x("p"), "<xmp></xm&#112;>"},
        {"safe: markup in noscript",
         "<noscript><p>When it is back, <a href=\"{{.X}}\">{{.X}}</a>.</p></noscript>", x("/admin"),
         "<noscript><p>When it is back, <a href=\"/admin\">/admin</a>.</p></noscript>"},
        {"safe: a comment in noscript is left out of the page",
         "<noscript><!-- </noscript> --><p title=\"{{.X}}\"></noscript>", hover,
         "<noscript><p title=\"x onmouseover=alert(1)\"></noscript>"},
    };
    // A value must not complete an end tag. After "</xm" the letter p is written as "&#112;", and
    // after "<" the slash is written as "&#47;". An empty value leaves nothing to rewrite, so
    // "<{{.X}}/noembed>" is refused instead. The comment in <noscript> is dropped from the page,
    // and the "</noscript>" inside it goes with it.
    runShapes(shapes);
}

// ---- 5. how the text of <script> is read --------------------------------------

TEST(ScriptText, IsReadAsTheBrowserReadsIt) {
    // Written bare, this would end the statement and start another. As an expression it must
    // appear as a quoted string, and inside a string of the template it appears without added
    // quotes.
    const Value code = x("1;alert(1)");
    // The apostrophes show which reading was chosen. In "if (1) /'/.test" the slash begins a
    // regular expression and the apostrophe belongs to it. Taken as a division, the apostrophe
    // would open a string that seems to reach past {{.X}}, and the value would come out without
    // quotes. The rows with "-->" and "#!" do the same with an apostrophe in a comment. After "}"
    // a slash on the same line is refused as unclear, while one on a new line is read as a regular
    // expression.
    const Shape shapes[] = {
        {"an HTML-like comment opening the script",
         "<script><!-- don't\nvar x = {{.X}};\n//--></script>", code,
         "<script><!-- don't\nvar x =  \"1;alert(1)\" ;\n//--></script>"},
        {"\"-->\" at the start of a line", "<script>x = 1\n--> '\nvar v = {{.X}};</script>", code,
         "<script>x = 1\n--> '\nvar v =  \"1;alert(1)\" ;</script>"},
        {"\"-->\" after a comment with a line break",
         "<script>x = 1 /*\n*/ --> '\nvar v = {{.X}};</script>", code,
         "<script>x = 1 /*\n*/ --> '\nvar v =  \"1;alert(1)\" ;</script>"},
        {"a regular expression after if (…)",
         "<script>if (1) /'/.test(\"x\"); var v = {{.X}};</script>", code,
         "<script>if (1) /'/.test(\"x\"); var v =  \"1;alert(1)\" ;</script>"},
        {"after while (…) and for await (…)",
         "<script>while (a(b)) /'/.exec(c); for await (x of y) /'/; var v = {{.X}};</script>", code,
         "<script>while (a(b)) /'/.exec(c); for await (x of y) /'/; var v =  \"1;alert(1)\" "
         ";</script>"},
        {"a regular expression after a block, on its own line",
         "<script>if (a) {}\n/'/.test(s);\nvar v = {{.X}};</script>", code,
         "<script>if (a) {}\n/'/.test(s);\nvar v =  \"1;alert(1)\" ;</script>"},
        {"a hashbang line", "<script>#!/'\nvar v = {{.X}};</script>", code,
         "<script>#!/'\nvar v =  \"1;alert(1)\" ;</script>"},
        {"\"<!--<script>\" in a comment", "<script>/*<!--<script></script>*/ {{.X}}</script>", code,
         "<script>/*<!--<script></script>*/  \"1;alert(1)\" </script>"},
        {"dashes inside \"<!--\"", "<script>/*<!--*/ var v = {{.X}};</script>", x("a-->b"),
         "<script>/*<!--*/ var v =  \"a\\u002d\\u002d\\u003eb\" ;</script>"},
        {"a value after \"<\"", "<script>var s = \"<{{.X}}\";</script>", x("!--"),
         "<script>var s = \"<\\u0021--\";</script>"},
        {"a division where a block may end",
         "<script>if (a) {} /'/.test(s); var v = {{.X}};</script>", code,
         "the script before it can be read in more than one way", kRefused},
        {"\"${\" split by an action", "<script>var t = `${{.E}}{ {{.X}} }`;</script>",
         Value::map({{"E", ""}, {"X", "alert(1)"}}),
         "a \"${\" in a template literal is split by an action", kRefused},
        {"\"<!--\" split by an action", "<script>var s = \"<!{{.E}}--\";</script>",
         Value::map({{"E", ""}}), "of a script is split by an action", kRefused},
        {"the end tag's name written at run time", "<script>a</script{{.X}}>", x("x"),
         "the name of the end tag of <script> cannot be written at run time", kRefused},
        {"a value after \"<script\" inside \"<!--\"", "<script>/*<!--*/ x = \"<script{{.X}}\"",
         x("a"), "what it writes first decides how the script goes on", kRefused},
        {"safe: a division after a call", "<script>var m = f(a) / 2; var s = '{{.X}}';</script>",
         code, "<script>var m = f(a) / 2; var s = '1;alert(1)';</script>"},
        {"safe: a division after parentheses, a value on the same line",
         "<script>var m = (a + b) / 2; var s = {{.X}};</script>", code,
         "<script>var m = (a + b) / 2; var s =  \"1;alert(1)\" ;</script>"},
        {"safe: a property named like a word",
         "<script>var a = b?.return / 2; var s = '{{.X}}';</script>", code,
         "<script>var a = b?.return / 2; var s = '1;alert(1)';</script>"},
        {"safe: \"a-->b\" is an expression", "<script>var c = a-->b; var s = '{{.X}}';</script>",
         code, "<script>var c = a-->b; var s = '1;alert(1)';</script>"},
        {"safe: a dollar before a value", "<script>var p = `${{.X}}`;</script>", x("12"),
         "<script>var p = `$12`;</script>"},
        {"safe: an end tag after the comment's end", "<script><!-- x --></script>{{.X}}", x("<b>"),
         "<script><!-- x --></script>&lt;b&gt;"},
    };
    runShapes(shapes);

    // Parentheses nested past what the reader follows.
    std::string deep = "<script>f" + std::string(65, '(') + "{{.X}}</script>";
    // This row has its own array because its text is built at run time. The shape keeps only the
    // pointer from c_str(), so deep has to live, unchanged, until runShapes returns. None of the
    // 65 parentheses is closed before the action.
    const Shape nested[] = {
        {"parentheses nested too deep", deep.c_str(), code, "it nests too deep", kRefused}};
    runShapes(nested);
}

// Where a "/" begins a regular expression: after a prefix "++", after the
// keywords an expression follows, past white space and line breaks beyond
// ASCII; and where no reading can be ruled out.
TEST(ScriptText, TellsADivisionFromARegularExpression) {
    const Value code = x("1;alert(1)");
    const Shape shapes[] = {
        {"a regular expression after a prefix \"++\"",
         "<script>x = ++/'/.lastIndex; var v = {{.X}};</script>", code,
         "<script>x = ++/'/.lastIndex; var v =  \"1;alert(1)\" ;</script>"},
        {"\"--\" after a line break is a prefix",
         "<script>var b = 1\n--/'/.lastIndex; var v = {{.X}};</script>", code,
         "<script>var b = 1\n--/'/.lastIndex; var v =  \"1;alert(1)\" ;</script>"},
        {"after default", "<script type=module>export default /'/; var v = {{.X}};</script>", code,
         "<script type=module>export default /'/; var v =  \"1;alert(1)\" ;</script>"},
        {"after extends", "<script>class A extends /'/ {}; var v = {{.X}};</script>", code,
         "<script>class A extends /'/ {}; var v =  \"1;alert(1)\" ;</script>"},
        {"a spread is no property access", "<script>f(...typeof /'/); var v = {{.X}};</script>",
         code, "<script>f(...typeof /'/); var v =  \"1;alert(1)\" ;</script>"},
        {"a no-break space after return",
         "<script>function f() { return\u00a0/'/; }; var v = {{.X}};</script>", code,
         "<script>function f() { return\u00a0/'/; }; var v =  \"1;alert(1)\" ;</script>"},
        {"a wide space after \"=\"", "<script>var r =\u3000/'/; var v = {{.X}};</script>", code,
         "<script>var r =\u3000/'/; var v =  \"1;alert(1)\" ;</script>"},
        {"a line separator after a word",
         "<script>function f() { return\u2028/'/; }; var v = {{.X}};</script>", code,
         "<script>function f() { return\u2028/'/; }; var v =  \"1;alert(1)\" ;</script>"},
        {"a line separator after a regular expression's flags",
         "<script>x = /a/g\u2028--> '\nvar v = {{.X}};</script>", code,
         "<script>x = /a/g\u2028--> '\nvar v =  \"1;alert(1)\" ;</script>"},
        {"a string continued over \"\\r\\n\" after a block",
         "<script>x = {} / 'a\\\r\n/'; var v = {{.X}};</script>", code,
         "<script>x = {} / 'a\\\r\n/'; var v =  \"1;alert(1)\" ;</script>"},
        {"a byte order mark before a hashbang", "<script>\ufeff#!/'\nvar v = {{.X}};</script>",
         code, "<script>\ufeff#!/'\nvar v =  \"1;alert(1)\" ;</script>"},
        {"await, a name outside async functions", "<script>x = await /'/; var v = {{.X}};</script>",
         code, "the script before it can be read in more than one way", kRefused},
        {"yield and of, names outside generators and loops",
         "<script>x = yield /'/ + of /'/; var v = {{.X}};</script>", code,
         "the script before it can be read in more than one way", kRefused},
        {"\"++\" after a block", "<script>if (a) {}\n++/'/.x; var v = {{.X}};</script>", code,
         "<script>if (a) {}\n++/'/.x; var v =  \"1;alert(1)\" ;</script>"},
        {"a private name spelt like a keyword",
         "<script>class A { #return = 1; f() { return this.#return /'/ 2; } }; var v = "
         "'{{.X}}';</script>",
         x("+alert(1)+"),
         "<script>class A { #return = 1; f() { return this.#return /'/ 2; } }; var v = "
         "' \"+alert(1)+\" ';</script>"},
        {"a numeric reference to a no-break space in a handler",
         "<button onclick=\"return&#160;/'/.test(x), f({{.X}})\">", code,
         "<button onclick=\"return&#160;/'/.test(x), f( &#34;1;alert(1)&#34; )\">"},
        {"a named reference that may be a letter, a space or text",
         "<button onclick=\"x = a&eacute;/'/; f({{.X}})\">", code,
         "the script before it can be read in more than one way", kRefused},
        {"a named reference that may be a letter of the keyword before",
         "<button onclick=\"return&eacute;/'/.test(x), f({{.X}})\">", code,
         "the script before it can be read in more than one way", kRefused},
        {"a no-break space before \"-->\" at a line's start",
         "<button onclick=\"a\n&nbsp;--> '\nf({{.X}})\">", code,
         "<button onclick=\"a\n&nbsp;--> '\nf( &#34;1;alert(1)&#34; )\">"},
        {"safe: a division after a postfix \"++\"",
         "<script>var a = b++ / 2; var s = '{{.X}}';</script>", code,
         "<script>var a = b++ / 2; var s = '1;alert(1)';</script>"},
    };
    // await, yield and of may be keywords or plain names, which makes the slash after them a
    // regular expression or a division, so these are refused. In handlers "&#160;" is a known
    // character and counts as white space, but "&eacute;" isn't settled: after "return" it could
    // extend the word into a longer name. A postfix "++" ends an expression, so the slash in "b++
    // / 2" divides and the later '{{.X}}' is inside a string.
    runShapes(shapes);
}

}  // namespace
