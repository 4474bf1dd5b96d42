/*
 * Checks decodeHistory from the outside: each test builds a JSON body, decodes it at a chosen
 * piece size and compares the lists of records, or the exact error text, with what is written
 * beside it. Between them the tests cover the reading rules, the refused shapes, the 64 KiB limit
 * and valid but unusual JSON. Several tests repeat a body at different piece sizes, since the
 * result must not depend on where the body is cut. The cases share no state, so a new one can go
 * anywhere in its table.
 */
#include "src/history_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.h"

namespace solvik {
namespace {

// ---------------------------------------------------------------------------
// Decoding the body.

constexpr const char* kRow =
    R"({"entity_id":"sensor.x","state":"12.5","attributes":{"state":"no","unit_of_measurement":"%"},)"
    R"("last_changed":"2022-11-07T15:23:19.123456+00:00","last_updated":"2022-11-07T15:23:19.123456+00:00"})";

// The row's attributes hold a "state" of their own, "no", which must not replace the record's
// "12.5": keys count only at the record's own level.
TEST(DecodeHistory, KeepsStateAndLastUpdatedAndDropsOtherKeys) {
    std::string body = std::string("[[") + kRow + "]]";
    // The whole body at once, then cut after every byte, then after every seventh, so that keys,
    // strings and times are split in the middle.
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto r = decodeHistory(body, piece);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), 1u);
        ASSERT_EQ((*r)[0].size(), 1u);
        EXPECT_EQ((*r)[0][0].State, "12.5");
        // Only the instants are compared, because the body writes the offset as +00:00 and this
        // text as Z.
        auto want = clocks::parseRfc3339("2022-11-07T15:23:19.123456Z");
        EXPECT_EQ((*r)[0][0].LastUpdated.instant, want->instant);
    }
}

TEST(DecodeHistory, ReadsStatesAndTimesAndSkipsEverythingElse) {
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
        // The sizes are asserted, not merely expected, because the loops below index the result by
        // the sizes of c.want.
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

// The name after "into" tells how deep the wrong value stood: HistoryResult for the body,
// HistoryResult list for an element of it, state record for an element of a list, then the field.
// Offsets count from zero, so in "[[]] x" the x is at 5.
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
        // Both sizes must give the same text: an offset counts from the start of the body and not
        // of the piece, and a quoted number such as 1667834599 is whole even when it came digit by
        // digit.
        for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
            auto r = decodeHistory(c.body, piece);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// ---------------------------------------------------------------------------
// Hostile sizes.

std::string record(std::string_view state, std::string_view note, std::string_view time) {
    return std::string(R"({"state":")") + std::string(state) + R"(","attributes":{"note":")" +
           std::string(note) + R"("},"last_updated":")" + std::string(time) + "\"}";
}

