// The wire rules as plain functions: request heads, their framing, and the
// chunked body decoder, fed whole and in pieces.

#include "lib/web/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace web {
namespace {

// What decoding `input` in pieces of `piece` bytes came to.
struct Decoded {
    ChunkDecoder::State state = ChunkDecoder::State::Reading;
    int failure = 0;
    std::string body;
    std::size_t used = 0;  // bytes of input taken
};

// Feeds `input` to a fresh decoder until it is used up or the decoder stops. `piece` must be at
// least 1, since a piece of 0 would never move `used` forward.
Decoded decode(std::string_view input, std::size_t piece) {
    ChunkDecoder decoder;
    Decoded out;
    // Stopping at Done or Failed leaves `used` at the first byte the decoder did not take. Input
    // that runs out early comes back as Reading with failure 0, so a truncated case shows up in
    // the state check.
    while (out.used < input.size() && decoder.state() == ChunkDecoder::State::Reading) {
        // substr cuts the count at the end of the input, so npos gives all the rest at once and
        // the last piece may be shorter than the others.
        const std::string_view part = input.substr(out.used, piece);
        const std::size_t n = decoder.put(part, out.body);
        out.used += n;
        if (decoder.state() == ChunkDecoder::State::Reading) {
            // A connection counts on this rule of put(): had bytes been left over while Reading,
            // the next round would offer them again, and a body could still decode correctly
            // without anyone noticing.
            EXPECT_EQ(n, part.size()) << "a decoder still reading takes all it is given";
        }
    }
    out.state = decoder.state();
    out.failure = decoder.failure();
    return out;
}

// Every case is fed whole, a byte at a time, and in pieces of 7 bytes.
constexpr std::size_t kPieces[] = {std::string_view::npos, 1, 7};

TEST(ChunkDecoder, DecodesChunkedBodiesAndLeavesWhatFollows) {
    struct Case {
        const char* name;
        std::string input;
        std::string body;
    };
    // Stands for a second request sent right behind the body. Fed in sevens, "0\r\n\r\n" arrives
    // as "0\r\n\r\nGE", and the decoder must take 5 of those 7 bytes.
    const std::string next = "GET / HTTP/1.1\r\n";
    // The last row has a chunk of size 4 whose data is itself two CRLFs: data must be taken by
    // count and not by looking for line ends. The trailer row expects only "abc", so the Cookie
    // field must not leak into the body.
    const std::vector<Case> cases = {
        {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"no data", "0\r\n\r\n", ""},
        {"hex in both cases", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
         "01234567890123456789"},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
        {"an extension", "3;name\r\nabc\r\n0;last\r\n\r\n", "abc"},
        {"extensions with values and blanks",
         "3 ; a = b ;c=\"x; \\\"y\\\"\"\t;d\r\nabc\r\n0\r\n\r\n", "abc"},
        {"trailer fields, dropped", "3\r\nabc\r\n0\r\nCookie: admin=1\r\nX-Empty:\r\n\r\n", "abc"},
        {"data holding CR and LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Decoded d = decode(c.input + next, piece);
            EXPECT_EQ(d.state, ChunkDecoder::State::Done);
            EXPECT_EQ(d.body, c.body);
            // The byte after the body is where the next head starts: one byte too many or too few
            // here would spoil the following request on the same connection.
            EXPECT_EQ(d.used, c.input.size());
        }
    }
}

TEST(ChunkDecoder, RefusesMalformedChunksAndTrailers) {
    struct Case {
        const char* name;
        std::string input;
    };
    // Each input must hold enough bytes for the decoder to reach its fault, or it would still be
    // Reading at the end. In "3\r\nabcd\r\n" the fault is the "d": after three bytes of data only
    // CRLF may come.
    const std::vector<Case> cases = {
        {"no size", "\r\n"},
        {"not hex", "x\r\n"},
        {"a sign", "-1\r\n"},
        {"a 0x prefix", "0x3\r\nabc\r\n"},
        {"bare line feed after the size", "3\nabc\r\n0\r\n\r\n"},
        {"bare carriage return in the size line", "3\rx\r\n"},
        {"a blank after the size", "3 \r\nabc\r\n"},
        {"an empty extension", "3;\r\nabc\r\n"},
        {"an extension with no value after =", "3;a=\r\nabc\r\n"},
        {"an extension name that is no token", "3;a b\r\nabc\r\n"},
        {"an unterminated quoted value", "3;a=\"b\r\nabc\r\n"},
        {"a control byte in a quoted value", std::string("3;a=\"\x01\"\r\nabc\r\n")},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n"},
        {"data followed by a bare line feed", "3\r\nabc\n0\r\n\r\n"},
        {"a trailer line with no colon", "0\r\nno colon\r\n\r\n"},
        {"a folded trailer line", "0\r\nX: 1\r\n  folded\r\n\r\n"},
        {"a trailer name that is no token", "0\r\nX Y: 1\r\n\r\n"},
        {"a control byte in a trailer value", std::string("0\r\nX: a\x7f\r\n\r\n")},
        {"a trailer section ended by a bare line feed", "0\r\nX: 1\r\n\n"},
    };
    for (const auto& c : cases) {
        // Splitting must not change the verdict: one byte at a time, a CR and its LF arrive in
        // separate calls, so the decoder has to keep the begun line between them.
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Decoded d = decode(c.input, piece);
            EXPECT_EQ(d.state, ChunkDecoder::State::Failed);
            EXPECT_EQ(d.failure, 400);
        }
    }
}

