// The template language: values, pipelines, actions, functions, errors, and
// rendering a view inside a layout.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/views/engine.h"

namespace {

using views::Engine;
using views::Markup;
using views::Value;

// Expected strings across the tables depend on these exact entries. A new or changed key also
// changes the {{$}} case, which prints the whole map in key order.
Value sampleData() {
    return Value::map({
        {"Int", 42},
        {"Zero", 0},
        {"Float", 10.85f},
        {"Text", "café"},
        {"Empty", ""},
        {"Html", Markup{"<b>x</b>"}},
        {"Nil", nullptr},
        {"List", Value::list({1, 2, 3})},
        {"NoItems", Value::List{}},
        {"Map", Value::map({{"b", "B"}, {"a", "A"}})},
        {"Links", Value::list({Value::map({{"Label", "Docs"}, {"Primary", true}}),
                               Value::map({{"Label", "Home"}, {"Primary", false}})})},
    });
}

// Executes `tmpl` alone with the sample data; "error: …" when it fails.
std::string exec(std::string_view tmpl, const Value& data = sampleData()) {
    // load() is not called, so the folder name is never read. A new engine for each call keeps the
    // templates one case defines from reaching the next.
    Engine e("unused", ".html");
    // The template is named "t", which is why expected errors start with "t:" and a line number.
    // Failures come back as text with a prefix, so one table can hold both outputs and errors, and
    // the prefix tells a parse failure from a failure during execution.
    if (auto p = e.parse("t", tmpl); !p) return "parse error: " + p.error();
    auto r = e.execute("t", data);
    return r ? *r : "error: " + r.error();
}

// The expected text is either the complete output or the complete error with the prefix exec()
// puts before it.
struct Case {
    const char* tmpl;
    const char* want;
};

// A mismatch does not stop the loop, so one run reports every failing case of a table. The trace
// adds the template text to the failure, since the line number is the same for all of them.
void runCases(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(exec(c.tmpl), c.want);
    }
}

// A missing key gives nil, and taking a key of nil gives nil again, so .Missing.Deeper prints
// nothing instead of failing. Markup inside a printed map loses its trusted status: the map is
// turned into text first and then escaped as a whole.
TEST(Language, WritesValuesAsText) {
    const Case cases[] = {
        {"{{.Int}} {{.Float}} {{.Text}} [{{.Nil}}] {{true}}", "42 10.85 café [] true"},
        {"{{.List}} {{.Map}} {{.NoItems}}", "[1 2 3] map[a:A b:B] []"},
        {"[{{.Missing}}] [{{.Missing.Deeper}}] [{{.Nil.Key}}]", "[] [] []"},
        {"{{1.5}} {{-1}} {{0x1F}} {{1e3}} {{\"a\\tb\\u00e9\"}} {{`raw\\n`}}",
         "1.5 -1 31 1000 a\tbé raw\\n"},
        {"{{$}}",
         "map[Empty: Float:10.85 Html:&lt;b&gt;x&lt;/b&gt; Int:42 Links:[map[Label:Docs "
         "Primary:true] "
         "map[Label:Home Primary:false]] List:[1 2 3] Map:map[a:A b:B] Nil: NoItems:[] "
         "Text:café Zero:0]"},
    };
    runCases(cases);
}

// A trim mark needs a space beside the dash, so {{-3}} is the number -3. In the last case the mark
// before range removes the newline and indent ahead of it, and the one before end removes those
// after each item. Each pass therefore writes exactly one newline, the one that opens the body.
TEST(Language, TrimMarksAndComments) {
    const Case cases[] = {
        {"a \n\t {{- .Int -}} \n b", "a42b"},
        {"a {{- .Int}} b", "a42 b"},
        {"a {{.Int -}} b", "a 42b"},
        {"{{-3}}", "-3"},
        {"x{{/* a\ncomment */}}y", "xy"},
        {"x {{- /* trimmed */ -}} y", "xy"},
        {"<ul>\n  {{- range .List}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
         "<ul>\n  <li>1</li>\n  <li>2</li>\n  <li>3</li>\n</ul>"},
    };
    runCases(cases);
}