TEST(DecodeHistory, KeepsTextsUpTo64KiBAndSkipsIgnoredOnesOfAnySize) {
    constexpr std::size_t kLimit = 64 * 1024;
    const std::string time = "2024-03-09T10:00:00Z";
    // Valid as a time but for its length, so the error must come from the limit and not from the
    // time's syntax.
    const std::string longTime = "2024-03-09T10:00:00." + std::string(kLimit, '0') + "Z";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: decodes, the state as the first record's
        std::string state;
    } cases[] = {
        {"state of exactly 64 KiB", "[[" + record(std::string(kLimit, 's'), "", time) + "]]", "",
         std::string(kLimit, 's')},
        {"state one byte longer", "[[" + record(std::string(kLimit + 1, 's'), "", time) + "]]",
         "state longer than 64 KiB", ""},
        {"state longer once its escapes are decoded",
         "[[" + record(std::string(kLimit, 's') + "\\u00e9", "", time) + "]]",
         "state longer than 64 KiB", ""},
        {"time longer than 64 KiB", "[[" + record("1", "", longTime) + "]]",
         "last_updated longer than 64 KiB", ""},
        {"number longer than 64 KiB where a record stands",
         "[[" + std::string(kLimit + 1, '7') + "]]", "number longer than 64 KiB", ""},
        {"huge ignored attribute", "[[" + record("1", std::string(16 << 20, 'n'), time) + "]]", "",
         "1"},
        {"huge ignored attribute of escapes",
         "[[" +
             record(
                 "2",
                 [] {
                     std::string e;
                     // Eight bytes of body each round, 1.6 million in all, in which every
                     // character is an escape.
                     for (int i = 0; i < 200000; ++i) e += "\\u00e9\\n";
                     return e;
                 }(),
                 time) +
             "]]",
         "", "2"},
        {"huge ignored key", "[[{\"" + std::string(1 << 20, 'k') + "\":1,\"state\":\"3\"}]]", "",
         "3"},
        {"huge ignored number", "[[{\"n\":" + std::string(1 << 20, '9') + ",\"state\":\"4\"}]]", "",
         "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 4,096 and 7 bytes are far below the limit, so an overlong text is caught only
        // if its length is added up across pieces.
        for (std::size_t piece : {SIZE_MAX, std::size_t{4096}, std::size_t{7}}) {
            // This leaves out the four huge bodies; the 1 MiB key and number pass the mark by the
            // few bytes around them. The 16 MiB one would need some 2.4 million feeds.
            if (piece == 7 && c.body.size() > (1 << 20)) continue;  // slow, and no new path
            SCOPED_TRACE(piece);
            auto r = decodeHistory(c.body, piece);
            if (!c.error.empty()) {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), c.error);
                continue;
            }
            ASSERT_TRUE(r.has_value()) << r.error().substr(0, 200);
            ASSERT_EQ(r->size(), 1u);
            ASSERT_EQ((*r)[0].size(), 1u);
            EXPECT_EQ((*r)[0][0].State, c.state);
        }
    }
}

TEST(DecodeHistory, ReadsOddButValidJson) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Objects at even levels, arrays at odd ones, closed in reverse by the same parity: three
    // levels give {"k":[{"k":1}]}.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += i % 2 == 0 ? R"({"k":)" : "[";
        s += "1";
        for (int i = levels - 1; i >= 0; --i) s += i % 2 == 0 ? "}" : "]";
        return s;
    };
    struct Case {
        const char* name;
        std::string body;
        std::string state;  // of the one record
    } cases[] = {
        {"lone high surrogate in the state", R"([[{"state":"\ud800"}]])", fffd},
        {"lone low surrogate in the state", R"([[{"state":"1\udc00"}]])", "1" + fffd},
        {"high before a non-low escape", R"([[{"state":"\ud800\u0031"}]])", fffd + "1"},
        {"lone surrogate in an ignored attribute",
         R"([[{"attributes":{"friendly_name":"\udbff x"},"state":"2"}]])", "2"},
        {"lone surrogate in an ignored key", R"([[{"\ud800":null,"state":"3"}]])", "3"},
        {"huge exponent in an ignored member",
         R"([[{"attributes":{"v":1e99999999999999999999},"state":"4"}]])", "4"},
        {"huge exponent of many digits",
         "[[{\"n\":-1.5e-" + std::string(100'000, '7') + ",\"state\":\"5\"}]]", "5"},
        {"10,000 levels in an ignored member",
         R"([[{"attributes":)" + nested(10'000) + R"(,"state":"6"}]])", "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(piece);
            auto r = decodeHistory(c.body, piece);
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_EQ(r->size(), 1u);
            ASSERT_EQ((*r)[0].size(), 1u);
            EXPECT_EQ((*r)[0][0].State, c.state);
        }
    }
    // The run's first bracket is at offset 7 and opens level 4, so the one at 7 + k opens level 4
    // + k. Level kMaxDepth is still allowed; the next one, at k = kMaxDepth - 3, is refused.
    std::string tooDeep = "[[{\"a\":" + std::string(json::kMaxDepth, '[');
    auto r = decodeHistory(tooDeep);
    ASSERT_FALSE(r.has_value());
    // "[[{" opened three levels before the seven bytes of `[[{"a":`.
    EXPECT_EQ(r.error(), "exceeded max depth at offset " + std::to_string(json::kMaxDepth - 3 + 7));
}

}  // namespace
}  // namespace solvik