TEST(ChunkDecoder, CapsSizeLinesTrailersAndData) {
    // A line of exactly `size` bytes, CRLF included: `head` padded with an
    // extension (or, for a trailer, a field value).
    auto line = [](std::string head, std::size_t size) {
        // The 2 is the CRLF added below: for "1;" and 4096 this pads with 4092 letters, and 2 +
        // 4092 + 2 = 4096. `size` must be at least the length of `head` plus 2, or the unsigned
        // subtraction wraps.
        head += std::string(size - head.size() - 2, 'a');
        return head + "\r\n";
    };
    // Follows a size of 1 that has no line end yet: it closes the size line, gives one byte of
    // data and ends the body with an empty trailer section.
    const std::string oneByte = "\r\nx\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string input;
        // The 0 is also what failure() returns for a decoder that has not failed, so the two can
        // be compared directly.
        int failure;  // 0: decoded whole
    };
    // Rows come in pairs around each cap. 4093 zeros, "1" and CRLF make 4096 bytes and pass; one
    // more zero fails. A trailer line of 4094 bytes plus the empty line is 4096. Hex 400000 is
    // 4194304, the body limit; 3ffffe is two less, so 3 more go one past it. 10000000000000003 is
    // 2^64 + 3, which 64 bits would cut to 3, so the overflow must be caught while the digits are
    // read.
    const std::vector<Case> cases = {
        {"size line at the limit", line("1;", kChunkLineLimit) + "x\r\n0\r\n\r\n", 0},
        {"size line past the limit", line("1;", kChunkLineLimit + 1) + "x\r\n0\r\n\r\n", 400},
        {"last-chunk line past the limit", line("0;", kChunkLineLimit + 1) + "\r\n", 400},
        {"leading zeros up to the limit", std::string(kChunkLineLimit - 3, '0') + "1" + oneByte, 0},
        {"leading zeros past the limit", std::string(kChunkLineLimit - 2, '0') + "1" + oneByte,
         400},
        {"a size line that never ends", "1;" + std::string(64 * 1024, 'a'), 400},
        {"trailers at the limit", "0\r\n" + line("X: ", kTrailerLimit - 2) + "\r\n", 0},
        {"trailers past the limit", "0\r\n" + line("X: ", kTrailerLimit - 1) + "\r\n", 431},
        {"a trailer field of 65,534 bytes", "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
        {"many small trailer fields",
         "0\r\n" +
             [] {
                 // Stops at 683 fields of 6 bytes, 4098 in all, the first count over the limit of
                 // 4096. No single line is long, so this only fails if the decoder adds up the
                 // whole section.
                 std::string many;
                 while (many.size() <= kTrailerLimit) many += "X: 1\r\n";
                 return many;
             }() +
             "\r\n",
         431},
        {"data of the body limit", "400000\r\n" + std::string(kBodyLimit, 'b') + "\r\n0\r\n\r\n",
         0},
        {"one chunk past the body limit", "400001\r\n", 413},
        {"chunks that add up past the limit",
         "3ffffe\r\n" + std::string(kBodyLimit - 2, 'b') + "\r\n3\r\n", 413},
        {"a size of twenty hex digits", "FFFFFFFFFFFFFFFFFFFF\r\n", 413},
        {"a size that would wrap to 3", "10000000000000003\r\nabc\r\n0\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : kPieces) {
            // Leaves out the two inputs of about 4 MiB, which would need over four million calls
            // to put(). They still run whole and in sevens, and the 64 KiB inputs still run a byte
            // at a time.
            if (piece == 1 && c.input.size() > 100'000) continue;
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Decoded d = decode(c.input, piece);
            EXPECT_EQ(d.failure, c.failure);
            EXPECT_EQ(d.state, c.failure ? ChunkDecoder::State::Failed : ChunkDecoder::State::Done);
        }
    }
}

TEST(ParseHead, ReadsTheRequestAndHowItsBodyComes) {
    // The defaults describe a kept connection with no body length and no waiting client, so a row
    // names only what differs from that.
    struct Case {
        const char* name;
        std::string head;
        BodyFraming::Kind body;
        std::uint64_t length = 0;
        bool keepAlive = true;
        bool expectContinue = false;
    };
    // A Content-Length of 0 comes out as None, the same as no length at all, so a caller has no
    // empty body to wait for. The largest length taken, 4194304, is exactly kBodyLimit. HTTP/1.0
    // closes unless it asks for keep-alive, and its Expect field is ignored.
    const std::vector<Case> cases = {
        {"a plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", BodyFraming::None},
        {"a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n",
         BodyFraming::Length, 12},
        {"a length of zero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         BodyFraming::None},
        {"the body limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n",
         BodyFraming::Length, kBodyLimit},
        {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         BodyFraming::Chunked},
        {"chunked in capitals", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
         BodyFraming::Chunked},
        {"chunked amid empty list elements",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked ,\r\n\r\n",
         BodyFraming::Chunked},
        {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         BodyFraming::None, 0, false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", BodyFraming::None, 0, false},
        {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         BodyFraming::None},
        {"a client that waits to send its body",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
         BodyFraming::Length, 1, true, true},
        {"HTTP/1.0 never waits",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 1\r\n\r\n",
         BodyFraming::Length, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseHead(c.head, "192.0.2.7");
        // The text after << is evaluated only when the assertion fails, which matters because
        // error() may not be called on a result that holds a head.
        ASSERT_TRUE(parsed) << parsed.error().response.status;
        EXPECT_EQ(parsed->body.kind, c.body);
        EXPECT_EQ(parsed->body.length, c.length);
        EXPECT_EQ(parsed->keepAlive, c.keepAlive);
        EXPECT_EQ(parsed->expectContinue, c.expectContinue);
        EXPECT_EQ(parsed->request.peer, "192.0.2.7");
        EXPECT_TRUE(parsed->request.body.empty());
    }
    // The two spellings are one field name: both values must be found, in the order they were
    // sent.
    auto get = parseHead("GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nx-one: 2\r\n\r\n", "");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->request.method, "GET");
    EXPECT_EQ(get->request.target, "/a?b=1");
    // Major version times ten plus the minor, so HTTP/1.1 is 11.
    EXPECT_EQ(get->request.version, 11u);
    EXPECT_EQ(get->request.headerValues("X-One"), (std::vector<std::string_view>{"1", "2"}));
}

TEST(ParseHead, RefusesHeadsAndFramingItWouldHaveToGuess) {
    // `status` and `requestLine` come last with defaults because most rows are a POST refused with
    // 400 and differ only in their fields.
    struct Case {
        const char* name;
        std::string fields;  // after the request line
        int status = 400;
        const char* requestLine = "POST / HTTP/1.1";
    };
    // Only a lone "chunked" in one field is taken. Any other coding, or chunked beside a length,
    // leaves the end of the body open to two readings, so it is refused. The length 4194305 is
    // well formed but one past kBodyLimit, hence 413 and not 400.
    const std::vector<Case> cases = {
        {"a coding that only ends in chunked", "Host: x\r\nTransfer-Encoding: xchunked\r\n"},
        {"identity", "Host: x\r\nTransfer-Encoding: identity\r\n"},
        {"gzip before chunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n"},
        {"chunked twice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n"},
        {"chunked, then identity", "Host: x\r\nTransfer-Encoding: chunked, identity\r\n"},
        {"chunked with a parameter", "Host: x\r\nTransfer-Encoding: chunked;x\r\n"},
        {"chunked with a blank parameter", "Host: x\r\nTransfer-Encoding: chunked ; q=1\r\n"},
        {"an empty coding", "Host: x\r\nTransfer-Encoding: \r\n"},
        {"two codings, chunked last",
         "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked and a length", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
        {"a length and chunked", "Host: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
        {"a bad length", "Host: x\r\nContent-Length: x\r\n"},
        {"two lengths", "Host: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n"},
        {"a length past the body limit", "Host: x\r\nContent-Length: 4194305\r\n", 413},
        {"HTTP/1.1 without Host", "Content-Length: 0\r\n"},
        {"two Hosts", "Host: x\r\nHost: x\r\n"},
        {"a line with no colon", "Host: x\r\nNo colon here\r\n"},
        {"bare line feeds", "Host: x\n", 400, "GET / HTTP/1.1\n"},
        {"no version", "", 400, "GET /"},
        {"garbage request line", "", 400, "HELLO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request line that brings its own "\n" makes the whole head use bare line feeds: "GET /
        // HTTP/1.1\nHost: x\n\n". The other rows get CRLF after the request line and an empty CRLF
        // line at the end.
        const std::string end = std::string_view(c.requestLine).ends_with("\n") ? "\n" : "\r\n";
        const std::string head =
            std::string(c.requestLine) + (end == "\n" ? "" : "\r\n") + c.fields + end;
        auto parsed = parseHead(head, "");
        // Ends the test on a head wrongly taken, before error() is read from a result that has
        // none.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().response.status, c.status);
    }
}

TEST(ParseHead, TakesTheTargetFormsTheMethodMayUse) {
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> routed;               // nullopt: refused with 400
        // Must be set in each row that sets `routed`, since the last check dereferences it.
        std::optional<std::string> host = std::nullopt;  // the Host that handlers see
    };
    const std::vector<Case> cases = {
        {"GET", "/accuracy-notice?x=1", "/accuracy-notice?x=1", "sent.example"},
        {"GET", "http://solvik.local/accuracy-notice", "/accuracy-notice", "solvik.local"},
        {"GET", "HTTP://solvik:8080/a?b=%41", "/a?b=%41", "solvik:8080"},
        {"POST", "https://[::1]:443/admin", "/admin", "[::1]:443"},
        {"GET", "http://solvik", "/", "solvik"},
        {"GET", "http://solvik?x=1", "/?x=1", "solvik"},
        {"OPTIONS", "*", "*", "sent.example"},
        {"CONNECT", "solvik.local:443", "solvik.local:443", "sent.example"},
        {"GET", "accuracy-notice", std::nullopt},
        {"GET", "*", std::nullopt},
        {"GET", "?x", std::nullopt},
        {"CONNECT", "solvik.local", std::nullopt},
        {"GET", "ftp://solvik/x", std::nullopt},
        {"GET", "http:/x", std::nullopt},
        {"GET", "http://user@solvik/x", std::nullopt},
        {"GET", "http:///x", std::nullopt},
        {"GET", "http://solvik:/x", std::nullopt},
        {"GET", "http://[::1/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // Each request carries the same Host, so a handler's Host other than sent.example can only
        // have come from the target.
        auto parsed = parseHead(
            std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: sent.example\r\n\r\n", "");
        ASSERT_EQ(parsed.has_value(), c.routed.has_value());
        if (!parsed) {
            EXPECT_EQ(parsed.error().response.status, 400);
            continue;
        }
        EXPECT_EQ(parsed->request.target, *c.routed);
        // Comparing the whole list shows that the authority took the place of the sent Host and
        // was not added as a second one.
        EXPECT_EQ(parsed->request.headerValues("Host"), (std::vector<std::string_view>{*c.host}));
    }
}

TEST(ParseHead, TakesOnlyAHostThatIsAHostAndPort) {
    struct Case {
        std::string host;
        bool valid;
    };
    // An IPv6 literal needs its brackets, because in a bare "::1" the colons could not be told
    // from the one before a port. 65535 is the last port taken and 65536 the first refused. "a%4"
    // and "a%zz" fail because an escape needs two hex digits.
    const std::vector<Case> cases = {
        {"solvik", true},
        {"solvik.local:8080", true},
        {"Solvik.Home.Arpa.", true},
        {"192.168.1.5", true},
        {"192.168.1.5:80", true},
        {"[::1]", true},
        {"[fe80::1]:8123", true},
        {"[::ffff:192.0.2.1]", true},
        {"xn--slvik-fra.example", true},
        {"a%41b", true},
        {"a_b~c!$&'()*+,;=", true},
        {"h:65535", true},
        {"", true},  // a Host that names no authority (RFC 9112 3.2)
        {"a b", false},
        {"a/b", false},
        {"u@h", false},
        {"h:", false},
        {":80", false},
        {"h:8o", false},
        {"h:65536", false},
        {"h:80:80", false},
        {"[::1", false},
        {"::1]", false},
        {"::1", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"[]", false},
        {"[zz]", false},
        {"[fe80::1%25eth0]", false},
        {"a%4", false},
        {"a%zz", false},
        {"a\"b", false},
        {"a<b>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        // Passes true because parseHead takes an empty Host field as well: both checks in this
        // loop share one expected value.
        EXPECT_EQ(isValidHost(c.host, true), c.valid);
        auto parsed = parseHead("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", "");
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (!parsed) {
            EXPECT_EQ(parsed.error().response.status, 400);
        }
    }
    EXPECT_FALSE(isValidHost("", false));
}

TEST(ScanHead, FindsTheEndOfAHeadWithinTheLimit) {
    // In real use this flag lasts from one scan of the same front to the next. It is set back to
    // false before each scan here that stands for a new front.
    bool seen = false;
    EXPECT_EQ(scanHead("GET / HTTP/1.1\r\n", seen).kind, HeadScan::NeedMore);
    seen = false;
    HeadScan whole = scanHead("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", seen);
    EXPECT_EQ(whole.kind, HeadScan::Complete);
    // 16 bytes of request line, 9 of Host and 2 for the empty line make 27; the "GET" behind them
    // belongs to the next head.
    EXPECT_EQ(whole.length, 27u);
    seen = false;
    EXPECT_EQ(scanHead("\r\nGET", seen).skip, 2u);
    // The flag is deliberately not reset here: the scan above set it, so the same bytes now stand
    // for a second empty line, which must stay for the parser to judge.
    EXPECT_EQ(scanHead("\r\nGET", seen).skip, 0u) << "only one empty line is dropped";
    seen = false;
    // The 23 bytes are the request line (16), "X: " (3) and the two CRLFs at the end (4), so the
    // padding brings the head to exactly kHeaderLimit.
    const std::string atLimit =
        "GET / HTTP/1.1\r\nX: " + std::string(kHeaderLimit - 23, 'a') + "\r\n\r\n";
    ASSERT_EQ(atLimit.size(), kHeaderLimit);
    EXPECT_EQ(scanHead(atLimit, seen).kind, HeadScan::Complete);
    seen = false;
    // One byte in front moves the end of the head to 4097, so it is too large even though its
    // empty line is already in the buffer.
    EXPECT_EQ(scanHead("x" + atLimit, seen).kind, HeadScan::TooLarge);
}

}  // namespace
}  // namespace web