TEST(Language, IfWithAndTruth) {
    const Case cases[] = {
        {"{{if .Int}}y{{else}}n{{end}}", "y"},
        {"{{if .Zero}}y{{else if .Empty}}e{{else if .Map}}m{{else}}n{{end}}", "m"},
        {"{{if .NoItems}}y{{else}}n{{end}}{{if .Nil}}y{{else}}n{{end}}", "nn"},
        {"{{with .Map}}{{.a}}{{end}}", "A"},
        {"{{with .Nil}}x{{else with .Text}}{{.}}{{else}}n{{end}}", "café"},
        {"{{with $x := .Int}}{{$x}}{{end}}", "42"},
        {"{{if and .Int .Text}}{{or .Empty .Zero \"z\"}}{{end}}", "z"},
        {"{{and .Zero .Missing.X}}", "0"},
        {"{{if not .Empty}}empty{{end}}", "empty"},
    };
    runCases(cases);
}

// With one variable, range assigns the element; with two, the index or key comes first. Maps are
// walked by key, so a precedes b although the sample data lists b first. In the last case "="
// assigns to the outer $n, so the last element, 3, is still there after the loop. $ stays the data
// of the whole template while the dot moves, hence 42 three times.
TEST(Language, RangeWithElseBreakAndContinue) {
    const Case cases[] = {
        {"{{range .List}}({{.}}){{end}}", "(1)(2)(3)"},
        {"{{range $i, $e := .List}}{{$i}}:{{$e}} {{end}}", "0:1 1:2 2:3 "},
        {"{{range $e := .List}}{{$e}}{{end}}", "123"},
        {"{{range $k, $v := .Map}}{{$k}}={{$v}};{{end}}", "a=A;b=B;"},
        {"{{range .NoItems}}x{{else}}none{{end}}", "none"},
        {"{{range .Nil}}x{{else}}none{{end}}", "none"},
        {"{{range .List}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
        {"{{range .List}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
        {"{{range .Links}}{{if .Primary}}*{{end}}{{.Label}} {{end}}", "*Docs Home "},
        {"{{range .List}}{{$.Int}}{{end}}", "424242"},
        {"{{$n := 0}}{{range .List}}{{$n = .}}{{end}}{{$n}}", "3"},
    };
    runCases(cases);
}

// A call without an argument passes nil, not the caller's dot. Inside a called template $ is the
// value that was passed, so the last case prints 42 and not the whole sample map.
TEST(Language, DefineTemplateAndBlock) {
    const Case cases[] = {
        {"{{define \"item\"}}[{{.}}]{{end}}{{range .List}}{{template \"item\" .}}{{end}}",
         "[1][2][3]"},
        {"{{define \"nil\"}}({{.}}){{end}}{{template \"nil\"}}", "()"},
        {"{{block \"b\" .Text}}({{.}}){{end}}", "(café)"},
        // A definition elsewhere replaces the block's own body.
        {"{{block \"b\" .Int}}default{{end}}{{define \"b\"}}defined {{.}}{{end}}", "defined 42"},
        {"{{define \"a\"}}{{$}}{{end}}{{template \"a\" .Int}}", "42"},
    };
    runCases(cases);
}

// len counts bytes: "café" is 5 because é takes two in UTF-8. print puts a space only between
// neighbours that are both not strings, so 1 2 "a" "b" 3 gives "1 2ab3". A piped value becomes the
// last argument, hence 1-42. Rounding follows the 32-bit value: -1.005 is stored slightly nearer
// to zero and prints as -1.00, while 10.85 is stored slightly above and gives 10.9 with one
// decimal.
TEST(Language, Functions) {
    const Case cases[] = {
        {"{{len .List}} {{len .Text}} {{len .Map}}", "3 5 2"},
        {"{{index .List 1}} {{index .Map \"b\"}} [{{index .Map \"zz\"}}]", "2 B []"},
        {"{{(index .Links 0).Label}}", "Docs"},
        {"{{slice .List 1}} {{slice .List 1 2}} {{slice \"hello\" 1 3}}", "[2 3] [2] el"},
        {"{{eq .Int 42}} {{eq .Int 1 2 42}} {{ne .Text \"x\"}} {{eq .Float 10.85}}",
         "true true true true"},
        {"{{lt 1 2.5}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge .Zero 1}}", "true true true false"},
        {"{{eq .Nil nil}} {{eq .Text nil}}", "true false"},
        {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}", "1 2ab3|1 a\n"},
        {"{{printf \"%d|%5.1f|%-4s|%v|%x|%t|%%|%g\" .Int .Float \"ab\" .List 255 true .Float}}",
         "42| 10.9|ab  |[1 2 3]|ff|true|%|10.85"},
        {"{{printf \"%q\" \"a\\\"b\"}}", "&#34;a\\&#34;b&#34;"},
        {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
        {"{{printf \"%.2f|%.0f|%f|%.3f|%8.2f\" -1.005 2 0.1 .Zero 2.5}}",
         "-1.00|2|0.100000|0.000|    2.50"},
        {"{{.Float | printf \"%.2f\"}} {{.Int | printf \"%d-%d\" 1}}", "10.85 1-42"},
        {"{{urlquery \"a b&c\"}} {{html \"<i>\"}} {{js \"'\"}}", "a+b%26c &lt;i&gt; \\u0027"},
    };
    runCases(cases);
}

TEST(Language, ParseErrorsNameTemplateLineAndWhatWentWrong) {
    const Case cases[] = {
        {"a\n{{end}}", "parse error: t:2: unexpected {{end}}"},
        {"{{if .X}}\nx",
         "parse error: t:1: unexpected end of input: {{if}} from line 1 has no {{end}}"},
        {"{{else}}", "parse error: t:1: unexpected {{else}}"},
        {"{{range .}}{{else}}{{else}}{{end}}",
         "parse error: t:1: unexpected {{else}}: {{range}} has one already"},
        {"{{break}}", "parse error: t:1: {{break}} outside {{range}}"},
        {"{{$x}}", "parse error: t:1: undefined variable $x"},
        {"{{if .A}}{{$x := 1}}{{end}}{{$x}}", "parse error: t:1: undefined variable $x"},
        {"{{nosuch 1}}", "parse error: t:1: function \"nosuch\" not defined"},
        {"{{.A 1}}", "parse error: t:1: can't give arguments to a value that is not a function"},
        {"{{.A | .B}}", "parse error: t:1: only a function can take the value piped into it"},
        {"{{.A", "parse error: t:1: unclosed action"},
        {"{{/* x }}", "parse error: t:1: unclosed comment"},
        {"{{\"abc}}", "parse error: t:1: unterminated quoted string"},
        {"{{(len .A}}", "parse error: t:1: unclosed left paren"},
        {"{{}}", "parse error: t:1: missing value for command"},
        {"{{template .X}}", "parse error: t:1: {{template}} needs a quoted template name"},
        {"{{if 1}}{{define \"x\"}}{{end}}{{end}}",
         "parse error: t:1: {{define}} is allowed only at the top level"},
        {"{{embed 1}}", "parse error: t:1: embed takes no arguments"},
        {"{{1x}}", "parse error: t:1: bad number syntax: 1x"},
    };
    runCases(cases);
}

// Output written before the error is dropped: the "ok" line of the first case does not appear. A
// call to an unknown template is found only on execution, as its prefix shows. Endless recursion
// stops at a depth limit, and the error names r, the template making the call at that point, not t
// where it began.
TEST(Language, ExecutionErrorsStopWithTemplateAndLine) {
    const Case cases[] = {
        {"ok\n{{.Text.Name}}", "error: t:2: can't take key Name of a string"},
        {"{{.List.X}}", "error: t:1: can't take key X of a list"},
        {"{{index .List 3}}", "error: t:1: index out of range: 3"},
        {"{{index .List \"a\"}}", "error: t:1: index of a list needs an integer, not a string"},
        {"{{len .Int}}", "error: t:1: len of an integer"},
        {"{{lt .Text 1}}", "error: t:1: lt: can't order a string and an integer"},
        {"{{eq .List 1}}", "error: t:1: eq: incompatible kinds for comparison: list and integer"},
        {"{{range .Int}}{{end}}", "error: t:1: range can't iterate over an integer"},
        {"{{template \"nope\"}}", "error: t:1: no such template \"nope\""},
        {"{{slice .List 2 1}}", "error: t:1: slice bounds out of range [2:1] with length 3"},
        {"{{embed}}", "error: t:1: embed: there is no view to embed"},
        {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
         "error: r:1: templates call each other more than 200 levels deep"},
    };
    runCases(cases);
}

// Negative numbers print as a sign and a magnitude, not in two's complement. The smallest 64-bit
// integer has no positive counterpart in its own type, so plain negation would overflow; its case
// guards that. Width includes the sign, and zero padding goes after it: -3 in width 5 is -0003.
// Two lists or two maps are refused by eq and ne even when they are the same value.
TEST(Language, NegativeHexadecimalAndListComparisons) {
    const Case cases[] = {
        {"{{printf \"%x %X %x\" -3 -255 0}}", "-3 -FF 0"},
        {"{{printf \"%5x|%-5X|%05x|%#x\" -3 -3 -3 -255}}", "   -3|-3   |-0003|-0xff"},
        {"{{printf \"%x\" -9223372036854775808}}", "-8000000000000000"},
        {"{{eq .List .List}}", "error: t:1: eq: lists cannot be compared"},
        {"{{ne .Map .Map}}", "error: t:1: ne: maps cannot be compared"},
    };
    runCases(cases);
}

TEST(Language, CustomFunctionsGetTheirArgumentsAndReportErrors) {
    Engine e("unused", ".html");
    // The return type must be spelled out, because the lambda returns a Value in one place and
    // std::unexpected in another, which cannot be deduced to one type.
    e.addFunction("sum", [](std::span<const Value> args) -> std::expected<Value, std::string> {
        std::int64_t total = 0;
        for (const Value& a : args) {
            // The function returns the bare reason; the engine puts the template, the line and
            // "error calling sum" before it. The kind is checked first because asInt() throws for
            // a value that holds another type.
            if (a.kind() != Value::Kind::Int) return std::unexpected("not a whole number");
            total += a.asInt();
        }
        return Value(total);
    });
    // Shows whether a number was written in the template or came from the data: the 3 in the text
    // gives true, .Int gives false although both are integers.
    e.addFunction("literal", [](std::span<const Value> args) -> std::expected<Value, std::string> {
        return Value(args.size() == 1 && args[0].isLiteral());
    });
    // Both functions have to be added before this call, since parsing refuses names it does not
    // know. The sums are 1 + 2 + 42 = 45 and, with the piped value as last argument, 1 + 42 = 43.
    ASSERT_TRUE(e.parse("t", "{{sum 1 2 .Int}} {{.Int | sum 1}} {{literal 3}} {{literal .Int}}"));
    EXPECT_EQ(e.execute("t", sampleData()).value_or("error"), "45 43 true false");
    ASSERT_TRUE(e.parse("bad", "x{{sum .Text}}"));
    EXPECT_EQ(e.execute("bad", sampleData()).error(),
              "bad:1: error calling sum: not a whole number");
}

// ---- contexts of branches -----------------------------------------------------

TEST(Contexts, BranchesEndingInDifferentContextsAreRefused) {
    // One string serves two checks: the problem check() returns and the error execute() gives must
    // both match it.
    struct Mismatch {
        const char* tmpl;
        const char* problem;
    };
    // The rule behind these cases is that the text after a branch needs one known context,
    // whichever way the branch went. A range body must also end where it started, because it may
    // run any number of times, including none.
    const Mismatch cases[] = {
        {"<p>\n{{if .A}}<a href=\"{{else}}<b>{{end}}\">",
         "t:2: the branches of {{if}} end in different contexts: the start of a URL in a "
         "double-quoted attribute and element text"},
        {"{{with .A}}<script>{{end}}",
         "t:1: the branches of {{with}} end in different contexts: JavaScript, before an "
         "expression in <script> and element text"},
        {"{{range .L}}<p title=\"{{.}}{{end}}",
         "t:1: the body of {{range}} ends in an attribute value in a double-quoted attribute, not "
         "in element text where it starts"},
        {"{{range .L}}x{{else}}<i {{end}}",
         "t:1: {{range}} and its {{else}} end in different contexts: element text and a tag, "
         "between attributes"},
        {"<{{.}}>", "t:1: an action cannot stand between \"<\" and the tag name"},
        {"<script>/a/{{.}}</script>",
         "t:1: an action cannot stand in the flags of a regular expression"},
        {"<a href=\"{{if .A}}/x?{{end}}{{.B}}\">",
         "t:1: an action stands in a part of a URL that depends on an earlier branch"},
        {"<p {{.A}}x=1>", "t:1: an attribute name goes on after an action"},
    };
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.tmpl);
        Engine e("unused", ".html");
        // Parsing accepts these templates; contexts are judged only by check() and on execution.
        ASSERT_TRUE(e.parse("t", c.tmpl));
        auto problems = e.check();
        // Stops this test before problems[0] is read from an empty vector, and also refuses a
        // second problem reported for the same mistake.
        ASSERT_EQ(problems.size(), 1u);
        // check() returns the line and the message apart, so they are joined here in the form
        // execute() uses for its error.
        EXPECT_EQ("t:" + std::to_string(problems[0].line) + ": " + problems[0].message, c.problem);
        auto r = e.execute("t", Value::map({{"A", true}, {"L", Value::list({1})}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.problem);
    }
}

// Each body ends in the context it started in, so repeating or skipping it changes nothing for the
// text after it. In a script a number is written with a space on both sides, which keeps it from
// joining a neighbouring token. The last case leaves the loop by break from element text, the
// context the body also ends in.
TEST(Contexts, BranchesThatAgreeAreAccepted) {
    const Case cases[] = {
        {"<p class=\"{{if .Int}}on{{else}}off{{end}}\">", "<p class=\"on\">"},
        {"<a href=\"/x{{range .List}}/{{.}}{{end}}\">", "<a href=\"/x/1/2/3\">"},
        {"<script>var a = [{{range .List}}{{.}},{{end}}];</script>",
         "<script>var a = [ 1 , 2 , 3 ,];</script>"},
        {"<script>{{range .List}}f({{.}}){{end}}</script>", "<script>f( 1 )f( 2 )f( 3 )</script>"},
        {"{{range .List}}{{if eq . 2}}{{break}}{{end}}<i>{{.}}</i>{{end}}", "<i>1</i>"},
    };
    runCases(cases);
}

// One path ends in an attribute name and the other in the tag, yet this is accepted because the
// next character, a space or the closing bracket, ends the name on either path.
TEST(Contexts, ConditionalValuelessAttributesAreAccepted) {
    struct Shape {
        const char* tmpl;
        const char* whenTrue;
        const char* whenFalse;
    };
    // The last shape does not use T but loops over the two items of L, so both expected texts are
    // the same.
    const Shape shapes[] = {
        {"<input type=\"checkbox\" name=\"n\"{{if .T}} checked{{end}}>",
         "<input type=\"checkbox\" name=\"n\" checked>", "<input type=\"checkbox\" name=\"n\">"},
        {"<option value=\"a\"{{if .T}} selected{{end}}>a</option>",
         "<option value=\"a\" selected>a</option>", "<option value=\"a\">a</option>"},
        {"<input{{if .T}} disabled{{end}} name=\"x\">", "<input disabled name=\"x\">",
         "<input name=\"x\">"},
        {"<details{{if .T}} open{{else}} class=\"c\"{{end}}>", "<details open>",
         "<details class=\"c\">"},
        {"<p{{if .T}} hidden{{end}} {{if .T}}title=\"{{.T}}\"{{end}}>", "<p hidden title=\"true\">",
         "<p >"},
        {"<input{{range .L}} a{{end}}>", "<input a a>", "<input a a>"},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.tmpl);
        for (bool t : {true, false}) {
            Engine e("unused", ".html");
            ASSERT_TRUE(e.parse("t", s.tmpl));
            // The streamed message is evaluated only when the assertion fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(e.check().empty()) << e.check().front().message;
            Value d = Value::map({{"T", t}, {"L", Value::list({1, 2})}});
            EXPECT_EQ(e.execute("t", d).value_or("error"), t ? s.whenTrue : s.whenFalse);
        }
    }
}

// The counterpart of the accepted shapes: here the following text would extend the name or give it
// a value, and would mean something else without the branch. With A, "check" and "ed" join to
// "checked"; without it, "ed" would run into the tag name and make "inputed".
TEST(Contexts, AnAttributeNameOnlyOneBranchWritesMustEndThere) {
    struct Mismatch {
        const char* tmpl;
        const char* problem;
    };
    const Mismatch cases[] = {
        // Without the branch, "<p" would go on as the tag name "ptitle".
        {"<p{{if .A}} hidden {{end}}title=\"x\">",
         "t:1: the text goes on with an attribute name that not every branch writes; end the "
         "name inside the branch"},
        {"<a{{if .A}} href{{end}}=\"{{.B}}\">",
         "t:1: \"=\" follows an attribute name that not every branch writes"},
        {"<a{{if .A}} href{{end}} =\"{{.B}}\">",
         "t:1: \"=\" follows an attribute name that not every branch writes"},
        {"<input{{if .A}} check{{end}}ed>",
         "t:1: the text goes on with an attribute name that not every branch writes; end the "
         "name inside the branch"},
        {"<input{{if .A}} a{{end}}{{.B}}>",
         "t:1: an action stands where not every branch has ended its attribute name"},
    };
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.tmpl);
        Engine e("unused", ".html");
        ASSERT_TRUE(e.parse("t", c.tmpl));
        auto problems = e.check();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ("t:" + std::to_string(problems[0].line) + ": " + problems[0].message, c.problem);
    }
}

