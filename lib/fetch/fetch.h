#pragma once
// The HTTP client over libcurl: one GET, its redirects followed by us, the
// body streamed to a callback. Idle connections, DNS answers and TLS sessions
// live in one process-wide pool shared by every call; get() may run on any
// number of threads at once. Calls block: never make one on an I/O thread.
//
// Transport failures read `Get "<url>": <cause>`, where <url> is the address
// being fetched when it failed (the redirect target after a redirect). Error
// texts and the status text hold what a peer sent (a reason phrase, a
// Location) with its control bytes written as \xNN: each is one clean line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fetch {

using Header = std::pair<std::string, std::string>;

struct Options {
    // Giving up on a TCP connection attempt (DNS included).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // Giving up on a TLS handshake, counted from the TCP connection.
    std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
    // The whole exchange: every redirect, the headers and the whole body,
    // callbacks included. Its failure reads `timeout after 60s`.
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
    // Idle time before TCP keep-alive probes, and the time between them.
    std::chrono::seconds keepAliveInterval{30};
    // Redirects followed; one more is the failure `stopped after 10 redirects`.
    int maxRedirects = 10;
    // Bytes of (decoded) body accepted; more is the failure
    // `response body larger than 256 MiB`.
    std::uint64_t maxBodyBytes = std::uint64_t{256} << 20;
    // Sent as User-Agent when not empty.
    std::string userAgent;
};

// The head of the final response (after redirects).
struct Head {
    int status = 0;
    // The status line after the protocol, leading blanks removed: the code and
    // the reason phrase as received ("404 Not Found"), control bytes as \xNN.
    std::string statusText;
    std::vector<Header> headers;  // in the order received
    std::string url;              // the address that gave this answer (also in onHead)
};

// Called once with the final response's head. Return true to receive its
// body, false to end the exchange without reading it (get() then succeeds).
using HeadHandler = std::function<bool(const Head&)>;
// Called with each piece of the decoded body, in order. An error ends the
// exchange and get() returns that text unchanged.
using BodyHandler = std::function<std::expected<void, std::string>(std::string_view)>;

// Sends GET `url` with `headers` (besides curl's Host, Accept-Encoding and
// the User-Agent of `options`; no Accept unless `headers` has one), following
// up to options.maxRedirects redirects (301, 302, 303, 307, 308 with a
// Location). An "Authorization" header goes along on a redirect only as
// mayCarryCredentials allows. Proxies come from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (or their lower-case forms); loopback addresses
// and "localhost" never use one. TLS certificates are checked against the
// system's roots. HTTP/1.1 only, so that every answer has its reason phrase.
//
// The one content coding offered is gzip ("Accept-Encoding: gzip"); the body
// reaches onBody decoded.
//
// Returns the final head after the body was delivered (or refused by
// onHead); a URL that cannot be parsed gives `parse "<url>": <cause>` and
// sends nothing; a header whose name or value holds CR, LF or NUL gives
// `Get "<url>": invalid header field value for "<name>"` (or `invalid header
// field name "<name>"`) before any connection is made; transport failures
// read `Get "<url>": <cause>`; a BodyHandler's error comes back unchanged.
std::expected<Head, std::string> get(std::string_view url, const std::vector<Header>& headers,
                                     const HeadHandler& onHead, const BodyHandler& onBody,
                                     const Options& options = {});

// Whether the "Authorization" header may follow a redirect from `fromUrl` (the
// address first asked for) to `toUrl`: only to the same host and port, or to
// a subdomain of that host ("a.ha.local" for "ha.local") on the same port.
// Host names compare without regard to ASCII case and as written otherwise (a
// trailing dot makes another name); ports compare with the scheme's default
// filled in, and the scheme itself is not compared. An IP literal has no
// subdomains ("x.192.168.1.5" is another host), and an IPv6 literal is never
// one. Either address failing to parse gives false.
bool mayCarryCredentials(std::string_view fromUrl, std::string_view toUrl);

// Go-style duration text used in error messages: "60s", "1.5s", "250ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace fetch
