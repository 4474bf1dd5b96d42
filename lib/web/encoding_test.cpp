// Content codings: which types are compressed, the gzip form, and which
// Accept-Encoding values take it.

#include "lib/web/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/web/test_server.h"

namespace web {
namespace {

using fixture::gunzip;

// The table covers parameters after the type, upper case, the "+json" and "+xml" suffixes, and an
// empty type, which must not count as text.
TEST(Encoding, CompressesTextTypesOnly) {
    struct Case {
        const char* type;
        bool compressible;
    };
    const std::vector<Case> cases = {
        {"text/css; charset=utf-8", true},
        {"text/html; charset=utf-8", true},
        {"TEXT/PLAIN", true},
        {"text/javascript; charset=utf-8", true},
        {"application/javascript", true},
        {"application/json", true},
        {"application/manifest+json", true},
        {"image/svg+xml", true},
        {"application/xml", true},
        {"image/png", false},
        {"image/x-icon", false},
        {"font/woff2", false},
        {"application/wasm", false},
        {"application/zip", false},
        {"application/octet-stream", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCompressibleType(c.type), c.compressible) << c.type;
    }
}

TEST(Encoding, MakesTheSameGzipFormOfTheSameTextEveryTime) {
    std::string text;
    // Two thousand nearly equal lines, so that the size check below, under a quarter of the text,
    // has ample room.
    for (int i = 0; i < 2000; ++i) text += ".card-" + std::to_string(i) + " { margin: 0 }\n";
    auto once = gzipText(text);
    auto again = gzipText(text);
    ASSERT_TRUE(once && again);
    EXPECT_EQ(*once, *again);
    // Ten bytes is the fixed gzip header; the assertion stops the test before `substr` could start
    // past the end of a shorter result.
    ASSERT_GE(once->size(), 10u);
    EXPECT_EQ(once->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(once->substr(4, 4), std::string(4, '\0')) << "no modification time";
    EXPECT_LT(once->size(), text.size() / 4);
    EXPECT_EQ(gunzip(*once), text);
    // An empty text is no failure: it still yields a complete gzip stream that unpacks to nothing.
    auto empty = gzipText("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(gunzip(*empty), "");
}

// Each row is one whole header value. The wildcard rows come in both orders, "gzip;q=0, *" and "*,
// gzip;q=0", to show that a named coding beats "*" wherever it stands. The malformed rows expect
// false because the passed-over element leaves gzip unnamed, with weight 0.
TEST(Encoding, TakesGzipWhereTheRequestAcceptsIt) {
    struct Case {
        // Optional, to tell a request without the header from one that sent it empty.
        std::optional<std::string> header;
        bool gzip;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br, zstd", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {" gzip ; q=0.001 ", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip; Q=0", false},
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"identity", false},
        {"identity;q=0", false},
        {"deflate, br", false},
        {"gzip;q=0.5, identity", false},
        {"gzip;q=0.5, identity;q=0.5", true},
        {"identity;q=0, gzip;q=0.2", true},
        {"gzip;q=2", false},
        {"gzip;q=0.5x", false},
        {"gzip;q=", false},
        {"gzip;level", false},
        {"gzip;level=9", true},
        {",, gzip ,", true},
    };
    for (const auto& c : cases) {
        // Names the failing row; a missing header needs its own text, since there is no string to
        // print.
        SCOPED_TRACE(c.header ? "Accept-Encoding: " + *c.header : "no Accept-Encoding");
        EXPECT_EQ(acceptsGzip(c.header), c.gzip);
    }
}

}  // namespace
}  // namespace web