// One template is called in three places and its single action is escaped differently in each. In
// element text only the angle brackets change; as a URL the javascript: scheme is replaced by a
// blocked address; in the event handler the value becomes a quoted JavaScript string, whose quotes
// are then escaped again for the attribute.
TEST(Contexts, TemplateCallsAreEscapedForTheCallersContext) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("t",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\" "
                        "onclick=\"f({{template \"v\" .}})\">"));
    EXPECT_EQ(e.execute("t", Value("javascript:<x>")).value_or("error"),
              "<p>javascript:&lt;x&gt;</p><a href=\"about:invalid#blocked\" "
              "onclick=\"f( &#34;javascript:\\u003cx\\u003e&#34; )\">");
}

// The called template ends inside an open href value, and the caller goes on from there. The first
// action is thus treated as a URL and blocked, while the second, after the tag has closed, prints
// the same value as plain text.
TEST(Contexts, TemplateCallsContinueInTheContextTheCalledTemplateEndsIn) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("t",
                        "{{define \"open\"}}<a href=\"{{end}}"
                        "{{template \"open\"}}{{.}}\">{{.}}</a>"));
    EXPECT_TRUE(e.check().empty());
    EXPECT_EQ(e.execute("t", Value("javascript:x")).value_or("error"),
              "<a href=\"about:invalid#blocked\">javascript:x</a>");
}

