// The cross-origin rule of the state-changing routes, as a table of headers,
// and the host rule of the settings pages, as a table of Host values.

#include "lib/web/origin.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace web {
namespace {

// One row for check(). The headers are a list and not a map, so that a row can repeat a header;
// `refused` is the expected result of isCrossOrigin().
struct Case {
    const char* name;
    std::vector<Header> headers;
    bool refused;
};

// The method and target are only plausible filler: the rules tested here read the headers and, for
// ingress, the peer. The peer is left as Request initialises it, and a test that needs one sets it
// afterwards.
Request withHeaders(std::vector<Header> headers) {
    Request r;
    r.method = "POST";
    r.target = "/admin";
    r.headers = std::move(headers);
    return r;
}

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Names the row in a failure message, since every row fails at the same source line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCrossOrigin(withHeaders(c.headers)), c.refused);
    }
}

// With neither Sec-Fetch-Site nor Origin the answer is false before Host is looked at. The Referer
// row shows that a foreign Referer has no influence.
TEST(CrossOrigin, LetsRequestsWithoutBrowserMarksThrough) {
    check({
        {"no headers at all", {}, false},
        {"Host only", {{"Host", "solvik:8080"}}, false},
        {"unrelated headers", {{"Host", "h"}, {"Referer", "http://evil/"}}, false},
    });
}

