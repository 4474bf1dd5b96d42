/*
 * Holds the cache's written text, its decoders and its file handling to exact expectations. The
 * text tests walk tables of cases under trace names and compare with literals. Several decoder
 * tests feed one text to parseCache, parseCacheTree and parseCacheDirect and require the same
 * outcome, except that the last may decline. The file tests share a fixture that gives every test
 * its own folder and fixes the umask, which belongs to the whole process, then puts it back.
 */
#include "src/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "tests/support/process.h"

namespace solvik {
namespace {

using testsupport::TempDir;

// Serves both as expected output and as input. Some cases drop its first character and put
// "[null," in front, so the text has to start with the list's bracket.
constexpr const char* kOneEntry =
    R"([{"date":"09/04","green_energy_percentage":62.5,"polled_smart_energy_summation":9.8}])";

// Same dates, and the same floats bit for bit (0 and -0 differ).
bool sameBits(const CacheFile& a, const CacheFile& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // CacheEntry's own == takes 0 and -0 as equal and a NaN as unequal to itself. The bit
        // patterns tell 0 (0x00000000) from -0 (0x80000000).
        if (a[i].Date != b[i].Date ||
            std::bit_cast<std::uint32_t>(a[i].GreenEnergyPercentage) !=
                std::bit_cast<std::uint32_t>(b[i].GreenEnergyPercentage) ||
            std::bit_cast<std::uint32_t>(a[i].PolledSmartEnergySummation) !=
                std::bit_cast<std::uint32_t>(b[i].PolledSmartEnergySummation)) {
            return false;
        }
    }
    return true;
}

// Numbers come out as the shortest digits that read back as the same float. 123456789.0f is stored
// as 123456792, because floats of that size lie 8 apart, and 123456790 is enough to name it. 1e-6
// is still written as 0.000001, while 1e-7 and 1e21 take an exponent.
TEST(CacheToJson, WritesTheExactText) {
    const struct {
        const char* name;
        CacheFile cache;
        const char* text;
    } cases[] = {
        {"no entries", {}, "null"},
        {"one entry", {{"09/04", 62.5f, 9.8f}}, kOneEntry},
        {"two entries",
         {{"08/04", 0.1f, 123456789.0f}, {"09/04", 1e-6f, -0.0f}},
         R"([{"date":"08/04","green_energy_percentage":0.1,"polled_smart_energy_summation":123456790},)"
         R"({"date":"09/04","green_energy_percentage":0.000001,"polled_smart_energy_summation":-0}])"},
        {"exponent forms",
         {{"10/04", 1e-7f, 1e21f}},
         R"([{"date":"10/04","green_energy_percentage":1e-7,"polled_smart_energy_summation":1e+21}])"},
        {"empty entry",
         {{}},
         R"([{"date":"","green_energy_percentage":0,"polled_smart_energy_summation":0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = cacheToJson(c.cache);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.text);
    }
}

// In the first case a good entry stands before the NaN one: the conversion must fail as a whole
// and not return the part that has a JSON form.
TEST(CacheToJson, RefusesValuesWithoutJsonForm) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        CacheFile cache;
        const char* error;
    } cases[] = {
        {{{"09/04", 50, 1}, {"10/04", std::nanf(""), 1}}, "json: unsupported value: NaN"},
        {{{"09/04", 50, inf}}, "json: unsupported value: +Inf"},
        {{{"09/04", -inf, 1}}, "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto text = cacheToJson(c.cache);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), c.error);
    }
}

// The edges of the number range are the subtle rows. The long 0.1000... value must land on 0.1f,
// 3.4028235e38 is the largest finite float and still fits, and 1e-50 lies below the smallest
// subnormal, about 1.4e-45, so it reads as 0 and not as an error. A null member sets nothing, so
// it cannot erase an earlier duplicate.
TEST(ParseCache, ReadsEveryAcceptedForm) {
    const CacheFile example = {{"09/04", 62.5f, 9.8f}};
    const struct {
        const char* name;
        std::string text;
        CacheFile want;
    } cases[] = {
        {"null", "null", {}},
        {"empty list", "[]", {}},
        {"white space around", " \n\t[ ]\r\n", {}},
        {"written form", kOneEntry, example},
        {"members reordered",
         R"([{"polled_smart_energy_summation":9.8,"date":"09/04","green_energy_percentage":62.5}])",
         example},
        {"names in capitals",
         R"([{"DATE":"09/04","Green_Energy_Percentage":62.5,"POLLED_SMART_ENERGY_SUMMATION":9.8}])",
         example},
        {"white space between tokens",
         "[ { \"date\" : \"09/04\" ,\n \"green_energy_percentage\" : 6.25e1 , "
         "\"polled_smart_energy_summation\" : 9.8 } ]",
         example},
        {"null element", "[null]", {{}}},
        {"null and missing members", R"([{"date":null,"green_energy_percentage":null}])", {{}}},
        {"unknown members ignored",
         R"([{"date":"09/04","x":[1,{"y":true}],"green_energy_percentage":62.5,)"
         R"("polled_smart_energy_summation":9.8}])",
         example},
        {"later duplicate wins",
         R"([{"date":"01/01","DATE":"09/04","green_energy_percentage":1,)"
         R"("green_energy_percentage":62.5,"polled_smart_energy_summation":9.8}])",
         example},
        {"null duplicate keeps the earlier value",
         R"([{"date":"09/04","date":null,"green_energy_percentage":62.5,)"
         R"("polled_smart_energy_summation":9.8}])",
         example},
        {"number taken to 32 bits",
         R"([{"date":"a","green_energy_percentage":0.1000000000000000055511151231257827,)"
         R"("polled_smart_energy_summation":3.4028235e38}])",
         {{"a", 0.1f, 3.4028235e38f}}},
        {"below the smallest float", R"([{"green_energy_percentage":1e-50}])", {{}}},
        {"order kept", "[null," + std::string(kOneEntry).substr(1), {{}, example[0]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = parseCache(c.text);
        ASSERT_TRUE(cache) << cache.error();
        // This == does not see the sign of a zero; the tests that use sameBits do.
        EXPECT_EQ(*cache, c.want);
    }
}

// Valid JSON that the parser underneath takes only with help: it must not
// fail the read, least of all in a member that no field takes.
TEST(ParseCache, ReadsOddButValidJsonInIgnoredMembers) {
    const std::string entry = R"("date":"09/04","green_energy_percentage":62.5,)"
                              R"("polled_smart_energy_summation":9.8)";
    const CacheFile example = {{"09/04", 62.5f, 9.8f}};
    // The odd value comes first in the object: a decoder that stopped or lost its place there
    // would miss the known members behind it.
    auto ignored = [&](const std::string& value) {
        return "[{\"note\":" + value + "," + entry + "}]";
    };
    // Wraps a 1 in the given number of levels: two levels of lists give [[1]], two of objects
    // {"a":{"a":1}}.
    auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += open;
        s += "1";
        for (std::size_t i = 0; i < levels; ++i) s += close;
        return s;
    };
    // As an exponent this fits no integer type; in an ignored member the number only has to be
    // well formed.
    const std::string manyDigits(100000, '7');
    const struct {
        const char* name;
        std::string text;
        CacheFile want;
    } cases[] = {
        {"lone high surrogate", ignored(R"("\ud800")"), example},
        {"lone low surrogate", ignored(R"("\udc00 and more")"), example},
        {"high surrogate before a letter", ignored(R"("\ud800\u0041")"), example},
        {"high surrogate at the end", ignored(R"("x\udbff")"), example},
        {"lone surrogate in an ignored key", "[{\"n\\ud800\":1," + entry + "}]", example},
        {"lone surrogate in the date",
         R"([{"date":"0\ud8009/04"}])",
         {{"0\xEF\xBF\xBD"
           "9/04",
           0, 0}}},
        {"pair still one character", R"([{"date":"\ud83d\ude00"}])", {{"\xF0\x9F\x98\x80", 0, 0}}},
        {"exponent of many digits", ignored("1e" + manyDigits), example},
        {"negative exponent of many digits", ignored("-2.5E-" + manyDigits), example},
        {"zero with a huge exponent", ignored("0e+99999999999999999999"), example},
        {"huge exponent deep in an ignored list", ignored("[{\"a\":[1e999999999999]}]"), example},
        {"10,000 levels of lists", ignored(nested(10000, "[", "]")), example},
        {"10,000 levels of objects", ignored(nested(10000, "{\"a\":", "}")), example},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = parseCache(c.text);
        ASSERT_TRUE(cache) << cache.error();
        EXPECT_TRUE(sameBits(*cache, c.want));
        auto tree = parseCacheTree(c.text);
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_TRUE(sameBits(*tree, c.want));
        // A decline is no failure here, since the fast path may hand over deep nesting and other
        // valid texts; an answer, once given, must match.
        if (auto fast = parseCacheDirect(c.text)) {
            EXPECT_TRUE(sameBits(*fast, c.want));
        }
    }
}

// The counterpart of the test above. A list of 10,000 levels passes in an ignored member but not
// as a date, which must be a string, and 20,000 levels are refused even where no field reads them.
// The fast path must decline these texts too, or parseCache could accept what the tree decoder
// rejects.
TEST(ParseCache, RefusesHugeExponentsAndDeepNestingWhereAFieldReadsThem) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"huge exponent in a field", R"([{"green_energy_percentage":1e99999999999}])"},
        {"deep list in the date",
         "[{\"date\":" + std::string(10000, '[') + std::string(10000, ']') + "}]"},
        {"deeper than any reader takes",
         "[{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = parseCache(c.text);
        ASSERT_FALSE(cache);
        EXPECT_FALSE(cache.error().empty());
        EXPECT_FALSE(parseCacheDirect(c.text));
    }
}