// Preparing a template once per context ends only if the contexts repeat, which they do not here,
// so a limit has to stop it.
TEST(Contexts, ATemplateCallingItselfInEverNewContextsIsRefusedNotFollowedForEver) {
    Engine e("unused", ".html");
    // Inside the unfinished tag each call starts in a context of its own.
    ASSERT_TRUE(e.parse("t",
                        "{{define \"x\"}}<b{dn{}}e{{template \"x\" .}}{>{{.}}{{end}}"
                        "{{template \"x\" .}}"));
    auto problems = e.check();
    ASSERT_FALSE(problems.empty());
    // Matches only part of the message, so the limit itself can change without touching this test.
    EXPECT_NE(problems.front().message.find("nest more than"), std::string::npos)
        << problems.front().message;
    EXPECT_FALSE(e.execute("t", Value("v")));

    // Two such calls per level would take exponential time; the count is bounded too.
    Engine twice("unused", ".html");
    // With two calls in the body the work can double at each level, so ten levels would already
    // mean about a thousand preparations. A depth limit alone would not keep that short.
    ASSERT_TRUE(twice.parse("t",
                            "{{define \"x\"}}<b`{{template \"x\" .}}{<`{{template \"x\" .}}"
                            "{{end}}{{template \"x\" .}}"));
    EXPECT_FALSE(twice.check().empty());
    EXPECT_FALSE(twice.execute("t", Value("v")));
}

