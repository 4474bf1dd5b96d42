/*
 * Checks the JSON reader, the normalizer, the read helpers and the string writer through their
 * public functions, mostly with tables that pair an input with its exact result. Parser tests call
 * json::parse() and then walk the returned Value tree or compare the error text; normalizer tests
 * drive feed() and finish() through one helper that gathers the emitted pieces. ASSERT stands
 * ahead of indexing and dereferencing, so a failure there ends the test before an absent value is
 * read, while EXPECT lets the remaining cases run. The tests share no state, and table rows name
 * themselves in the failure output.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(JsonParse, KeepsMembersInOrderWithDuplicates) {
    auto v = json::parse(R"( {"a":1,"b":[true,null,"x"],"a":2} )");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->kind, json::Kind::Object);
    ASSERT_EQ(v->members.size(), 3u);
    // Numbers are compared as text because the tree keeps the literal; the two "a" members stay
    // apart as entries 0 and 2 instead of being merged.
    EXPECT_EQ(v->members[0].value.text, "1");
    EXPECT_EQ(v->members[2].name, "a");
    EXPECT_EQ(v->members[2].value.text, "2");
    const auto& arr = v->members[1].value;
    ASSERT_EQ(arr.items.size(), 3u);
    EXPECT_TRUE(arr.items[0].boolean);
    EXPECT_EQ(arr.items[1].kind, json::Kind::Null);
    EXPECT_EQ(arr.items[2].text, "x");
}

// Input that merely stops, white space alone included, has one fixed message without an offset.
// Text after a complete value is reported with a zero-based offset: in "[1] x" the value ends at
// 2, the space is 3 and 'x' is 4.
TEST(JsonParse, ErrorsNameTheFault) {
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {" ", "unexpected end of JSON input"},
        {"\n", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"[1] x", "invalid character 'x' after top-level value at offset 4"},
        {"{} {}", "invalid character '{' after top-level value at offset 3"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.input);
        ASSERT_FALSE(v) << "input: " << c.input;
        EXPECT_EQ(v.error(), c.error) << "input: " << c.input;
    }
    auto bad = json::parse("[1,x]");
    ASSERT_FALSE(bad);
    // Just the character and its offset are pinned here, so the wording between them may change
    // without breaking this check.
    EXPECT_NE(bad.error().find("invalid character 'x'"), std::string::npos) << bad.error();
    EXPECT_NE(bad.error().find("offset 3"), std::string::npos) << bad.error();
}

TEST(JsonParse, DecodesEscapesAndReplacesBadUtf8) {
    // The last two bytes are bad for different reasons: \xff never occurs in UTF-8, and \xc3 opens
    // a two-byte sequence that the closing quote cuts short. Each gives its own U+FFFD, and the
    // quote must still end the string.
    auto v = json::parse("\"a\\u003cb\\n\\u00e9\xff\xc3\"");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->text, "a<b\n\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The normalizer's output for `input` fed in pieces of `piece` bytes.
std::string normalized(std::string_view input, std::size_t piece) {
    std::string out;
    json::StreamNormalizer n;
    auto sink = [&](std::string_view s) {
        out.append(s);
        return true;
    };
    // `piece` must not be zero, or the loop would not advance. substr() shortens the last piece by
    // itself, and empty input goes straight to finish().
    for (std::size_t at = 0; at < input.size(); at += piece) {
        EXPECT_TRUE(n.feed(input.substr(at, piece), sink));
    }
    // Without this call, text still held at the end would be missing from the result, as in the
    // case "1e99999999999", where no later byte ends the exponent.
    EXPECT_TRUE(n.finish(sink));
    return out;
}

TEST(JsonNormalizer, RewritesLoneSurrogatesAndHugeExponentsKeepingTheLength) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", R"({"a":[1,-2.5e+3,true,false,null,"x"]})",
         R"({"a":[1,-2.5e+3,true,false,null,"x"]})"},
        {"lone high surrogate", R"(["\ud800"])", R"(["\ufffd"])"},
        {"lone low surrogate", R"(["\udc00"])", R"(["\ufffd"])"},
        {"upper-case digits", R"(["\uD800\uDFFF\uDBFF"])", R"(["\uD800\uDFFF\ufffd"])"},
        {"high before a plain character", R"(["\ud800x"])", R"(["\ufffdx"])"},
        {"high before a non-low escape", R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])"},
        {"high before a short escape", R"(["\ud800\n"])", R"(["\ufffd\n"])"},
        {"high before a high and its low", R"(["\ud800\ud83d\ude00"])",
         R"(["\ufffd\ud83d\ude00"])"},
        {"two highs, then the string ends", R"(["\ud800\udbff"])", R"(["\ufffd\ufffd"])"},
        {"a pair stays", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {"in a key", R"({"\udc00k":1})", R"({"\ufffdk":1})"},
        {"an escaped backslash is no escape", R"(["\\ud800"])", R"(["\\ud800"])"},
        {"a quote escape does not end the string", R"(["\"\ud800"])", R"(["\"\ufffd"])"},
        {"not hex digits stay", R"(["\uZZZZ"])", R"(["\uZZZZ"])"},
        {"exponent of ten digits", "[1e1000000000]", "[1e0999999999]"},
        {"exponent with a sign", "[1E+12345678901,2e-99999999999]",
         "[1E+00999999999,2e-00999999999]"},
        {"nine significant digits stay", "[1e999999999,3e0000000000000001,4e-123456789]",
         "[1e999999999,3e0000000000000001,4e-123456789]"},
        {"exponent at the very end", "1e99999999999", "1e00999999999"},
        {"exponent-like text in a string stays", R"(["1e99999999999"])", R"(["1e99999999999"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output must not depend on where the text is cut. One byte at a time splits every
        // escape and exponent, five cuts inside a six-byte escape, and 1 << 20 exceeds all the
        // inputs, so each arrives whole.
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(normalized(c.in, piece), c.out);
        }
    }
}

TEST(JsonParse, ReadsOddButValidJson) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The object around this array adds one level, making 10,001, which is still within kMaxDepth
    // (10,064).
    const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    struct Case {
        const char* name;
        std::string input;
        std::string a;  // the text of member "a"
    } cases[] = {
        {"lone high surrogate", R"({"a":"\ud800"})", fffd},
        {"lone low surrogate", R"({"a":"x\udc00y"})", "x" + fffd + "y"},
        {"high before a non-low escape", R"({"a":"\ud800\u0041"})", fffd + "A"},
        {"pair", R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {"lone surrogate in an ignored key", R"({"\ud800":1,"a":"k"})", "k"},
        {"huge exponent in an ignored member", R"({"x":1e99999999999,"a":"e"})", "e"},
        {"huge negative exponent", R"({"x":[-1.5E-99999999999999999999],"a":"e"})", "e"},
        {"10,000 levels in an ignored member", R"({"x":)" + deep + R"(,"a":"d"})", "d"},
        {"10,000 levels of objects",
         R"({"a":"o","x":)" +
             [] {
                 // Builds {"k":{"k":...1...}} with 10,000 objects, so that nesting through objects
                 // is tried as well as through arrays.
                 std::string s;
                 for (int i = 0; i < 10'000; ++i) s += R"({"k":)";
                 s += "1";
                 for (int i = 0; i < 10'000; ++i) s += "}";
                 return s;
             }() +
             "}",
         "o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = json::parse(c.input);
        ASSERT_TRUE(v) << v.error();
        std::string a;
        for (const auto& m : v->members) {
            // A later "a" would overwrite an earlier one. If none is found, `a` stays empty and
            // the comparison fails, since no row expects an empty text.
            if (m.name == "a") a = m.value.text;
        }
        EXPECT_EQ(a, c.a);
    }
}

TEST(JsonParse, KeepsDeepContainersEmptyButStillChecksThem) {
    const std::string deep = std::string(100, '[') + R"({"a":"x"})" + std::string(100, ']');
    auto v = json::parse(deep);
    ASSERT_TRUE(v) << v.error();
    const json::Value* at = &*v;
    // `at` starts on level 1, so 63 steps bring it to level 64, the last one whose items are kept.
    // Its single item is the level 65 array, present with its kind but without content.
    for (int level = 1; level < 64; ++level) {
        ASSERT_EQ(at->items.size(), 1u) << level;
        at = &at->items[0];
    }
    ASSERT_EQ(at->kind, json::Kind::Array);
    ASSERT_EQ(at->items.size(), 1u);
    EXPECT_EQ(at->items[0].kind, json::Kind::Array);
    EXPECT_TRUE(at->items[0].items.empty()) << "the 65th level is kept empty";

    auto bad = json::parse(std::string(100, '[') + "1,]" + std::string(99, ']'));
    ASSERT_FALSE(bad);
    // The brackets fill offsets 0 to 99, '1' is 100, the comma 101 and the stray ']' 102. The
    // fault lies at level 100, which shows that levels left out of the tree are still checked.
    EXPECT_EQ(bad.error(), "invalid character ']' (syntax error) at offset 102");
}

TEST(JsonParse, HugeExponentsKeepTheirValueAndDepthStaysBounded) {
    auto inf = json::parse("1e99999999999");
    ASSERT_TRUE(inf) << inf.error();
    EXPECT_FALSE(json::numberToFloat32(inf->text).has_value());
    auto zero = json::parse("-1e-99999999999");
    ASSERT_TRUE(zero) << zero.error();
    // The result may be negative zero: -0.0f equals 0.0f in this comparison, so the sign is not
    // tested.
    EXPECT_EQ(json::numberToFloat32(zero->text).value(), 0.0f);

    std::string tooDeep =
        std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    auto deep = json::parse(tooDeep);
    ASSERT_FALSE(deep);
    // Offsets count from zero, so the first bracket beyond the limit, number kMaxDepth + 1, stands
    // at offset kMaxDepth.
    EXPECT_EQ(deep.error(), "exceeded max depth at offset " + std::to_string(json::kMaxDepth));
    // Invalid text stays invalid at its own offset, beside a rewritten escape.
    auto bad = json::parse(R"(["\ud800", x])");
    ASSERT_FALSE(bad);
    // The escape takes offsets 2 to 7, the quote 8, the comma 9 and the space 10, which puts 'x'
    // at 11. A rewrite that changed the length would shift this number.
    EXPECT_EQ(bad.error(), "invalid character 'x' (syntax error) at offset 11");
}

TEST(JsonFields, ExactMatchBeforeCaseInsensitive) {
    constexpr std::string_view fields[] = {"name", "Name", "theme"};
    EXPECT_EQ(json::fieldIndex("name", fields), 0);
    EXPECT_EQ(json::fieldIndex("Name", fields), 1);
    // "NAME" has no exact match and fits both "name" and "Name" without regard to case; the
    // earlier index is expected.
    EXPECT_EQ(json::fieldIndex("NAME", fields), 0);
    EXPECT_EQ(json::fieldIndex("THEME", fields), 2);
    EXPECT_EQ(json::fieldIndex("port", fields), -1);
}

TEST(JsonRead, NullLeavesTargetAndWrongTypeFails) {
    auto null = json::parse("null").value();
    auto num = json::parse("1").value();
    // Both targets start with values that differ from a fresh string or bool, so a helper that
    // reset them on null would be caught.
    std::string s = "keep";
    bool b = true;
    EXPECT_TRUE(json::readString(null, s, "x"));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(json::readBool(null, b, "x"));
    EXPECT_TRUE(b);
    auto r = json::readString(num, s, "dashboard.name");
    ASSERT_FALSE(r);
    // The message carries the number's literal after its kind, here "number 1".
    EXPECT_EQ(r.error(), "json: cannot read number 1 into dashboard.name (want string)");
    EXPECT_FALSE(json::readBool(json::parse("\"true\"").value(), b, "x"));
}

// 3.4028235e38 is the largest finite float and must pass, while 1e39 lies beyond it. In refused
// rows `value` is a mere filler and is not compared.
TEST(JsonRead, NumbersBeyondTheFloat32RangeAreRefusedTinyOnesBecomeZero) {
    struct Case {
        std::string literal;
        bool ok;
        float value;
    } cases[] = {
        {"62.5", true, 62.5f},
        {"0.1", true, 0.1f},
        {"-0", true, -0.0f},
        {"1e-50", true, 0.0f},
        {"3.4028235e38", true, 3.4028235e38f},
        {"1e39", false, 0},
        {"-1e39", false, 0},
    };
    for (const auto& c : cases) {
        auto f = json::numberToFloat32(c.literal);
        EXPECT_EQ(f.has_value(), c.ok) << c.literal;
        if (f && c.ok) {
            EXPECT_EQ(*f, c.value) << c.literal;
        }
    }
}

TEST(JsonWrite, EscapesMarkupCharactersAndLineSeparators) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<b>&", "\"\\u003cb\\u003e\\u0026\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
        {"a/b \xc3\xa9", "\"a/b \xc3\xa9\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"x\xffy\xe2\x82", "\"x\\ufffdy\\ufffd\\ufffd\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
    };
    for (const auto& c : cases) {
        // appendString() adds to what is there, so each case needs a fresh string.
        std::string out;
        json::appendString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
