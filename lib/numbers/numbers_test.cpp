#include "lib/numbers/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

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
        ASSERT_TRUE(json.has_value()) << json.error();
        EXPECT_EQ(*json, c.json);
        EXPECT_EQ(numbers::shortForm(c.value), c.shortText);
        EXPECT_EQ(numbers::plainForm(c.value), c.plainText);
    }
}

TEST(Numbers, JsonFormRefusesNanAndInfinities) {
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
    EXPECT_EQ(numbers::shortForm(std::nextafter(1e6f, 0.0f)), "999999.94");
}

}  // namespace