// ---- rendering a view inside a layout ----------------------------------------------

Engine& themeEngine() {
    // Built once, on first use, and shared by the Render tests that call this function; it is
    // never deleted. The reference is not const, but a test that adds or replaces a template here
    // would change what the others see.
    static Engine* e = [] {
        auto* en = new Engine("unused", ".html");
        // ASSERT_TRUE cannot stand here: it leaves by a return without a value, and this lambda
        // returns a pointer.
        EXPECT_TRUE(en->parse("base",
                              "<title>{{.Title}}</title><main>{{embed}}</main><footer>"
                              "{{.Title}}</footer>"));
        EXPECT_TRUE(en->parse("index", "<h1>{{.Title}}</h1>"));
        // Fails only when Title is a string. With nil data .Title.Oops would give nil and print
        // nothing, so tests that rely on the failure here or in "badlayout" must pass a Title.
        EXPECT_TRUE(en->parse("broken", "<p>before</p>{{.Title.Oops}}<p>after</p>"));
        EXPECT_TRUE(en->parse("nested", "{{embed}}"));
        EXPECT_TRUE(en->parse("badlayout", "<p>{{.Title.Oops}}</p>{{embed}}"));
        return en;
    }();
    return *e;
}

// Title is printed by the layout and by the view, each escaping it once; a second escape of the
// embedded output would show as a doubled "amp;".
TEST(Render, EmbedsTheViewWithTheSameData) {
    auto page = themeEngine().render("index", Value::map({{"Title", "A & B"}}), "base");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page,
              "<title>A &amp; B</title><main><h1>A &amp; B</h1></main><footer>A &amp; B</footer>");
}

