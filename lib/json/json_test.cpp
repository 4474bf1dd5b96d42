#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonParse, KeepsMembersInOrderWithDuplicates) {
    auto v = json::parse(R"( {"a":1,"b":[true,null,"x"],"a":2} )");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->kind, json::Kind::Object);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].value.text, "1");
    EXPECT_EQ(v->members[2].name, "a");
    EXPECT_EQ(v->members[2].value.text, "2");
    const auto& arr = v->members[1].value;
    ASSERT_EQ(arr.items.size(), 3u);
    EXPECT_TRUE(arr.items[0].boolean);
    EXPECT_EQ(arr.items[1].kind, json::Kind::Null);
    EXPECT_EQ(arr.items[2].text, "x");
}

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
    EXPECT_NE(bad.error().find("invalid character 'x'"), std::string::npos) << bad.error();
    EXPECT_NE(bad.error().find("offset 3"), std::string::npos) << bad.error();
}

TEST(JsonParse, DecodesEscapesAndReplacesBadUtf8) {
    auto v = json::parse("\"a\\u003cb\\n\\u00e9\xff\xc3\"");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->text, "a<b\n\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonFields, ExactMatchBeforeCaseInsensitive) {
    constexpr std::string_view fields[] = {"name", "Name", "theme"};
    EXPECT_EQ(json::fieldIndex("name", fields), 0);
    EXPECT_EQ(json::fieldIndex("Name", fields), 1);
    EXPECT_EQ(json::fieldIndex("NAME", fields), 0);
    EXPECT_EQ(json::fieldIndex("THEME", fields), 2);
    EXPECT_EQ(json::fieldIndex("port", fields), -1);
}

TEST(JsonRead, NullLeavesTargetAndWrongTypeFails) {
    auto null = json::parse("null").value();
    auto num = json::parse("1").value();
    std::string s = "keep";
    bool b = true;
    EXPECT_TRUE(json::readString(null, s, "x"));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(json::readBool(null, b, "x"));
    EXPECT_TRUE(b);
    auto r = json::readString(num, s, "dashboard.name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "json: cannot read number 1 into dashboard.name (want string)");
    EXPECT_FALSE(json::readBool(json::parse("\"true\"").value(), b, "x"));
}

TEST(JsonRead, Float32RangeRules) {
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

TEST(JsonWrite, EscapesAsTheWrittenFormSays) {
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
        std::string out;
        json::appendString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
