/*
 * Pins the text helpers at the edges of their byte ranges: case folding, comparison, escaping and
 * error reasons. High bytes appear throughout, to show that UTF-8 passes through unchanged.
 */
#include "lib/text/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Text, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(text::asciiLower("Content-Type: TEXT/Html \xC3\x89"),
              "content-type: text/html \xC3\x89");
    // '@' and '[' are the neighbours of 'A' and 'Z', so a range that is one too wide at either end
    // fails here.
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
    // The text is shorter than the prefix, so the answer must come from the length, although all
    // its letters match.
    EXPECT_FALSE(text::startsWithIgnoreCase("multi", "multipart/"));
}

TEST(Text, EscapesControlBytesOnly) {
    // The row with a zero byte passes its length of 7, since a view built from the bare literal
    // would end at that byte.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain text: \"quoted\" and \\ kept", "plain text: \"quoted\" and \\ kept"},
        {"line\r\nbreak", "line\\x0d\\x0abreak"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string_view("nul\0cut", 7), "nul\\x00cut"},
        {"tab\tand del\x7f", "tab\\x09and del\\x7f"},
        {"\x1f\x20", "\\x1f "},
        // UTF-8 and other high bytes are text, not controls.
        {"caf\xC3\xA9 \x80\xff", "caf\xC3\xA9 \x80\xff"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << c.in;
}

TEST(Text, SystemReasonsStartInLowerCase) {
    // Only the first letter is the helper's work; the other words come from the system's message.
    EXPECT_EQ(text::systemReason(ENOENT), "no such file or directory");
    EXPECT_EQ(text::systemReason(std::make_error_code(std::errc::permission_denied)),
              "permission denied");
}

}  // namespace
