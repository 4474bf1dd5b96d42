#include "src/history_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace solvik {
namespace {

// ---------------------------------------------------------------------------
// Decoding the body.

constexpr const char* kRow =
    R"({"entity_id":"sensor.x","state":"12.5","attributes":{"state":"no","unit_of_measurement":"%"},)"
    R"("last_changed":"2022-11-07T15:23:19.123456+00:00","last_updated":"2022-11-07T15:23:19.123456+00:00"})";

TEST(DecodeHistory, KeepsStateAndLastUpdatedAndDropsOtherKeys) {
    std::string body = std::string("[[") + kRow + "]]";
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto r = decodeHistory(body, piece);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), 1u);
        ASSERT_EQ((*r)[0].size(), 1u);
        EXPECT_EQ((*r)[0][0].State, "12.5");
        auto want = clocks::parseRfc3339("2022-11-07T15:23:19.123456Z");
        EXPECT_EQ((*r)[0][0].LastUpdated.instant, want->instant);
    }
}

TEST(DecodeHistory, FollowsTheReadingRules) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::vector<std::pair<std::string, std::string>>> want;  // state, time
    } cases[] = {
        {"null body", " null ", {}},
        {"empty outer list", "[]", {}},
        {"null inner list", "[null]", {{}}},
        {"empty inner list", "[[]]", {{}}},
        {"null record", "[[null]]", {{{"", "0001-01-01T00:00:00Z"}}}},
        {"keys in any case",
         R"([[{"STATE":"1","Last_Updated":"2022-11-07T00:00:00Z"}]])",
         {{{"1", "2022-11-07T00:00:00Z"}}}},
        {"later member wins",
         R"([[{"state":"1","State":"2","last_updated":null}]])",
         {{{"2", "0001-01-01T00:00:00Z"}}}},
        {"null leaves the value",
         R"([[{"state":"1","state":null}]])",
         {{{"1", "0001-01-01T00:00:00Z"}}}},
        {"missing keys", R"([[{}]])", {{{"", "0001-01-01T00:00:00Z"}}}},
        {"two lists, white space",
         "\n[ [ {\"state\" : \"a\"} ] , [ {\"state\":\"b\"} ] ]\r\n\t ",
         {{{"a", "0001-01-01T00:00:00Z"}}, {{"b", "0001-01-01T00:00:00Z"}}}},
        {"escapes and bad UTF-8",
         "[[{\"st\\u0061te\":\"\\u00e9\xff\"}]]",
         {{{"\xc3\xa9\xef\xbf\xbd", "0001-01-01T00:00:00Z"}}}},
        {"nested values of other keys",
         R"([[{"attributes":{"a":[1,{"state":5}],"b":null},"state":"x","n":1.5e3,"t":true}]])",
         {{{"x", "0001-01-01T00:00:00Z"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeHistory(c.body, 3);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            ASSERT_EQ((*r)[i].size(), c.want[i].size());
            for (std::size_t k = 0; k < c.want[i].size(); ++k) {
                EXPECT_EQ((*r)[i][k].State, c.want[i][k].first);
                EXPECT_EQ(clocks::formatRfc3339((*r)[i][k].LastUpdated), c.want[i][k].second);
            }
        }
    }
}

TEST(DecodeHistory, RejectsOtherShapes) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    } cases[] = {
        {"numeric state", R"([[{"state":12}]])",
         "json: cannot read number 12 into State (want string)"},
        {"bool state", R"([[{"state":true}]])", "json: cannot read bool into State (want string)"},
        {"object state", R"([[{"state":{}}]])",
         "json: cannot read object into State (want string)"},
        {"zone-less time", R"([[{"last_updated":"2022-11-07T15:23:19"}]])",
         "parsing time \"2022-11-07T15:23:19\": missing zone"},
        {"numeric time", R"([[{"last_updated":1667834599}]])",
         "json: cannot read number 1667834599 into LastUpdated (want string)"},
        {"object body", R"({"message":"x"})",
         "json: cannot read object into HistoryResult (want array)"},
        {"string body", R"("x")", "json: cannot read string into HistoryResult (want array)"},
        {"flat list", R"([{"state":"1"}])",
         "json: cannot read object into HistoryResult list (want array)"},
        {"number in the list", R"([[1]])",
         "json: cannot read number 1 into state record (want object)"},
        {"HTML page", "<html><body>Bad gateway</body></html>",
         "invalid character '<' (syntax error) at offset 0"},
        {"trailing data", "[[]] x", "invalid character 'x' after top-level value at offset 5"},
        {"second value", "[][]", "invalid character '[' after top-level value at offset 2"},
        {"cut short", R"([[{"state":"1")", "unexpected end of JSON input"},
        {"empty body", "", "unexpected end of JSON input"},
        {"blank body", "  \n", "unexpected end of JSON input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
            auto r = decodeHistory(c.body, piece);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace solvik