// A fault anywhere refuses the whole text: with 1e39 in the second entry, beyond the largest float
// of about 3.4e38, the good first entry is not returned either. The error for text that ends too
// early is fixed word for word; rows with a null error accept any message that is not empty.
TEST(ParseCache, RefusesAnythingElseWhole) {
    const struct {
        const char* name;
        const char* text;
        const char* error;  // exact when set
    } cases[] = {
        {"empty file", "", "unexpected end of JSON input"},
        {"only white space", "  \n", "unexpected end of JSON input"},
        {"cut short", R"([{"date":"09/04","green_energy_percentage":62.5},{"date":"1)",
         "unexpected end of JSON input"},
        {"list without its end", R"([{"date":"09/04"})", "unexpected end of JSON input"},
        {"an object", R"({"date":"09/04"})", nullptr},
        {"a number", "12", nullptr},
        {"a string", R"("09/04")", nullptr},
        {"element of another kind", R"([{"date":"09/04"},3])", nullptr},
        {"element a list", R"([[]])", nullptr},
        {"date a number", R"([{"date":9}])", nullptr},
        {"percentage a string", R"([{"green_energy_percentage":"62.5"}])", nullptr},
        {"consumption a bool", R"([{"polled_smart_energy_summation":true}])", nullptr},
        {"beyond 32 bits in a later entry",
         R"([{"date":"09/04"},{"polled_smart_energy_summation":1e39}])", nullptr},
        {"negative beyond 32 bits", R"([{"green_energy_percentage":-3.5e38}])", nullptr},
        {"text after the value", "null x", nullptr},
        {"second value", "[] []", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = parseCache(c.text);
        ASSERT_FALSE(cache);
        EXPECT_FALSE(cache.error().empty());
        if (c.error) {
            EXPECT_EQ(cache.error(), c.error);
        }
    }
}

