// What a hostile value becomes in each HTML context a template can put it in.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

#include "lib/views/engine.h"

namespace {

using views::Engine;
using views::Markup;
using views::Value;

// The values every context is tried with, in this order.
const std::array<std::string, 9> kHostile = {
    "\"",
    "'",
    "<script>",
    "</script>",
    "javascript:alert(1)",
    " onmouseover=",
    "\xE2\x80\xA8",  // U+2028
    std::string("a\0b", 3),
    "{{",
};

// The entries of `expected` run parallel to kHostile: entry i is what value i becomes. A value
// added there needs an entry at the same place in each row here, and both array sizes must grow. A
// row left one short still compiles, but its last pointer is null, and the test below would build
// a string from it.
struct ContextCase {
    const char* name;
    const char* before;  // the template is before + "{{.}}" + after
    const char* after;
    std::array<const char*, 9> expected;  // what stands in place of {{.}}
};

// The same value comes out differently by row. "</script>" keeps its slash in a URL path but
// becomes "%3C%2Fscript%3E" in a query. The javascript: value is blocked at the start of a URL,
// yet stays readable after "/x/", where it can no longer be a scheme. Two rows show escapers in
// sequence: in an event attribute the value becomes a JavaScript literal first, and the quotes of
// that literal then become &#34;; in url() the slash that the URL escaper leaves becomes \2f for
// CSS.
const ContextCase kContexts[] = {
    {"element text",
     "<p>",
     "</p>",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      " onmouseover=", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"title",
     "<title>",
     "</title>",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      " onmouseover=", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"textarea",
     "<textarea>",
     "</textarea>",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      " onmouseover=", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"double-quoted attribute",
     "<p title=\"",
     "\">",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      " onmouseover=", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"single-quoted attribute",
     "<p title='",
     "'>",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      " onmouseover=", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"unquoted attribute",
     "<p title=",
     ">",
     {"&#34;", "&#39;", "&lt;script&gt;", "&lt;/script&gt;", "javascript:alert(1)",
      "&#32;onmouseover&#61;", "\xE2\x80\xA8", "a&#xfffd;b", "{{"}},
    {"start of a URL",
     "<a href=\"",
     "\">",
     {"%22", "%27", "%3Cscript%3E", "%3C/script%3E", "about:invalid#blocked",
      "%20onmouseover=", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"start of an unquoted URL",
     "<a href=",
     ">",
     {"%22", "%27", "%3Cscript%3E", "%3C/script%3E", "about:invalid#blocked", "%20onmouseover&#61;",
      "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"URL path",
     "<a href=\"/x/",
     "\">",
     {"%22", "%27", "%3Cscript%3E", "%3C/script%3E", "javascript:alert%281%29",
      "%20onmouseover=", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"URL query",
     "<a href=\"/x?q=",
     "\">",
     {"%22", "%27", "%3Cscript%3E", "%3C%2Fscript%3E", "javascript%3Aalert%281%29",
      "%20onmouseover%3D", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"attribute named like a URL",
     "<div data-image-url=\"",
     "\">",
     {"%22", "%27", "%3Cscript%3E", "%3C/script%3E", "about:invalid#blocked",
      "%20onmouseover=", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"srcset",
     "<img srcset=\"",
     " 2x\">",
     {"%22", "%27", "%3Cscript%3E", "%3C/script%3E", "about:invalid#blocked",
      "onmouseover=", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"JavaScript value",
     "<script>var x = ",
     ";</script>",
     {" \"\\u0022\" ", " \"\\u0027\" ", " \"\\u003cscript\\u003e\" ", " \"\\u003c/script\\u003e\" ",
      " \"javascript:alert(1)\" ", " \" onmouseover=\" ", " \"\\u2028\" ", " \"a\\u0000b\" ",
      " \"{{\" "}},
    {"JavaScript in an event attribute",
     "<button onclick=\"f(",
     ")\">",
     {" &#34;\\u0022&#34; ", " &#34;\\u0027&#34; ", " &#34;\\u003cscript\\u003e&#34; ",
      " &#34;\\u003c/script\\u003e&#34; ", " &#34;javascript:alert(1)&#34; ",
      " &#34; onmouseover=&#34; ", " &#34;\\u2028&#34; ", " &#34;a\\u0000b&#34; ",
      " &#34;{{&#34; "}},
    {"JavaScript double-quoted string",
     "<script>var x = \"",
     "\";</script>",
     {"\\u0022", "\\u0027", "\\u003cscript\\u003e", "\\u003c/script\\u003e", "javascript:alert(1)",
      " onmouseover=", "\\u2028", "a\\u0000b", "{{"}},
    {"JavaScript single-quoted string",
     "<script>var x = '",
     "';</script>",
     {"\\u0022", "\\u0027", "\\u003cscript\\u003e", "\\u003c/script\\u003e", "javascript:alert(1)",
      " onmouseover=", "\\u2028", "a\\u0000b", "{{"}},
    {"JavaScript string in an attribute",
     "<a onclick=\"alert('",
     "')\">",
     {"\\u0022", "\\u0027", "\\u003cscript\\u003e", "\\u003c/script\\u003e", "javascript:alert(1)",
      " onmouseover=", "\\u2028", "a\\u0000b", "{{"}},
    {"JavaScript template literal",
     "<script>var x = `",
     "`;</script>",
     {"\\u0022", "\\u0027", "\\u003cscript\\u003e", "\\u003c/script\\u003e", "javascript:alert(1)",
      " onmouseover=", "\\u2028", "a\\u0000b", "\\u007b\\u007b"}},
    {"JavaScript regular expression",
     "<script>var x = /",
     "/;</script>",
     {"\\u0022", "\\u0027", "\\u003cscript\\u003e", "\\u003c\\u002fscript\\u003e",
      "javascript:alert\\u00281\\u0029", " onmouseover=", "\\u2028", "a\\u0000b",
      "\\u007b\\u007b"}},
    {"CSS value",
     "<style>p { color: ",
     "; }</style>",
     {"blocked", "blocked", "blocked", "blocked", "blocked", "blocked", "blocked", "blocked",
      "blocked"}},
    {"CSS in a style attribute",
     "<p style=\"color: ",
     "\">",
     {"blocked", "blocked", "blocked", "blocked", "blocked", "blocked", "blocked", "blocked",
      "blocked"}},
    {"CSS string",
     "<style>p { font-family: \"",
     "\"; }</style>",
     {"\\22", "\\27", "\\3cscript\\3e", "\\3c\\2fscript\\3e", "about\\3ainvalid#blocked",
      " onmouseover=", "\xE2\x80\xA8", "a\\fffd b", "\\7b\\7b"}},
    {"CSS url()",
     "<style>p { background: url(",
     "); }</style>",
     {"%22", "%27", "%3Cscript%3E", "%3C\\2fscript%3E", "about\\3ainvalid#blocked",
      "%20onmouseover=", "%E2%80%A8", "a%00b", "%7B%7B"}},
    {"HTML comment", "<!-- ", " -->", {"", "", "", "", "", "", "", "", ""}},
};

// Puts a page and an error into one string, so that a failed execution shows its message in the
// comparison instead of reading a page that is not there.
std::string render(Engine& e, const Value& v) {
    auto r = e.execute("t", v);
    return r ? *r : "error: " + r.error();
}

// Each context is parsed once and then executed with all nine values on the same engine, so the
// escapers chosen for the template must serve each of them, and something left over from one value
// would show in the next.
TEST(Escaping, HostileValuesInEveryContext) {
    for (const ContextCase& c : kContexts) {
        SCOPED_TRACE(c.name);
        Engine e("unused", ".html");
        std::string tmpl = std::string(c.before) + "{{.}}" + c.after;
        ASSERT_TRUE(e.parse("t", tmpl));
        // The message after << is evaluated only when the assertion fails, that is when the list
        // has a first entry for front() to return.
        ASSERT_TRUE(e.check().empty()) << e.check().front().message;
        // The comment row is recognised by its name, so the text here and in kContexts must change
        // together. It needs a case of its own because a dropped comment takes its delimiters
        // along: the wanted page is empty, not `before` plus `after`.
        bool comment = std::string_view(c.name) == "HTML comment";
        for (std::size_t i = 0; i < kHostile.size(); ++i) {
            SCOPED_TRACE("value #" + std::to_string(i));
            std::string want =
                comment ? std::string() : std::string(c.before) + c.expected[i] + c.after;
            EXPECT_EQ(render(e, Value(kHostile[i])), want);
        }
    }
}

// A value is judged together with the template's text before it. "s" and "cript" make "script",
// which is refused although "cript" alone is a plain name; "h" and "2" make "h2", which begins
// none of the special elements. For attributes the whole name must be one without a special kind:
// "data-id" passes, while "onclick", "href" and "style" do not, nor does "onclick" put together
// from "o" and "nclick".
TEST(Escaping, TagAndAttributeNamesAcceptOnlyPlainNames) {
    struct Case {
        const char* tmpl;
        const char* value;
        const char* want;  // nullptr: an execution error
    };
    const Case cases[] = {
        {"<h{{.}}>", "2", "<h2>"},
        {"<h{{.}}>", "2 onload=x", nullptr},
        {"<s{{.}}>", "cript", nullptr},  // would make <script>
        {"<t{{.}}>", "itle", nullptr},
        {"<p {{.}}=\"x\">", "title", "<p title=\"x\">"},
        {"<p {{.}}=\"x\">", "onclick", nullptr},
        {"<p {{.}}=\"x\">", "href", nullptr},
        {"<p {{.}}=\"x\">", "style", nullptr},
        {"<p o{{.}}=\"x\">", "nclick", nullptr},
        {"<p data-{{.}}=\"x\">", "id", "<p data-id=\"x\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " with " + c.value);
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("t", c.tmpl));
        // Each hostile value holds a byte other than a letter, digit, "-" or "_", so it must fail
        // in all these shapes, including those that accept the row's own value.
        for (const std::string& h : kHostile) EXPECT_TRUE(!e.execute("t", Value(h)));
        auto r = e.execute("t", Value(c.value));
        if (c.want) {
            EXPECT_EQ(r.value_or("error"), c.want);
        } else {
            // Streaming the page is allowed here, as the message is built only when r unexpectedly
            // holds one.
            EXPECT_FALSE(r) << *r;
        }
    }
}

// Beside values that pass, the rows mark the borders of the URL filter. "HTTP:" keeps its letter
// case, while "data:", "VBScript:" and a javascript: behind a space are replaced. "./javascript:x"
// passes because a slash before the colon makes it a relative path. In the first row the "&"
// survives the URL escaper and becomes &amp; only for the attribute around it.
TEST(Escaping, SafeValuesPassUnchanged) {
    struct Case {
        const char* tmpl;
        Value value;
        const char* want;
    };
    // The script rows have a space on both sides of the value because the escaper puts them there,
    // so that a literal cannot run into the template's text beside it: 7 gives "f( 7 )". A list is
    // padded once on the outside, not around its items.
    const Case cases[] = {
        {"<a href=\"{{.}}\">", "https://example.org/a?b=c&d=e#f",
         "<a href=\"https://example.org/a?b=c&amp;d=e#f\">"},
        {"<a href=\"{{.}}\">", "mailto:me@example.org", "<a href=\"mailto:me@example.org\">"},
        {"<a href=\"{{.}}\">", "/assets/docs.html", "<a href=\"/assets/docs.html\">"},
        {"<a href=\"{{.}}\">", "HTTP://example.org", "<a href=\"HTTP://example.org\">"},
        {"<a href=\"{{.}}\">", "data:text/html,x", "<a href=\"about:invalid#blocked\">"},
        {"<a href=\"{{.}}\">", "VBScript:x", "<a href=\"about:invalid#blocked\">"},
        {"<a href=\"{{.}}\">", " javascript:x", "<a href=\"about:invalid#blocked\">"},
        {"<a href=\"{{.}}\">", "./javascript:x", "<a href=\"./javascript:x\">"},
        {"<a href=\"/q?{{.}}\">", "a b", "<a href=\"/q?a%20b\">"},
        {"<p style=\"color: {{.}}\">", "#1a2b3c", "<p style=\"color: #1a2b3c\">"},
        {"<p style=\"width: {{.}}\">", "50%", "<p style=\"width: 50%\">"},
        {"<style>p{margin: {{.}}}</style>", "0 auto", "<style>p{margin: 0 auto}</style>"},
        {"<script>f({{.}})</script>", Value(2.5f), "<script>f( 2.5 )</script>"},
        {"<script>f({{.}})</script>", Value(7), "<script>f( 7 )</script>"},
        {"<script>f({{.}})</script>", Value(true), "<script>f( true )</script>"},
        {"<script>f({{.}})</script>", Value(), "<script>f( null )</script>"},
        {"<script>f({{.}})</script>", Value(1e6f), "<script>f( 1e+06 )</script>"},
        {"<script>f({{.}})</script>", Value(std::numeric_limits<float>::infinity()),
         "<script>f( Infinity )</script>"},
        {"<script>f({{.}})</script>", Value(-std::numeric_limits<float>::infinity()),
         "<script>f( -Infinity )</script>"},
        {"<script>f({{.}})</script>", Value(std::numeric_limits<float>::quiet_NaN()),
         "<script>f( NaN )</script>"},
        {"<script>f({{.}})</script>", Value::list({1, "a", Value::map({{"k", 0.5f}})}),
         "<script>f( [1,\"a\",{\"k\":0.5}] )</script>"},
        {"<script>var r = /{{.}}/</script>", "", "<script>var r = /(?:)/</script>"},
        {"<p>{{.}}</p>", Value(0.333f), "<p>0.333</p>"},
        {"<p>{{.}}</p>", Value(1e6f), "<p>1e+06</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("t", c.tmpl));
        EXPECT_EQ(render(e, c.value), c.want);
    }
}

TEST(Escaping, TrustedMarkupStaysMarkupOnlyWhereHtmlIsExpected) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("t",
                        "<p>{{.}}</p><title>{{.}}</title><i title=\"{{.}}\"></i>"
                        "<script>var s = {{.}};</script>"));
    Value v = Value(Markup{"<b>Saved</b> &amp; <a href=\"/x\">go</a>"});
    // Of the two spaces after "s =", the first is the template's and the second the escaper's; the
    // same goes for the one before the semicolon.
    EXPECT_EQ(render(e, v),
              "<p><b>Saved</b> &amp; <a href=\"/x\">go</a></p>"
              "<title>Saved &amp; go</title>"
              "<i title=\"Saved &amp; go\"></i>"
              "<script>var s =  \"\\u003cb\\u003eSaved\\u003c/b\\u003e \\u0026amp; \\u003ca "
              "href=\\u0022/x\\u0022\\u003ego\\u003c/a\\u003e\" ;</script>");
}

TEST(Escaping, CommentsOfTheTemplateAreDropped) {
    Engine e("unused", ".html");
    // Three forms of comment: one with an action inside, whose value must not appear either; the
    // empty "<!---->", which is complete; and one without an end, which runs to the end of the
    // template. Only a, b and c remain.
    ASSERT_TRUE(e.parse("t", "a<!-- secret {{.}} -->b<!---->c<!-- x"));
    EXPECT_EQ(render(e, Value("v")), "abc");
}

TEST(Escaping, ContextFollowsTheTextAroundActions) {
    struct Case {
        const char* tmpl;
        const char* want;
    };
    // {{.}} is "<x>" in every case.
    const Case cases[] = {
        // Strings and comments in scripts do not end where a naive reader would.
        {"<script>var a = \"</p>{{.}}\";</script>",
         "<script>var a = \"</p>\\u003cx\\u003e\";</script>"},
        {"<script>// it's\n{{.}}</script>", "<script>// it's\n \"\\u003cx\\u003e\" </script>"},
        {"<script>/* {{.}} */</script>", "<script>/*  */</script>"},
        {"<script>x = a / {{.}}</script>", "<script>x = a /  \"\\u003cx\\u003e\" </script>"},
        {"<script>x = `a${ {{.}} }b`</script>",
         "<script>x = `a${  \"\\u003cx\\u003e\"  }b`</script>"},
        // Character references in attributes are read before the context is decided.
        {"<a onclick=\"f(&quot;{{.}}&quot;)\">", "<a onclick=\"f(&quot;\\u003cx\\u003e&quot;)\">"},
        // The element ends at its end tag, whatever its case.
        {"<SCRIPT>1</Script>{{.}}", "<SCRIPT>1</Script>&lt;x&gt;"},
        {"<title>a</title >{{.}}", "<title>a</title >&lt;x&gt;"},
        // Attribute names are not case-sensitive.
        {"<a HREF=\"{{.}}\">", "<a HREF=\"%3Cx%3E\">"},
        {"<a href = '{{.}}'>", "<a href = '%3Cx%3E'>"},
        {"<p class=a title={{.}}>", "<p class=a title=&lt;x&gt;>"},
        {"<!doctype html><p>{{.}}", "<!doctype html><p>&lt;x&gt;"},
        {"a < b {{.}}", "a < b &lt;x&gt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("t", c.tmpl));
        EXPECT_EQ(render(e, Value("<x>")), c.want);
    }
}

// ---- holes a theme could open, one table per class --------------------------------

// A template shape, the data it gets, and the exact page (or, when `error` is
// set, the start of the error that stops it).
struct Hole {
    const char* name;
    // The pointers are borrowed: the text behind them must live until runHoles returns. Literals
    // do, and so do the strings that EveryUrlAttributeIsFiltered builds for each turn of its loop.
    const char* tmpl;
    Value data;
    const char* want;
    bool error = false;
};

// Each row gets a fresh engine, so all can use the template name "t" without meeting an earlier
// one. A failed ASSERT leaves this function only: the remaining rows are skipped, and the calling
// test goes on after the call.
void runHoles(std::span<const Hole> holes) {
    for (const Hole& h : holes) {
        SCOPED_TRACE(std::string(h.name) + ": " + h.tmpl);
        Engine e("unused", ".html");
        // This holds for rows with `error` set as well: their templates parse, and the refusal
        // must come from execute().
        ASSERT_TRUE(e.parse("t", h.tmpl));
        auto r = e.execute("t", h.data);
        if (h.error) {
            ASSERT_FALSE(r) << *r;
            // `want` may stand anywhere in the error, so a row names only the telling part and
            // leaves out the refused value that a message may quote before it.
            EXPECT_NE(r.error().find(h.want), std::string::npos) << r.error();
        } else {
            // A row that yields a page must also pass check() without a finding. Rows with `error`
            // set say nothing about what check() returns.
            EXPECT_TRUE(e.check().empty()) << e.check().front().message;
            EXPECT_EQ(r.value_or("error: " + r.error()), h.want);
        }
    }
}

// At the start of a URL this becomes about:invalid#blocked. Once the template has settled what
// kind of URL it is, the same text would be kept and only escaped.
const Value kScript("javascript:alert(1)");

// Data for templates with two actions. An argument may be "", which gives a present but empty
// string; the tables use that for a first value that writes nothing and leaves the second one at
// the start.
Value split(const char* p, const char* u) {
    return Value::map({{"P", p}, {"U", u}});
}

// Browsers drop white space and control characters in front of a URL, so a value behind them can
// still supply the scheme and has to be filtered as if it came first. They also drop tabs and
// newlines within a URL, which is why "\tjava\nscript:alert(1)" in the last row counts as
// javascript: too.
TEST(UrlStart, LastsThroughWhiteSpaceBeforeTheValue) {
    // In the control character row the wanted text is split after \x01 on purpose: a C++ hex
    // escape takes as many digits as follow, and the "ab" of "about" would become part of it.
    const Hole holes[] = {
        {"space", "<a href=\" {{.}}\">", kScript, "<a href=\" about:invalid#blocked\">"},
        {"tab, single quotes", "<a href='\t{{.}}'>", kScript, "<a href='\tabout:invalid#blocked'>"},
        {"newline", "<a href=\"\n{{.}}\">", kScript, "<a href=\"\nabout:invalid#blocked\">"},
        {"carriage return and form feed", "<a href=\"\r\f{{.}}\">", kScript,
         "<a href=\"\r\fabout:invalid#blocked\">"},
        {"unquoted after spaces", "<a href=  {{.}}>", kScript, "<a href=  about:invalid#blocked>"},
        {"control character", "<a href=\"\x01{{.}}\">", kScript,
         "<a href=\"\x01"
         "about:invalid#blocked\">"},
        {"frame", "<iframe src=\" {{.}}\"></iframe>", kScript,
         "<iframe src=\" about:invalid#blocked\"></iframe>"},
        {"button", "<button formaction=\"  {{.}}\">", kScript,
         "<button formaction=\"  about:invalid#blocked\">"},
        {"white space inside the value", "<a href=\"{{.}}\">", Value("\tjava\nscript:alert(1)"),
         "<a href=\"about:invalid#blocked\">"},
    };
    runHoles(holes);
}

// The browser decodes references before it reads the URL, so &#32; counts as the space it stands
// for, while the page keeps the reference as the template wrote it. Without its semicolon, "&#32"
// is ended by the "a" of "about", which is no decimal digit. In the onclick row the decoded
// newline ends the script comment, so the value is written as a literal; inside the comment it
// would have written nothing.
TEST(UrlStart, LastsThroughCharacterReferencesToWhiteSpaceAndControls) {
    const Hole holes[] = {
        {"decimal", "<a href=\"&#32;{{.}}\">", kScript, "<a href=\"&#32;about:invalid#blocked\">"},
        {"hexadecimal", "<a href=\"&#x09;{{.}}\">", kScript,
         "<a href=\"&#x09;about:invalid#blocked\">"},
        {"named tab", "<a href=\"&Tab;{{.}}\">", kScript,
         "<a href=\"&Tab;about:invalid#blocked\">"},
        {"named newline", "<a href='&NewLine;{{.}}'>", kScript,
         "<a href='&NewLine;about:invalid#blocked'>"},
        {"leading zeros", "<a href=\"&#0000000000032;{{.}}\">", kScript,
         "<a href=\"&#0000000000032;about:invalid#blocked\">"},
        {"no semicolon", "<a href=\"&#32{{.}}\">", kScript,
         "<a href=\"&#32about:invalid#blocked\">"},
        {"control character", "<a href=\"&#x1;{{.}}\">", kScript,
         "<a href=\"&#x1;about:invalid#blocked\">"},
        {"a named newline ends a script's comment", "<a onclick=\"//&NewLine;f({{.}})\">",
         Value("x"), "<a onclick=\"//&NewLine;f( &#34;x&#34; )\">"},
        {"several", "<a href=\"&#9;&#10; &#13;{{.}}\">", kScript,
         "<a href=\"&#9;&#10; &#13;about:invalid#blocked\">"},
    };
    runHoles(holes);
}

// A scheme can be put together from several pieces, so the start of the URL lasts until something
// settles it. "java" passes by itself, and "script:alert(1)" after it is still filtered, which
// gives "javaabout:invalid#blocked". Where the template itself supplies the colon after a value,
// there is no later value to block, and execution stops with an error. A slash, or a scheme
// written out in the template, settles the matter, and values after it are only escaped.
TEST(UrlStart, EveryValueBeforeTheSchemeIsFiltered) {
    const Hole holes[] = {
        {"an empty value first", "<a href=\"{{.P}}{{.U}}\">", split("", "javascript:alert(1)"),
         "<a href=\"about:invalid#blocked\">"},
        {"a scheme in two values", "<a href=\"{{.P}}{{.U}}\">", split("java", "script:alert(1)"),
         "<a href=\"javaabout:invalid#blocked\">"},
        {"the colon in the second value", "<a href=\"{{.P}}{{.U}}\">",
         split("javascript", ":alert(1)"), "<a href=\"javascriptabout:invalid#blocked\">"},
        {"white space between", "<a href=\"{{.P}} {{.U}}\">", split("", "javascript:alert(1)"),
         "<a href=\" about:invalid#blocked\">"},
        {"letters of the template before", "<a href=\"java{{.U}}\">", split("", "script:alert(1)"),
         "<a href=\"javaabout:invalid#blocked\">"},
        {"letters between", "<a href=\"{{.P}}scr{{.U}}\">", split("java", "ipt:alert(1)"),
         "<a href=\"javascrabout:invalid#blocked\">"},
        {"a template's text finishing the scheme", "<a href=\"{{.P}}:{{.U}}\">",
         split("javascript", "alert(1)"), "would finish a URL scheme", true},
        {"a reference finishing the scheme", "<a href=\"{{.P}}&colon;alert(1)\">",
         split("javascript", ""), "would finish a URL scheme", true},
        {"safe: an empty value, then an address", "<a href=\"{{.P}}{{.U}}\">",
         split("", "https://example.org/"), "<a href=\"https://example.org/\">"},
        {"safe: a path decides", "<a href=\"{{.P}}/{{.U}}\">", split("javascript", ":alert(1)"),
         "<a href=\"javascript/:alert%281%29\">"},
        {"safe: a written scheme", "<a href=\"mailto:{{.U}}\">", split("", "me@example.org"),
         "<a href=\"mailto:me@example.org\">"},
    };
    runHoles(holes);
}

// An unquoted value that its actions leave empty would let the browser take
// the next attribute, or a quote, for the value.
TEST(UnquotedValues, AnActionAtTheStartNeverWritesNothing) {
    // The marker depends on what an action wrote, not on whether its value was empty. In onclick
    // an empty string still writes a literal, &#32;&#34;&#34;&#32;, so no marker appears. Each
    // action looks only at its own output: two that write nothing at the start give the marker
    // twice. In "x{{.P}}" the template's own letter already fills the value, and between quotes an
    // empty value is complete as it is.
    const Hole holes[] = {
        {"the next attribute would become the handler", "<p onclick={{.P}} title={{.U}}>",
         split("", "alert(1)"), "<p onclick=&#32;&#34;&#34;&#32; title=alert(1)>"},
        {"the next attribute would become the value", "<p title={{.P}} onclick=f()>", split("", ""),
         "<p title=ZsolvikZ onclick=f()>"},
        {"a quote after the value would start a quoted one", "<video poster={{.P}}'\"'{{.U}}>",
         split("", "x onerror=alert(1)"),
         "<video poster=ZsolvikZ'\"'x%20onerror&#61;alert%281%29>"},
        {"two values that both write nothing", "<p title={{.P}}{{.U}} onclick=f()>", split("", ""),
         "<p title=ZsolvikZZsolvikZ onclick=f()>"},
        {"after white space", "<p title= {{.P}} onclick=f()>", split("", ""),
         "<p title= ZsolvikZ onclick=f()>"},
        {"a branch that may leave the start", "<p title={{.U}}{{if .P}}x{{end}}{{.V}} onclick=f()>",
         Value::map({{"P", ""}, {"U", ""}, {"V", ""}}), "<p title=ZsolvikZZsolvikZ onclick=f()>"},
        {"safe: a value keeps its text", "<p title={{.P}} onclick=f()>", split("a b", ""),
         "<p title=a&#32;b onclick=f()>"},
        {"safe: literal text after the first value ends the start",
         "<p title={{.P}}x{{.U}} onclick=f()>", split("", ""), "<p title=ZsolvikZx onclick=f()>"},
        {"safe: after literal text nothing is needed", "<p title=x{{.P}} onclick=f()>",
         split("", ""), "<p title=x onclick=f()>"},
        {"safe: quoted values may be empty", "<p title=\"{{.P}}\" onclick=f()>", split("", ""),
         "<p title=\"\" onclick=f()>"},
    };
    runHoles(holes);
}

TEST(UrlStart, EveryUrlAttributeIsFiltered) {
    // Pairs of element and attribute. The last two attributes belong to no HTML standard list of
    // URLs: "data-src" and "imageurl" must be filtered for what their names contain. "HREF" checks
    // that letter case does not matter, and "xlink:href" that a prefix does not hide the name.
    const char* const elements[][2] = {
        {"a", "href"},          {"iframe", "src"},
        {"form", "action"},     {"button", "formaction"},
        {"blockquote", "cite"}, {"video", "poster"},
        {"body", "background"}, {"object", "data"},
        {"object", "codebase"}, {"object", "classid"},
        {"applet", "archive"},  {"img", "lowsrc"},
        {"img", "longdesc"},    {"img", "dynsrc"},
        {"menuitem", "icon"},   {"html", "manifest"},
        {"a", "ping"},          {"head", "profile"},
        {"img", "usemap"},      {"div", "itemtype"},
        {"svg", "xlink:href"},  {"math", "HREF"},
        {"div", "data-src"},    {"x", "imageurl"},
    };
    for (const auto& [element, attr] : elements) {
        // The space before the action is deliberate: each attribute is tested together with the
        // rule that white space does not end the start of a URL.
        std::string tmpl = std::string("<") + element + " " + attr + "=\" {{.}}\">";
        std::string want = std::string("<") + element + " " + attr + "=\" about:invalid#blocked\">";
        const Hole holes[] = {{attr, tmpl.c_str(), kScript, want.c_str()}};
        runHoles(holes);
    }
    // A source set is a list of addresses with descriptors, so it has a wanted text of its own:
    // the address is replaced and the template's " 2x" after it stays.
    const Hole srcsets[] = {
        {"image source set of a link", "<link imagesrcset=\"{{.}} 2x\">", kScript,
         "<link imagesrcset=\"about:invalid#blocked 2x\">"},
    };
    runHoles(srcsets);
}

// A CSS string can be an address, as after @import, so a script scheme in it replaces the whole
// text. The replacement passes through the CSS escaper like other text, which turns its colon into
// \3a. "JavaScript :alert(1)" is caught because spaces are removed and letters lowered before the
// search; "Note: two" has a colon but no script scheme and is only escaped.
TEST(CssStrings, ScriptSchemesAreBlocked) {
    const Hole holes[] = {
        {"javascript", "<style>@import \"{{.}}\";</style>", kScript,
         "<style>@import \"about\\3ainvalid#blocked\";</style>"},
        {"vbscript", "<style>@import '{{.}}';</style>", Value("vbscript:msgbox(1)"),
         "<style>@import 'about\\3ainvalid#blocked';</style>"},
        {"letter case and spaces", "<p style=\"font-family: '{{.}}'\">",
         Value("JavaScript :alert(1)"), "<p style=\"font-family: 'about\\3ainvalid#blocked'\">"},
        {"control characters", "<style>a{b:\"{{.}}\"}</style>", Value("java\tscript:x"),
         "<style>a{b:\"about\\3ainvalid#blocked\"}</style>"},
        {"safe: other text", "<style>a{content:\"{{.}}\"}</style>", Value("Note: two"),
         "<style>a{content:\"Note\\3a  two\"}</style>"},
    };
    runHoles(holes);
}

// Dropping a comment brings the text on its two sides together: "a<<!-- -->b" reaches the browser
// as "a<b", the start of a tag. The context must be taken from that joined text, so the value
// after it is an attribute name: "title" is written and "onclick" refused. In the same way
// "<<!-->script>" becomes a real script element, and its value a script literal. A "<" followed by
// a space starts no tag, and the value stays text.
TEST(DroppedComments, NeverJoinTextIntoATag) {
    const Hole holes[] = {
        {"the shape", "a<<!-- -->b {{.}}>", Value(" onclick=alert(1)"),
         "is not a safe attribute name", true},
        {"the shape with a plain name", "a<<!-- -->b {{.}}>", Value("title"), "a<b title>"},
        {"a short comment", "a<<!---->b {{.}}>", Value("onclick"), "is not a safe attribute name",
         true},
        {"an empty comment", "<<!-->script>var x = {{.}};</script>", Value("</script>"),
         "<script>var x =  \"\\u003c/script\\u003e\" ;</script>"},
        {"an end tag", "<title>t</title>a<<!-- x -->/p>{{.}}", Value("<b>"),
         "<title>t</title>a</p>&lt;b&gt;"},
        {"an action inside the comment", "a<<!-- {{.}} -->b {{.}}>", Value("x"), "a<b x>"},
        {"safe: a lone \"<\" stays text", "a < <!-- -->b {{.}}", Value("<x>"), "a < b &lt;x&gt;"},
    };
    runHoles(holes);
}

// The browser decodes the attribute first and then parses the result as a document, so a value is
// escaped once for each step: "<" becomes "&lt;" and then "&amp;lt;". A "&lt;" already in the
// value gains one level more, "&amp;amp;lt;". Markup loses its tags here, which leaves "xy". A
// value inside an attribute of the inner document is refused with an error, and the name srcdoc
// cannot be made at run time, whole or in part.
TEST(Srcdoc, ValuesAreInertTextOfTheInnerDocument) {
    const Hole holes[] = {
        {"the shape", "<iframe srcdoc=\"{{.}}\"></iframe>", Value("<script>alert(1)</script>"),
         "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\"></iframe>"},
        {"single quotes and references", "<iframe srcdoc='{{.}}'>", Value("&lt;img onerror=x>\"'"),
         "<iframe srcdoc='&amp;amp;lt;img onerror=x&amp;gt;&amp;#34;&amp;#39;'>"},
        {"inside the inner document's markup", "<iframe srcdoc=\"<p>{{.}}</p>\">", Value("<b>"),
         "<iframe srcdoc=\"<p>&amp;lt;b&amp;gt;</p>\">"},
        {"trusted markup too", "<iframe srcdoc=\"{{.}}\">", Value(Markup{"<script>x</script>y"}),
         "<iframe srcdoc=\"xy\">"},
        {"an attribute of the inner document", "<iframe srcdoc=\"<a href=&quot;{{.}}&quot;>\">",
         kScript, "may stand only in the text of its document", true},
        {"an unquoted one", "<iframe srcdoc={{.}}>", Value("<script>"),
         "<iframe srcdoc=&amp;lt;script&amp;gt;>"},
        {"a name at run time", "<iframe {{.}}=\"x\">", Value("srcdoc"),
         "is not a safe attribute name", true},
        {"a name finished at run time", "<iframe src{{.}}=\"x\">", Value("doc"),
         "is not a safe attribute name", true},
    };
    runHoles(holes);
}

TEST(ElementText, NoValueEndsItsElement) {
    const Hole holes[] = {
        {"the shape", "<textarea><{{.}}</textarea>", Value("/textarea><script>alert(1)</script>"),
         "<textarea><&#47;textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
        {"title", "<title><{{.}}</title>", Value("/title "), "<title><&#47;title </title>"},
        {"the name after \"</\"", "<title></{{.}}</title>", Value("title>"),
         "<title></&#116;itle&gt;</title>"},
        {"part of the name", "<textarea></text{{.}}</textarea>", Value("area x"),
         "<textarea></text&#97;rea x</textarea>"},
        {"a string of a script", "<script>var s = \"<{{.}}\";</script>", Value("/script x"),
         "<script>var s = \"<\\u002fscript x\";</script>"},
        {"a template literal", "<script>var s = `</{{.}}`;</script>", Value("script "),
         "<script>var s = `</\\u0073cript `;</script>"},
        {"a CSS value", "<style>a{b:</{{.}}}</style>", Value("style x"),
         "<style>a{b:</\\73 tyle x}</style>"},
        {"an end tag split by an action", "<title><{{.}}/title></title>", Value(""),
         "is split by an action", true},
        {"safe: no \"<\" before", "<title>a {{.}}</title>", Value("/title"),
         "<title>a /title</title>"},
    };
    runHoles(holes);
}

// HTML reads "=" where an attribute name should begin as the first character of that name. The
// action after it is thus in a name, not in a value, and "x onclick=alert(1)" must be refused
// rather than escaped as an unquoted value; "title" yields an attribute called "=title".
TEST(AttributeNames, AnEqualsSignStartingANameIsPartOfTheName) {
    const Hole holes[] = {
        {"after a quoted value", "<p a=\"1\"={{.}}>", Value("x onclick=alert(1)"),
         "is not a safe attribute name", true},
        {"between attributes", "<p ={{.}}>", Value("x onclick=alert(1)"),
         "is not a safe attribute name", true},
        {"safe: a plain name", "<p ={{.}}>", Value("title"), "<p =title>"},
    };
    runHoles(holes);
}

TEST(SplitText, TextAroundAnActionIsReadAsThePageGetsIt) {
    // Written unescaped into a single-quoted script string, this would end the string, call zq()
    // and open a new string for the quote that follows.
    Value hostile("');zq();('");
    const Hole holes[] = {
        {"a backslash before a value in a script", "<script>var s = '\\{{.}}';</script>", hostile,
         "right after a \"\\\" that escapes what follows", true},
        {"a backslash before a value in a style", "<style>a{b:\"\\{{.}}\"}</style>", hostile,
         "right after a \"\\\" that escapes what follows", true},
        {"a backslash before a declaration", "<script>var s = '\\{{$x := 1}}'; {{.}}</script>",
         hostile, "<script>var s = '\\'; \\u0027);zq();(\\u0027</script>"},
        {"a comment's slashes around a declaration", "<script>x = 1 /{{$x := 1}}/ {{.}}</script>",
         hostile, "<script>x = 1 // </script>"},
    };
    runHoles(holes);
}

// The error quotes the refused value with \xHH for bytes outside a plain name: the space becomes
// \x20, "=" becomes \x3d and the brackets \x28 and \x29. Even if that text stood in a tag, it
// could not start another attribute. The quotes around the name are then escaped as &#34; like
// other element text.
TEST(ErrorText, AViewFailingInsideATagWritesNoAttributeOfTheValue) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("base", "<main>{{embed}}</main>"));
    ASSERT_TRUE(e.parse("v", "<b {{.}}>"));
    // render() still returns a page when the view fails: the layout is complete and the error's
    // text stands where {{embed}} is, so the failure shows in the page and not in the result.
    auto page = e.render("v", Value("x onclick=alert(1) y"), "base");
    ASSERT_TRUE(page) << page.error();
    // The unfinished tag is cut away: the error text stands in element text.
    EXPECT_EQ(*page,
              "<main>v:1: &#34;x\\x20onclick\\x3dalert\\x281\\x29\\x20y&#34; is not a safe "
              "attribute name here</main>");
}

// The "+" for the space shows that urlquery alone did the work, since the engine's own query
// escaper writes %20 for it. A second pass would also show as %2526, &amp;amp; or a doubled
// backslash.
TEST(Escaping, PipelinesEndingInTheirOwnEscaperAreNotEscapedTwice) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("t",
                        "<a href=\"/s?q={{. | urlquery}}\">{{. | html}}</a>"
                        "<script>var s = '{{. | js}}';</script>"));
    EXPECT_EQ(render(e, Value("a&b 'c'")),
              "<a href=\"/s?q=a%26b+%27c%27\">a&amp;b &#39;c&#39;</a>"
              "<script>var s = 'a\\u0026b \\u0027c\\u0027';</script>");
}

}  // namespace
