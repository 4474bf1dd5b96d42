#pragma once
// Two guards of the pages that show or change settings: whether a browser
// marks a request as coming from another origin (sign-in, saving settings,
// restart), and whether the request's Host is a name the household can have
// meant (DNS rebinding). Pure functions of their arguments, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/http.h"

namespace web {

// The names that a Host may carry besides those of the household's own
// network. Built once at start; a const policy may be shared between threads.
// (A later rule, such as accepting any Host that came through a trusted
// proxy, belongs here too: hostRefused() sees the request's peer.)
struct HostPolicy {
    // Names allowed exactly: lower case, no port, no trailing dot.
    std::vector<std::string> names;
    // Names allowed with every name under them ("example.com" for an entry
    // ".example.com": example.com, a.example.com, a.b.example.com).
    std::vector<std::string> domains;
};

// Reads a comma-separated list such as SOLVIK_ALLOWED_HOSTS holds: blanks
// around entries and empty entries are dropped, ASCII case is folded, a port
// (":8123") and one trailing dot are dropped, and a leading "." allows the
// name and everything under it.
HostPolicy parseHostPolicy(std::string_view list);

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
// value to name in the refusal. One Host header is judged by isAllowedHost;
// a request without Host is allowed (browsers always send one, and anything
// else can send whatever Host it likes); two or more are refused.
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