TEST(ParseCache, TypeErrorsNameTheEntry) {
    // The index in the error's path counts from 0, so [1] is the second entry. The words around
    // the path are left open.
    auto cache = parseCache(R"([{"date":"09/04"},{"date":"10/04","green_energy_percentage":"x"}])");
    ASSERT_FALSE(cache);
    EXPECT_NE(cache.error().find("[1].green_energy_percentage"), std::string::npos)
        << cache.error();
}

// parseCache decodes the plain case directly and hands everything else to
// parseCacheTree: both must give the same entries or the same error for any
// text. Checked over damaged and reshaped variants of a written file.
TEST(ParseCache, DirectDecodingAgreesWithTheTree) {
    std::vector<std::string> texts = {
        "null",
        "[]",
        "[null]",
        "{}",
        "\"x\"",
        "1",
        "true",
        "[[]]",
        "[{}]",
        "[1]",
        R"([{"date":"09/04","date":7}])",
        R"([{"DATE":"a","Date":"b","dAtE":null}])",
        R"([{"x":{"date":"no","y":[1,{"z":null}]},"date":"yes"}])",
        R"([{"date":"caf\u00e9 \u2028","green_energy_percentage":-0}])",
        R"([{"d\u0061te":"x","green\u005Fenergy_percentage":2,"date":"\u0030\u0039/04"}])",
        "[{\"date\":\"\xff\xfe\"}]",
        "[{\"d\xc3\xa4te\":\"x\"}]",
        R"([{"green_energy_percentage":1e39}])",
        R"([{"green_energy_percentage":1e-46,"polled_smart_energy_summation":123456789012345678901234567890}])",
        R"([{"polled_smart_energy_summation":"1"}])",
        R"([{"green_energy_percentage":16777216,"polled_smart_energy_summation":16777217}])",
        R"([{"green_energy_percentage":-0,"polled_smart_energy_summation":0}])",
        R"([{"date":["09/04"]}])",
        R"([{"date":{"a":1}}])",
        R"([{"green_energy_percentage":true}])",
        "[{\"date\":\"a\"} /* c */]",
        std::string(200, '[') + std::string(200, ']'),
        "[{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}]",
    };
    const std::string written =
        cacheToJson({{"09/04", 62.5f, 9.8f}, {"10/04", 0.1f, 123456789.0f}, {"11/04", 1e-7f, 0}})
            .value();
    // Runs up to written.size() inclusive, so that both the empty text and the undamaged one are
    // among the cases.
    for (std::size_t cut = 0; cut <= written.size(); ++cut) texts.push_back(written.substr(0, cut));
    // Every byte replaced by a few characters that change the meaning.
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Each position gives 13 texts. Where the replacement equals the byte it replaces, the
        // text is simply the undamaged one again.
        for (char c : {' ', '"', ',', ':', '{', '}', '[', ']', 'n', '0', '-', 'E', '\\'}) {
            std::string t = written;
            t[i] = c;
            texts.push_back(t);
        }
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        // parseCache may itself have fallen back to the tree, and then this comparison shows
        // little; the fast path is therefore asked on its own further down.
        auto direct = parseCache(t);
        auto tree = parseCacheTree(t);
        ASSERT_EQ(direct.has_value(), tree.has_value());
        if (direct) {
            EXPECT_EQ(*direct, *tree);
        } else {
            EXPECT_EQ(direct.error(), tree.error());
        }
        // Where the fast path answers, it answers as the tree does, bit for bit.
        if (auto fast = parseCacheDirect(t)) {
            ASSERT_TRUE(tree);
            EXPECT_TRUE(sameBits(*fast, *tree));
        }
    }
}

