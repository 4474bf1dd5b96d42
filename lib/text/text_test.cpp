#include "lib/text/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Text, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(text::asciiLower("Content-Type: TEXT/Html \xC3\x89"),
              "content-type: text/html \xC3\x89");
    EXPECT_EQ(text::asciiLower('@'), '@');
    EXPECT_EQ(text::asciiLower('['), '[');
}

TEST(Text, ComparesWithoutRegardToCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"INF", "inf", true},
        {"inf", "infinity", false},
        {"", "", true},
        // '@' and '`' differ from 'A'-1 and 'a'-1 only by the fold's offset.
        {"@", "`", false},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
    EXPECT_TRUE(text::startsWithIgnoreCase("Multipart/Form-Data; boundary=x", "multipart/"));
    EXPECT_FALSE(text::startsWithIgnoreCase("multi", "multipart/"));
}

TEST(Text, SystemReasonsStartInLowerCase) {
    EXPECT_EQ(text::systemReason(ENOENT), "no such file or directory");
    EXPECT_EQ(text::systemReason(std::make_error_code(std::errc::permission_denied)),
              "permission denied");
}

}  // namespace
