/*
 * Checks how floats are written and read by running tables of values through the number functions
 * and comparing the results exactly. The writing tests give one float to all three layouts, so a
 * row shows where they part, and then probe the neighbours of the bounds at which a layout
 * changes. The reading tests pair accepted texts with the float they must give, and list texts
 * that must give nothing. The last test drives the cache with a maker that counts its calls, which
 * tells a stored text from one made again.
 */
#include "lib/numbers/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/numbers/float_text_cache.h"

namespace {

// One float with the text expected from each layout; 1e6f, for example, is "1000000" in JSON and
// plain form but "1e+06" in short form.
struct Case {
    float value;
    const char* json;
    const char* shortText;
    const char* plainText;
};

const float kInf = std::numeric_limits<float>::infinity();

TEST(Numbers, WritesEachLayout) {
    const Case cases[] = {
        {0.0f, "0", "0", "0"},
        {-0.0f, "-0", "-0", "-0"},
        {0.1f, "0.1", "0.1", "0.1"},
        {9.8f, "9.8", "9.8", "9.8"},
        {62.5f, "62.5", "62.5", "62.5"},
        {-1.24f, "-1.24", "-1.24", "-1.24"},
        {100.0f / 3.0f, "33.333332", "33.333332", "33.333332"},
        {123456789.0f, "123456790", "1.2345679e+08", "123456790"},
        {1e-6f, "0.000001", "1e-06", "0.000001"},
        {1e-7f, "1e-7", "1e-07", "0.0000001"},
        {2.5e-8f, "2.5e-8", "2.5e-08", "0.000000025"},
        {1e-45f, "1e-45", "1e-45", "0.000000000000000000000000000000000000000000001"},
        {1e20f, "100000000000000000000", "1e+20", "100000000000000000000"},
        {1e21f, "1e+21", "1e+21", "1000000000000000000000"},
        {3.4028235e38f, "3.4028235e+38", "3.4028235e+38",
         "340282350000000000000000000000000000000"},
        {-3.4028235e38f, "-3.4028235e+38", "-3.4028235e+38",
         "-340282350000000000000000000000000000000"},
        {0.0001f, "0.0001", "0.0001", "0.0001"},
        {1.5e-5f, "0.000015", "1.5e-05", "0.000015"},
        {999999.94f, "999999.94", "999999.94", "999999.94"},
        {1e6f, "1000000", "1e+06", "1000000"},
        {123456.0f, "123456", "123456", "123456"},
        {1.0f / 3.0f, "0.33333334", "0.33333334", "0.33333334"},
        {0.5f / 7.0f, "0.071428575", "0.071428575", "0.071428575"},
        {10.85f, "10.85", "10.85", "10.85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto json = numbers::jsonForm(c.value);
        // Must be an ASSERT: it leaves the test before the next line dereferences a result that
        // holds an error, which would be undefined behaviour.
        ASSERT_TRUE(json.has_value()) << json.error();
        EXPECT_EQ(*json, c.json);
        EXPECT_EQ(numbers::shortForm(c.value), c.shortText);
        EXPECT_EQ(numbers::plainForm(c.value), c.plainText);
    }
}

TEST(Numbers, JsonFormRefusesNanAndInfinities) {
    // The text column serves both the short and the plain form, which agree on values that are not
    // finite. The negated NaN row pins that a NaN's sign bit never reaches the text.
    const struct {
        float value;
        const char* error;
        const char* text;
    } cases[] = {
        {std::nanf(""), "json: unsupported value: NaN", "NaN"},
        {-std::nanf(""), "json: unsupported value: NaN", "NaN"},
        {kInf, "json: unsupported value: +Inf", "+Inf"},
        {-kInf, "json: unsupported value: -Inf", "-Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto json = numbers::jsonForm(c.value);
        ASSERT_FALSE(json.has_value());
        EXPECT_EQ(json.error(), c.error);
        EXPECT_EQ(numbers::shortForm(c.value), c.text);
        EXPECT_EQ(numbers::plainForm(c.value), c.text);
    }
}

TEST(Numbers, SwitchesLayoutAtTheBounds) {
    // The float just below the float nearest 1e-6 takes the exponent form, the
    // float just below the float nearest 1e21 the plain one.
    float belowMicro = std::nextafter(1e-6f, 0.0f);
    EXPECT_EQ(numbers::jsonForm(belowMicro).value(), "9.999999e-7");
    float belowZetta = std::nextafter(1e21f, 0.0f);
    EXPECT_EQ(numbers::jsonForm(belowZetta).value(), "999999950000000000000");
    // The short form switches where the first digit's power of ten leaves -4..5.
    EXPECT_EQ(numbers::shortForm(std::nextafter(0.0001f, 0.0f)), "9.999999e-05");
    // Floats just below 1e6 are 0.0625 apart, so this neighbour is 999999.9375, and 999999.94 is
    // the shortest text that reads back as it.
    EXPECT_EQ(numbers::shortForm(std::nextafter(1e6f, 0.0f)), "999999.94");
}

// ---------------------------------------------------------------------------
// State numbers.

TEST(StateNumber, ReadsTheNumberForms) {
    // The wanted float is compared with ==, which cannot tell -0 from 0 and is false for NaN, so
    // those results are checked after the loop instead of in a row.
    struct StateCase {
        const char* text;
        float want;
    } cases[] = {
        {"12.5", 12.5f},
        {"-3", -3.0f},
        {"+7", 7.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e3", 1000.0f},
        {"2.5E-2", 0.025f},
        {"1e+2", 100.0f},
        {"10234.512", 10234.512f},
        {"0x1p-2", 0.25f},
        {"0X1.8P1", 3.0f},
        {"-0x.8p1", -1.0f},
        {"0x1.000001p0", 1.0f},  // rounds to even in 24 bits
        {"1_000", 1000.0f},
        {"1_000.000_1", 1000.0001f},
        {"1e1_0", 1e10f},
        {"0x1_0p0", 16.0f},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+INF", kInf},
        {"3.4028235e38", 3.4028235e38f},
        {"1e-50", 0.0f},
        {"1e-40", 1e-40f},
        {"0.1", 0.1f},
        {"33.4", 33.4f},
        {"000123", 123.0f},
        {"0e999999999999", 0.0f},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = numbers::parseStateNumber(c.text);
        ASSERT_TRUE(v.has_value());
        // Exact equality is right here, as both sides are the float nearest to the same decimal. A
        // hexadecimal row can be worked by hand: 0X1.8P1 is 1.5 times 2, so 3.
        EXPECT_EQ(*v, c.want);
    }
    // A negative number too small for a float becomes -0, which equals 0, so only the sign bit
    // shows that the minus survived.
    EXPECT_TRUE(std::signbit(*numbers::parseStateNumber("-1e-50")));
    EXPECT_TRUE(std::isnan(*numbers::parseStateNumber("nan")));
    EXPECT_TRUE(std::isnan(*numbers::parseStateNumber("NaN")));
}

TEST(StateNumber, RejectsEverythingElse) {
    // Each entry breaks one rule of the accepted forms or exceeds the range: 0x1p128 is the first
    // power of two past the largest float, while 1e400 is beyond a double as well.
    const char* cases[] = {
        "",        " 1",     "1 ",   "12,5",  "5 kWh",         "off",     "unavailable", "unknown",
        "-nan",    "+nan",   "1e39", "-1e39", "3.4028236e38x", "1e",      "e5",          ".",
        "+",       "1_",     "_1",   "1__0",  "1_.5",          "1._5",    "0x1",         "0x1.8",
        "0xp1",    "0x_1p0", "0x1p", "1.2.3", "0x1p1.5",       "infinit", "in",          "1e1e1",
        "0x1p128", "1e400",  "١",    "1\n",   "--1",           "+-1",     "1e_1",        "0b101",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(numbers::parseStateNumber(c).has_value());
    }
    // The largest float is about 3.4028235e38 and 2 to the 128th about 3.4028237e38; this text
    // lies above both, so no finite float is nearest to it.
    EXPECT_FALSE(numbers::parseStateNumber("3.402824e38").has_value())
        << "rounds past the largest float";
}

}  // namespace

namespace {

TEST(FloatTextCache, GivesEachFloatItsOwnTextAndMakesItOnce) {
    numbers::FloatTextCache<4, 8> cache;
    int made = 0;
    // Counts its calls through the captured reference, and gives 7 a text of 13 characters to
    // stand for one that does not fit a slot.
    auto make = [&](float f) {
        ++made;
        return f == 7.0f ? std::string("seventy-seven") : numbers::shortForm(f);
    };
    // Far more values than slots: every one lands on a slot another held.
    for (int round = 0; round < 2; ++round) {
        // Quarters are exact in binary, so these are 41 distinct floats from -5 to 5. The range
        // stops short of 7, which keeps the long text out of this part.
        for (int i = -20; i <= 20; ++i) {
            // The leading "x" shows that append adds to the string and does not replace what it
            // held.
            std::string out = "x";
            cache.append(out, static_cast<float>(i) / 4, make);
            EXPECT_EQ(out, "x" + numbers::shortForm(static_cast<float>(i) / 4)) << i;
        }
    }
    made = 0;
    std::string out;
    cache.append(out, 1.5f, make);
    cache.append(out, 1.5f, make);
    EXPECT_EQ(out, "1.51.5");
    // At most one call, not exactly one: 1.5 was already written in the loop (i = 6), so its slot
    // may still hold it.
    EXPECT_LE(made, 1);
    // A text too long for a slot is made every time, and written whole.
    made = 0;
    out.clear();
    cache.append(out, 7.0f, make);
    cache.append(out, 7.0f, make);
    EXPECT_EQ(out, "seventy-sevenseventy-seven");
    EXPECT_EQ(made, 2);
    // -0 and 0 are two floats with two texts.
    out.clear();
    // The two zeros compare equal, so a cache that matched its keys with == would answer "00" here
    // instead of "0-0".
    cache.append(out, 0.0f, make);
    cache.append(out, -0.0f, make);
    EXPECT_EQ(out, numbers::shortForm(0.0f) + numbers::shortForm(-0.0f));
}

}  // namespace