// The fast path is the one that the dashboard's reads take: it must answer for
// the written form and the plain reshapings of it, not hand them all over.
TEST(ParseCache, FastPathTakesTheWrittenFormAndItsReshapings) {
    // kOneEntry + 1 skips the opening bracket, so that "[null," can take its place. In the row
    // with duplicates the later members win and the percentage ends as -0, which the bit
    // comparison tells from 0.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no entries", "null"},
        {"empty list", "[]"},
        {"written form", kOneEntry},
        {"null element", std::string("[null,") + (kOneEntry + 1)},
        {"reordered and spaced",
         " [ { \"polled_smart_energy_summation\" : 9.8 ,\n\"date\" : \"09/04\" ,"
         " \"green_energy_percentage\" : 62.5 } ] "},
        {"capitals and duplicates",
         R"([{"DATE":"x","Green_Energy_Percentage":1,"date":"09/04","green_energy_percentage":-0}])"},
        {"escapes", R"([{"d\u0061te":"\u0030\u0039/04"}])"},
        {"ignored members", R"([{"x":{"date":"no","y":[1,{"z":null}],"w":true},"date":"yes"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = parseCacheDirect(c.text);
        // Here a decline fails the test, where the tests above accept it: without this, a fast
        // path that declined everything would go unnoticed.
        ASSERT_TRUE(fast);
        auto tree = parseCacheTree(c.text);
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_TRUE(sameBits(*fast, *tree));
    }
}