// The header's presence settles the matter, so most rows need no Host. An empty value is still a
// present header: it equals neither accepted token and is refused, instead of falling through to
// the Origin test. Values are compared byte for byte, while header names match in any case.
TEST(CrossOrigin, DecidesBySecFetchSiteWhenPresent) {
    check({
        {"same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
        {"none (typed address, bookmark)", {{"Sec-Fetch-Site", "none"}}, false},
        {"same-site (another port or subdomain)", {{"Sec-Fetch-Site", "same-site"}}, true},
        {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"empty value", {{"Sec-Fetch-Site", ""}}, true},
        {"unknown value", {{"Sec-Fetch-Site", "same-origin-ish"}}, true},
        {"tokens compare exactly", {{"Sec-Fetch-Site", "Same-Origin"}}, true},
        {"header name in any case", {{"sec-fetch-site", "cross-site"}}, true},
        {"one foreign value among two",
         {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        // The browser's own mark wins over the Origin it sent beside it.
        {"same-origin beats a foreign Origin",
         {{"Sec-Fetch-Site", "same-origin"}, {"Host", "h"}, {"Origin", "http://evil"}},
         false},
        {"cross-site beats a matching Origin",
         {{"Sec-Fetch-Site", "cross-site"}, {"Host", "h"}, {"Origin", "http://h"}},
         true},
    });
}

// No row has Sec-Fetch-Site, because its presence would keep the Origin comparison from running.
TEST(CrossOrigin, ComparesOriginWithHostByHostAndPortOnly) {
    // Builds the two headers from the Origin first and the Host second, the order in which the row
    // names speak of them.
    auto pair = [](const char* origin, const char* host) {
        return std::vector<Header>{{"Host", host}, {"Origin", origin}};
    };
    check({
        {"same host and port", pair("http://solvik:8080", "solvik:8080"), false},
        {"another port of the same host", pair("http://solvik:8081", "solvik:8080"), true},
        {"another host, same port", pair("http://evil:8080", "solvik:8080"), true},
        {"a look-alike suffix", pair("http://evilsolvik:8080", "solvik:8080"), true},
        {"a subdomain", pair("http://a.solvik:8080", "solvik:8080"), true},
        {"null", pair("null", "solvik:8080"), true},
        {"letter case of hosts", pair("http://SOLVIK.Local:8080", "solvik.local:8080"), false},
        {"letter case of the scheme", pair("HTTP://solvik:8080", "solvik:8080"), false},
        // The scheme never counts: a TLS proxy in front sends Host unchanged.
        {"https origin, same host and port", pair("https://solvik:8080", "solvik:8080"), false},
        // Default ports: an Origin without a port has its scheme's.
        {"http, both without port", pair("http://h", "h"), false},
        {"https behind a proxy, both without port", pair("https://h", "h"), false},
        {"http default port written out", pair("http://h:80", "h"), false},
        {"Host names http's default port", pair("http://h", "h:80"), false},
        {"Host names https's default port", pair("https://h", "h:443"), false},
        {"http origin against port 443", pair("http://h", "h:443"), true},
        {"https origin against port 80", pair("https://h", "h:80"), true},
        {"origin on another port, Host without", pair("http://h:8080", "h"), true},
        {"Host on another port, origin without", pair("http://h", "h:8080"), true},
        {"https on port 80 against a Host without port", pair("https://h:80", "h"), true},
        {"leading zeros in a port", pair("http://h:08080", "h:8080"), false},
        // IPv4 and IPv6 literals.
        {"IPv4 literal", pair("http://192.168.1.5:8080", "192.168.1.5:8080"), false},
        {"another IPv4 address", pair("http://192.168.1.6:8080", "192.168.1.5:8080"), true},
        {"IPv6 literal", pair("http://[::1]:8080", "[::1]:8080"), false},
        {"IPv6 literal, default port", pair("http://[fe80::1]", "[fe80::1]"), false},
        {"IPv6 literal in another case", pair("http://[FE80::A]:80", "[fe80::a]"), false},
        {"another IPv6 address", pair("http://[::2]:8080", "[::1]:8080"), true},
        {"IPv6 literal, another port", pair("http://[::1]:8081", "[::1]:8080"), true},
        // What cannot be read is foreign.
        {"a scheme without default port", pair("file://h", "h"), true},
        {"an extension origin", pair("chrome-extension://abcdef", "abcdef"), true},
        {"no scheme", pair("h:8080", "h:8080"), true},
        {"a path after the origin", pair("http://h:8080/", "h:8080"), true},
        {"user information", pair("http://x@h:8080", "h:8080"), true},
        {"a port that is not a number", pair("http://h:80a", "h:80a"), true},
        {"an empty port", pair("http://h:", "h:"), true},
        {"an unclosed IPv6 literal", pair("http://[::1", "[::1"), true},
        {"text between an IPv6 literal and its port", pair("http://[::1]x8080", "[::1]:8080"),
         true},
        {"an empty host", pair("http://", ""), true},
        {"Origin without Host", {{"Origin", "http://h"}}, true},
        {"Origin with two Hosts", {{"Host", "h"}, {"Host", "h"}, {"Origin", "http://h"}}, true},
        {"two Origins, one foreign",
         {{"Host", "h"}, {"Origin", "http://h"}, {"Origin", "http://evil"}},
         true},
    });
}

TEST(HostRule, AllowsTheNamesOfTheHouseholdsOwnNetwork) {
    // A default policy has no names and no domains, so a pass here comes from the built-in rules
    // alone.
    const HostPolicy none;
    struct HostCase {
        const char* host;
        bool allowed;
    };
    const HostCase cases[] = {
        // IP literals: a page there is that address's own origin.
        {"192.168.1.5", true},
        {"192.168.1.5:8080", true},
        {"127.0.0.1:80", true},
        {"10.0.0.1.", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[FE80::A]", true},
        {"[::ffff:192.168.1.5]:8123", true},
        {"[not-v6]", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:80a", false},
        {"::1", false},
        // One label: never looked up in public DNS.
        {"localhost", true},
        {"localhost:8080", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"solvik", true},
        {"homeassistant:8123", true},
        {"pi-4_b", true},
        // The names set aside for home networks.
        {"solvik.local", true},
        {"solvik.local.", true},
        {"Solvik.LOCAL:8080", true},
        {"a.b.local", true},
        {"nas.lan", true},
        {"pi.home", true},
        {"solvik.internal", true},
        {"solvik.home.arpa", true},
        {"x.y.home.arpa", true},
        // Public names, and look-alikes of the household's ones.
        {"rebind.test", false},
        {"rebind.test:8080", false},
        {"evil.example.com", false},
        {"solvik.localhost", false},
        {"evil-local", true},  // one label
        {"evillocal.com", false},
        {"local.evil.com", false},
        {"solvik.local.evil.com", false},
        {"home.arpa", false},
        {"xhome.arpa", false},
        {"evilhome.arpa", false},
        {"evil-lan", true},  // one label
        {"solvik.evil-lan.com", false},
        {"solvik.lan.", true},
        {"solvik.lan..", false},
        {"192.168.1.5.evil.com", false},
        {"1.2.3.999", false},
        // What is not a name at all.
        {"", false},
        {".", false},
        {":8080", false},
        {".local", false},
        {"a..local", false},
        {"solvik:", true},  // an empty port is still a port
        {"solvik:80a", false},
        {"solvik:8080:1", false},
        {"a b", false},
        {"a/b", false},
        {"u@solvik", false},
        {"solvik\r\nX: 1", false},
        {"caf\xC3\xA9.local", false},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isAllowedHost(c.host, none), c.allowed);
    }
}

TEST(HostRule, AllowsTheConfiguredNamesAndTheirSubdomainsWhenAsked) {
    // The list packs the parser's cases into one string: blanks around an entry, a leading dot
    // together with a port, an empty entry, upper case with a trailing dot, and a bracketed
    // literal.
    const HostPolicy policy =
        parseHostPolicy(" solvik.example.com , .home.example.org:443,,Dash.Example.NET.,[::2]");
    // Order matters in this comparison: names are appended as they are read. "[::2]" keeps its
    // colons because a bracketed entry is not cut at the first one.
    EXPECT_EQ(policy.names,
              (std::vector<std::string>{"solvik.example.com", "dash.example.net", "[::2]"}));
    // ".home.example.org:443" loses its dot, then its port. It is stored here only and not in
    // `names` as well, so the domain itself must be matched through this list.
    EXPECT_EQ(policy.domains, std::vector<std::string>{"home.example.org"});
    struct HostCase {
        const char* host;
        bool allowed;
    };
    // Near misses exercise both halves of the subdomain test against the 16 characters of
    // "home.example.org". "xhome.example.org" has 17, too few for a label and a dot before it.
    // "my-home.example.org" has 19, and the character at 19 - 16 - 1 = 2 is "-" where a dot is
    // required.
    const HostCase cases[] = {
        {"solvik.example.com", true},
        {"SOLVIK.example.com:8443", true},
        {"solvik.example.com.", true},
        {"a.solvik.example.com", false},  // no leading "." in its entry
        {"example.com", false},
        {"home.example.org", true},
        {"a.home.example.org", true},
        {"a.b.home.example.org:80", true},
        {"xhome.example.org", false},
        {"my-home.example.org", false},
        {"home.example.org.evil.com", false},
        {"dash.example.net", true},
        {"rebind.test", false},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isAllowedHost(c.host, policy), c.allowed);
    }
    // Lists that hold no name must not leave an empty entry behind. The "." row gets there
    // differently from the others: its dot is taken as the mark for subdomains, and nothing
    // remains after it.
    for (const char* empty : {"", " , ,", ".", "\t"}) {
        SCOPED_TRACE(empty);
        const HostPolicy p = parseHostPolicy(empty);
        EXPECT_TRUE(p.names.empty());
        EXPECT_TRUE(p.domains.empty());
    }
}

TEST(HostRule, JudgesTheRequestsOneHostHeader) {
    // One listed public name is enough to tell the policy's part from the built-in rules:
    // "solvik.local" passes without it, "solvik.example.com" only because of it.
    const HostPolicy policy = parseHostPolicy("solvik.example.com");
    struct RequestCase {
        const char* name;
        std::vector<Header> headers;
        // Empty when the request may be served, otherwise the exact Host text expected back, port
        // included.
        std::optional<std::string> refused;
    };
    // Two Hosts are refused even if both names are allowed, and the first is reported: in the last
    // row that is "solvik", although "rebind.test" is the foreign one. No Host at all is not a
    // refusal.
    const RequestCase cases[] = {
        {"a household name", {{"Host", "solvik.local:8080"}}, std::nullopt},
        {"a listed name", {{"host", "solvik.example.com"}}, std::nullopt},
        {"a foreign name", {{"Host", "rebind.test:8080"}}, "rebind.test:8080"},
        {"no Host at all", {}, std::nullopt},
        {"two Hosts, both allowed", {{"Host", "solvik"}, {"Host", "solvik"}}, "solvik"},
        {"two Hosts, one foreign", {{"Host", "solvik"}, {"Host", "rebind.test"}}, "solvik"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostRefused(withHeaders(c.headers), policy), c.refused);
    }
}

TEST(IngressRule, ReadsTheListOfTrustedPeers) {
    const PeerList list =
        parseIngressPeers(" 127.0.0.1, ::1 ,,::ffff:10.0.0.2, localhost,10.0.0.256 ");
    EXPECT_EQ(list.peers, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.2"}));
    // Rejected entries keep their spelling but not the blanks around them: the last one was
    // followed by a blank in the list.
    EXPECT_EQ(list.rejected, (std::vector<std::string>{"localhost", "10.0.0.256"}));
    EXPECT_TRUE(parseIngressPeers(" , ").peers.empty());
    // The default comes from the member's initialiser, so a policy built without any list already
    // believes this one peer. Replacing the vector instead of appending to it would lose that.
    EXPECT_EQ(HostPolicy{}.ingressPeers, std::vector<std::string>{"172.30.32.2"});
}

TEST(IngressRule, TakesOnlyAPlainAbsolutePath) {
    struct PathCase {
        // A std::string, because one row holds a NUL byte.
        std::string value;
        bool plain;
    };
    // Refusals come from three places. "" and "api/..." lack the leading slash.
    // "//evil.example/x", "/a//b" and the dot rows fail on a whole segment. The others fail on a
    // single byte, such as the blank, 0x7F or the bytes above it in "caf\xc3\xa9". The row with an
    // explicit length of 4 keeps "b" behind the NUL; without the length the value would be the
    // acceptable "/a". "/solvik/" passes because one slash may end the path.
    const PathCase cases[] = {
        {"/api/hassio_ingress/Zr0-Tk_9aB", true},
        {"/", true},
        {"/solvik/", true},
        {"/a.b/~c%41", true},
        {"", false},
        {"api/hassio_ingress/x", false},
        {"//evil.example/x", false},
        {"/a//b", false},
        {"/a/./b", false},
        {"/a/../b", false},
        {"/a/..", false},
        {"/a b", false},
        {"/a;b", false},
        {"/a,b", false},
        {"/a\"b", false},
        {"/a'b", false},
        {"/a\\b", false},
        {"/a?b", false},
        {"/a#b", false},
        {"/a\tb", false},
        {"/a\x7f", false},
        {"/a\r\nSet-Cookie: x=1", false},
        {std::string("/a\0b", 4), false},
        {"/caf\xc3\xa9", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isIngressPath(c.value), c.plain);
    }
}

// The header counts only from a trusted peer; then the Host rule takes any
// one Host, since ingress passes on Home Assistant's own name.
TEST(IngressRule, BelievesTheHeaderFromTrustedPeersOnly) {
    HostPolicy policy;
    // Appended, so the Supervisor's default entry stays and two peers are believed.
    policy.ingressPeers.push_back("127.0.0.1");
    // Well formed, so in rows that use it once and still expect no ingress path, the peer must be
    // the reason.
    const std::string path = "/api/hassio_ingress/tok";
    struct PeerCase {
        const char* name;
        std::string peer;
        std::vector<Header> headers;
        // Expected from ingressPath().
        std::optional<std::string> ingress;
        // Expected from hostRefused(). It does not simply follow from `ingress`: with two Hosts
        // the path is accepted and the request still refused, and a household name from an
        // unlisted peer has no path and is served all the same.
        std::optional<std::string> refused;
    };
    const PeerCase cases[] = {
        {"the Supervisor",
         "172.30.32.2",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", path}},
         path,
         std::nullopt},
        {"a listed peer",
         "127.0.0.1",
         {{"Host", "ha.example.com:8123"}, {"x-ingress-path", path}},
         path,
         std::nullopt},
        {"a listed peer in IPv6's mapped form",
         "::ffff:127.0.0.1",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", path}},
         path,
         std::nullopt},
        {"another peer",
         "192.168.1.20",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", path}},
         std::nullopt,
         "ha.example.com"},
        {"no socket",
         "",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", path}},
         std::nullopt,
         "ha.example.com"},
        {"a trusted peer without the header",
         "172.30.32.2",
         {{"Host", "ha.example.com"}},
         std::nullopt,
         "ha.example.com"},
        {"a trusted peer, a malformed path",
         "172.30.32.2",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", "/a; Domain=evil"}},
         std::nullopt,
         "ha.example.com"},
        {"a trusted peer, two paths",
         "172.30.32.2",
         {{"Host", "ha.example.com"}, {"X-Ingress-Path", path}, {"X-Ingress-Path", path}},
         std::nullopt,
         "ha.example.com"},
        {"a trusted peer, two Hosts",
         "172.30.32.2",
         {{"Host", "ha.example.com"}, {"Host", "solvik"}, {"X-Ingress-Path", path}},
         path,
         "ha.example.com"},
        {"a trusted peer, no Host", "172.30.32.2", {{"X-Ingress-Path", path}}, path, std::nullopt},
        {"a household name from another peer",
         "192.168.1.20",
         {{"Host", "homeassistant.local:8123"}, {"X-Ingress-Path", path}},
         std::nullopt,
         std::nullopt},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = withHeaders(c.headers);
        // Set here because withHeaders() fills in no peer.
        r.peer = c.peer;
        EXPECT_EQ(ingressPath(r, policy), c.ingress);
        // hostRefused() works out the ingress path again by itself, so both results are checked on
        // the same request and policy.
        EXPECT_EQ(hostRefused(r, policy), c.refused);
    }
}

}  // namespace
}  // namespace web