// Nil data is enough, as both names are looked up before anything is executed.
TEST(Render, MissingViewOrLayoutIsAnError) {
    EXPECT_EQ(themeEngine().render("nope", Value(), "base").error(),
              "render: template nope does not exist");
    EXPECT_EQ(themeEngine().render("index", Value(), "nolayout").error(),
              "render: layout nolayout does not exist");
    // The view is looked up first.
    EXPECT_EQ(themeEngine().render("nope", Value(), "nolayout").error(),
              "render: template nope does not exist");
}

// The render still succeeds. The paragraph before the failing action stays, the one after it is
// lost, and the error text takes its place, with its apostrophe escaped like any other text. The
// footer shows that the layout resumed.
TEST(Render, AViewThatFailsKeepsItsOutputAndTheErrorAndTheLayoutGoesOn) {
    auto page = themeEngine().render("broken", Value::map({{"Title", "<T>"}}), "base");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page,
              "<title>&lt;T&gt;</title><main><p>before</p>broken:1: can&#39;t take key Oops of a "
              "string</main><footer>&lt;T&gt;</footer>");
}

// The view's {{embed}} fails like any other action in a view, so the error appears in the page
// instead of recursing. The message differs from the one execute() gives, where no view exists at
// all.
TEST(Render, AViewCannotEmbedAgain) {
    auto page = themeEngine().render("nested", Value(), "base");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<main>nested:1: embed: only the layout can embed the view</main>"),
              std::string::npos)
        << *page;
}

