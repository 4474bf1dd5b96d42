#pragma once
// Two guards of the pages that show or change settings: whether a browser
// marks a request as coming from another origin (sign-in, saving settings,
// restart), and whether the request's Host is a name the household can have
// meant (DNS rebinding); and the one proxy whose word is taken about the
// path prefix (Home Assistant's ingress). Pure functions of their arguments,
// safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/http.h"

namespace web {

// The address from which Home Assistant's Supervisor reaches an add-on.
inline constexpr std::string_view kSupervisorAddress = "172.30.32.2";

// The names that a Host may carry besides those of the household's own
// network, and the proxies whose ingress header is believed. Built once at
// start; a const policy may be shared between threads.
struct HostPolicy {
    // Names allowed exactly: lower case, no port, no trailing dot.
    std::vector<std::string> names;
    // Names allowed with every name under them ("example.com" for an entry
    // ".example.com": example.com, a.example.com, a.b.example.com).
    std::vector<std::string> domains;
    // The peers whose X-Ingress-Path is believed: the Supervisor's address,
    // and those that parseIngressPeers() adds. Each in the canonical text of
    // canonicalAddress().
    std::vector<std::string> ingressPeers{std::string(kSupervisorAddress)};
};

// Reads a comma-separated list such as SOLVIK_ALLOWED_HOSTS holds: blanks
// around entries and empty entries are dropped, ASCII case is folded, a port
// (":8123") and one trailing dot are dropped, and a leading "." allows the
// name and everything under it.
HostPolicy parseHostPolicy(std::string_view list);

// The canonical text of an IP address ("127.0.0.1", "::1"; an IPv4-mapped
// IPv6 address in its IPv4 form), or nullopt when `text` is not one.
std::optional<std::string> canonicalAddress(std::string_view text);

// What a comma-separated list of addresses (SOLVIK_INGRESS_PEERS) holds:
// blanks around entries and empty entries are dropped; each other entry is
// an IP address, or is returned in `rejected` as it was written.
struct PeerList {
    std::vector<std::string> peers;  // canonical
    std::vector<std::string> rejected;
};
PeerList parseIngressPeers(std::string_view list);

// Whether an X-Ingress-Path value is a plain absolute path that may stand as
// a cookie's path: "/" and then visible ASCII only, without ";", ",", quotes,
// "\", "?" or "#", no empty segment ("//"), no "." or ".." segment.
bool isIngressPath(std::string_view value);

// The path prefix under which a trusted ingress proxy serves `request`: the
// value of its one X-Ingress-Path header when its peer is one of
// policy.ingressPeers and the value passes isIngressPath(). nullopt
// otherwise: from any other peer, or with no, two or a malformed header, the
// header counts for nothing.
std::optional<std::string> ingressPath(const Request& request, const HostPolicy& policy);

// Whether the value of a Host header (host, optional ":port") names a host
// that the household can have meant: an IPv4 literal, a bracketed IPv6
// literal, "localhost", a single-label name ("solvik", "homeassistant"), a
// name under .local, .lan, .home, .internal or .home.arpa, or a name of
// `policy`. The port is ignored, ASCII case too, and one trailing dot (the
// same name in DNS). A name is dot-separated labels of ASCII letters, digits,
// "-" and "_"; anything else is refused. A public name that an attacker's
// DNS can point at this machine passes only when `policy` lists it.
bool isAllowedHost(std::string_view host, const HostPolicy& policy);

// The host rule for a request: nullopt when it may be served, else the Host
// value to name in the refusal. One Host header is judged by isAllowedHost,
// except that a request that a trusted ingress proxy forwards (ingressPath()
// is set) is served under any one Host: the proxy passes on the name that
// the household's browser used for Home Assistant. A request without Host is
// allowed (browsers always send one, and anything else can send whatever
// Host it likes); two or more are refused.
std::optional<std::string> hostRefused(const Request& request, const HostPolicy& policy);

// True when the request must be refused as cross-origin:
// - `Sec-Fetch-Site` is present and any of its values is other than
//   "same-origin" or "none"; otherwise,
// - an `Origin` header is present ("null" included) whose host and port
//   differ from those of the one `Host` header.
// Only host (ASCII case ignored) and port compare, never the scheme: behind a
// TLS proxy the server cannot see it. An Origin without a port has its
// scheme's default (http 80, https 443); a Host without a port matches an
// Origin on its scheme's default port. Anything that cannot be parsed, or a
// Host missing or repeated beside an Origin, counts as foreign. A request with
// neither header (curl, scripts, older browsers) is never cross-origin.
bool isCrossOrigin(const Request& request);

}  // namespace web