// One string for both outcomes, so that a write that wrongly succeeds shows as "ok" in the failed
// comparison.
std::string resultText(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

class CacheFileTest : public ::testing::Test {
  protected:
    // With 022 a file asked for with 0666 gets 0666 & ~022 = 0644, whatever umask the tests were
    // started with.
    void SetUp() override { oldUmask = umask(022); }
    // Runs after a failed ASSERT too, and undoes a umask that the test itself set.
    void TearDown() override { umask(oldUmask); }

    std::filesystem::path file() const { return dir.path() / "cache.json"; }
    // 07777 cuts off the file type and keeps the permission, set-id and sticky bits. If stat
    // fails, the test is marked as failed and the zeroed st gives 0.
    mode_t mode() const {
        struct stat st {};
        EXPECT_EQ(stat(file().c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the folder other than cache.json: temporary files left behind.
    std::vector<std::string> strayFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.path().filename() != "cache.json") names.push_back(e.path().filename());
        }
        return names;
    }

    TempDir dir;
    mode_t oldUmask = 0;
};

// The cache's use of the file writer (lib/files, where its rules for modes,
// owners, links and the rewrite in place are tested): a new file anyone may
// read, less the umask, named "cache.json" in every error.
TEST_F(CacheFileTest, NewFileGetsTheUmaskedMode) {
    ASSERT_TRUE(writeCacheFile(kOneEntry, dir.path()));
    EXPECT_EQ(dir.read("cache.json"), kOneEntry);
    EXPECT_EQ(mode(), 0644u);
    EXPECT_TRUE(strayFiles().empty());

    umask(077);
    // A replaced file would keep its 0644, so it has to go first for the new umask to show: 0666 &
    // ~077 = 0600.
    std::filesystem::remove(file());
    ASSERT_TRUE(writeCacheFile("null", dir.path()));
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(CacheFileTest, WriteAndReadAgreeAndReplaceTheWholeFile) {
    // 0.1f and 9.8f have no exact decimal form this short, and 123456789.0f goes out as 123456790:
    // equality after the round trip shows that the written digits restore the floats.
    const CacheFile cache = {{"08/04", 0.1f, 123456789.0f}, {"09/04", 62.5f, 9.8f}};
    ASSERT_TRUE(writeCache(cache, dir.path()));
    auto back = readCache(dir.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, cache);

    // "null" is far shorter than the text before it, so any remains of the old content would show
    // in the comparison.
    ASSERT_TRUE(writeCache({}, dir.path()));
    EXPECT_EQ(dir.read("cache.json"), "null");
    back = readCache(dir.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->empty());
}

TEST_F(CacheFileTest, UnsupportedValueLeavesTheFileAlone) {
    dir.write("cache.json", kOneEntry);
    auto r = writeCache({{"09/04", std::nanf(""), 1}}, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "json: unsupported value: NaN");
    EXPECT_EQ(dir.read("cache.json"), kOneEntry);
}

TEST_F(CacheFileTest, WriteErrorsNameOperationFileAndReason) {
    EXPECT_EQ(resultText(writeCacheFile("null", dir.path() / "missing")),
              "open cache.json: no such file or directory");

    // 0755 lets other users enter the folder but not create files in it, so the refusal met is the
    // one for creating a file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(testsupport::asNobody([&] { return resultText(writeCacheFile("null", dir.path())); }),
              "open cache.json: permission denied");
    EXPECT_TRUE(strayFiles().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CacheFileTest, ReadErrors) {
    auto missing = readCache(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open cache.json: no such file or directory");

    // A directory can be opened for reading, but reading from it fails; that is why this error
    // starts with "read" and not "open".
    std::filesystem::create_directory(file());
    auto folder = readCache(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "read cache.json: is a directory");

    std::filesystem::remove(file());
    // An empty file is an error, not an empty cache: the written form of no entries is "null".
    dir.write("cache.json", "");
    auto empty = readCache(dir.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace solvik