// Unlike a failing view, this returns no page, and the error names the layout and its line without
// the "render:" prefix used for missing names.
TEST(Render, ALayoutThatFailsFailsTheRender) {
    auto page = themeEngine().render("index", Value::map({{"Title", "x"}}), "badlayout");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "badlayout:1: can't take key Oops of a string");
}

// Two views share one engine, one layout and one data value, so a view kept in the engine and not
// per call would show up as the wrong word in a page. All parsing is done before the first thread
// starts, because parse() must not run beside anything else.
TEST(Render, ConcurrentRendersEachGetTheirOwnView) {
    Engine e("unused", ".html");
    ASSERT_TRUE(e.parse("base", "<body>{{embed}}</body>"));
    ASSERT_TRUE(e.parse("one", "{{range .N}}one{{end}}"));
    ASSERT_TRUE(e.parse("two", "{{range .N}}two{{end}}"));
    Value data;
    Value::List n;
    for (int i = 0; i < 200; ++i) n.push_back(i);
    data.set("N", Value(n));
    // Both expected pages are complete before the threads start and are only read afterwards, so
    // they need no lock.
    std::string wantOne = "<body>", wantTwo = "<body>";
    for (int i = 0; i < 200; ++i) {
        wantOne += "one";
        wantTwo += "two";
    }
    wantOne += "</body>";
    wantTwo += "</body>";
    // The threads only count mismatches; the single assertion is made on the main thread after
    // they have finished.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the threads run. The rest is captured by
        // reference, which holds because the threads are joined before those variables go out of
        // scope.
        threads.emplace_back([&, t] {
            const char* view = t % 2 ? "one" : "two";
            const std::string& want = t % 2 ? wantOne : wantTwo;
            for (int i = 0; i < 200; ++i) {
                auto page = e.render(view, data, "base");
                // The error test comes first, so the page is read only when there is one.
                if (!page || *page != want) ++bad;
            }
        });
    }
    // Must come before bad is read, or late mismatches would be missed, and before the vector is
    // destroyed, since destroying a thread that is still joinable ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
