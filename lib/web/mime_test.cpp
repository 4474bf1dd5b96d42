// Content types by extension and by sniffing; HTTP dates.

#include "lib/web/mime.h"

#include <gtest/gtest.h>

#include "lib/web/http_date.h"

namespace web {
namespace {

using namespace std::string_literals;

// Rows differ only in the lookup key. "image/svg+xml" and "application/json" are expected without
// a charset, although both hold text. The last three rows, an empty key, a lone dot and an unknown
// extension, must all give an empty string.
TEST(ContentType, KnowsTheFilesOfAThemeInAnyLetterCase) {
    struct Case {
        const char* ext;
        const char* want;
    };
    const std::vector<Case> cases = {
        {".css", "text/css; charset=utf-8"},
        {".CSS", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".png", "image/png"},
        {"", ""},
        {".", ""},
        {".no-such-extension", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(contentTypeForExtension(c.ext), c.want) << c.ext;
}

TEST(Sniff, RecognisesEachSignatureAndFallsBackToTextOrBinary) {
    struct Case {
        const char* name;
        // A std::string, so that rows with the s suffix keep their NUL bytes: "a\x00b"s has three
        // bytes, while the plain literal would end after "a" and be sniffed as text.
        std::string data;
        const char* want;
    };
    // Some literals are split because a hex escape takes every hex digit after it: "\x18" joined
    // to "ftyp" would be read as \x18f. In the mp4 row 0x18 is 24, the length of the whole box:
    // size 4, "ftyp" 4, and four more fields of 4.
    const std::vector<Case> cases = {
        {"doctype", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"doctype any case after whitespace", "\n\t <!doctype HTML>", "text/html; charset=utf-8"},
        {"html tag", "<HtMl>", "text/html; charset=utf-8"},
        {"paragraph with space", "<p class=x>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag needs its end", "<pre>", "text/plain; charset=utf-8"},
        {"tag at end of data", "<html", "text/plain; charset=utf-8"},
        {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFFhi", "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEhi", "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"gif", "GIF89a...", "image/gif"},
        {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM....", "image/bmp"},
        {"mp3", "ID3\x03", "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"mp4",
         "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom"s,
         "video/mp4"},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04", "application/zip"},
        {"wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"text", "hello, world\r\n", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"binary byte", "abc\x1b[0m\x01", "application/octet-stream"},
        {"escape alone is text", "abc\x1b[0m", "text/plain; charset=utf-8"},
        {"nul", "a\x00b"s, "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.name;
}

// The byte \x01 lands at index 512, just past the window. Inside the window it would make the data
// binary, as in the "binary byte" row above.
TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
    std::string data(kSniffLength, 'a');
    data += '\x01';
    EXPECT_EQ(sniffContentType(data), "text/plain; charset=utf-8");
}

// 784111777 is the same instant in all three spellings, so the two-digit year 94 must be read as
// 1994, and the day in the third form is padded with a blank.
TEST(HttpDate, WritesAndReadsTheThreeForms) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    struct Case {
        const char* text;
        // An optional keeps the epoch apart from failure: the 1970 row wants a present 0, the
        // malformed rows want nothing.
        std::optional<std::time_t> want;
    };
    // Each failing row from the UTC one to the trailing text changes one part of the first date:
    // zone, day width, month name, hour or end.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace web
