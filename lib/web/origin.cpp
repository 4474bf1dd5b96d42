/*
 * Judges requests by their headers and peer address, before a page is served. Configured lists are
 * first turned into canonical names and addresses, and the request's own values go through the
 * same canonical functions, so that the later lookups can be plain equality. hostRefused() asks
 * ingressPath() first and falls back to isAllowedHost() when no believed proxy is involved.
 * isCrossOrigin() stands apart: it uses no policy and compares headers of the request with each
 * other.
 */
#include "lib/web/origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "lib/text/text.h"

namespace web {
namespace {

// A host and its port as they compare; no port means "the default one".
struct Authority {
    // A view into the parsed text, which must outlive it. An IPv6 literal keeps its brackets here.
    std::string_view host;
    std::optional<unsigned> port;
};

// Leading zeros are harmless ("08080" gives 8080), a sign is refused, and a number too large for
// unsigned gives nullopt.
std::optional<unsigned> parsePort(std::string_view digits) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit without an error, so "80a" yields 80 with `end` at
    // the "a"; only the comparison with the end of the text catches that.
    if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt for anything else.
std::optional<Authority> parseAuthority(std::string_view text) {
    Authority a;
    std::string_view rest;
    if (text.starts_with('[')) {
        // The colons inside an IPv6 literal are not port separators, so the search for the port
        // starts after the bracket.
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        // With no colon, substr(0, npos) takes the whole text as the host.
        a.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (a.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        // Matters after a bracket: "[::1]x8080" leaves "x8080" here. In the other branch `rest`
        // starts with the colon that was found.
        if (rest.front() != ':') return std::nullopt;
        a.port = parsePort(rest.substr(1));
        // A written but unreadable port spoils the whole authority. That includes an empty one,
        // "h:", which isPortPart() accepts for a Host.
        if (!a.port) return std::nullopt;
    }
    return a;
}

// Whether the Origin `origin` names the host and port that `host` (the Host
// header) names.
bool sameAuthority(std::string_view origin, std::string_view host) {
    auto sep = origin.find("://");
    // The Origin "null" ends here, having no "://".
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, sep);
    unsigned defaultPort = 0;
    if (text::equalsIgnoreCase(scheme, "http")) {
        defaultPort = 80;
    } else if (text::equalsIgnoreCase(scheme, "https")) {
        defaultPort = 443;
    } else {
        return false;
    }
    // Anything beyond host and port makes the comparison fail: "h:8080/" has the unreadable port
    // "8080/", and "x@h:8080" has the host "x@h".
    auto from = parseAuthority(origin.substr(sep + 3));
    auto to = parseAuthority(host);
    if (!from || !to || !text::equalsIgnoreCase(from->host, to->host)) return false;
    const unsigned fromPort = from->port.value_or(defaultPort);
    // A Host without a port was reached on the default port of whichever
    // scheme the browser used.
    if (!to->port) return fromPort == defaultPort;
    return fromPort == *to->port;
}

// The suffixes of names that only the household's own network gives out:
// mDNS, the usual router names, and the names set aside for home networks.
constexpr std::array<std::string_view, 5> kHouseholdSuffixes = {"local", "lan", "home", "internal",
                                                                "home.arpa"};

bool isIPv4(std::string_view text) {
    // Only the return value counts; the parsed address is dropped. The string copy supplies the
    // terminating NUL that inet_pton needs and a view does not promise.
    in_addr a{};
    return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool isIPv6(std::string_view text) {
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

// "" or ":" followed by digits only (an empty port is allowed in a Host).
bool isPortPart(std::string_view rest) {
    if (rest.empty()) return true;
    // all_of is true for an empty range, which is what lets a bare ":" pass.
    return rest.front() == ':' &&
           std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated labels, none empty, of ASCII letters, digits, "-" and "_".
bool isName(std::string_view name) {
    if (name.empty()) return false;
    std::size_t labelLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        ++labelLength;
    }
    // A dot at the end leaves the count at 0, so the caller must have removed the one permitted
    // trailing dot. "solvik.lan.." still has one after that and fails.
    return labelLength > 0;
}

// Whether `name` lies under `domain` ("a.example.com" under "example.com").
bool isUnder(std::string_view name, std::string_view domain) {
    // The size test demands at least one character before the dot and keeps the index in range.
    // For "evilhome.arpa" under "home.arpa" the index is 13 - 9 - 1 = 3, an "l" and not a dot, so
    // it fails.
    return name.size() > domain.size() + 1 && name.ends_with(domain) &&
           name[name.size() - domain.size() - 1] == '.';
}

// A name as it compares: lower case, without the one trailing dot that makes
// it fully qualified.
std::string canonicalName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return text::asciiLower(name);
}

// Compares exactly, so `name` must already have passed through canonicalName(), as the policy's
// entries have in parseHostPolicy().
bool isListed(const std::string& name, const HostPolicy& policy) {
    if (std::ranges::find(policy.names, name) != policy.names.end()) return true;
    return std::ranges::any_of(policy.domains,
                               [&](const std::string& d) { return name == d || isUnder(name, d); });
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A byte that a plain path segment may hold: visible ASCII but the
// separators of cookies, headers and URLs.
bool isPathByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
    // "%" is allowed and nothing is decoded: "%41" stays three characters.
    return std::string_view(";,\"'\\?#").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> canonicalAddress(std::string_view text) {
    const std::string s(text);
    in_addr v4{};
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // The last 4 of the 16 bytes are the IPv4 address, in network order in both structures, so
        // no swapping is needed.
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
    }
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
}

PeerList parseIngressPeers(std::string_view list) {
    PeerList result;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trimBlanks(list.substr(0, comma));
        // Shortens the list before any `continue`, so the loop ends even when entries are empty.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (auto address = canonicalAddress(entry)) {
            result.peers.push_back(std::move(*address));
        } else {
            result.rejected.emplace_back(entry);
        }
    }
    return result;
}

bool isIngressPath(std::string_view value) {
    if (!value.starts_with('/')) return false;
    // Each segment after a "/": "/a/b" has "a" and "b"; "/" alone has one empty one.
    std::string_view rest = value.substr(1);
    if (rest.empty()) return true;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // A doubled slash shows up as an empty segment: in "/a//b" the text after "a/" is "/b",
        // whose slash is at 0.
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (!std::ranges::all_of(segment, isPathByte)) return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
        if (rest.empty()) return true;  // one trailing "/"
    }
}

std::optional<std::string> ingressPath(const Request& request, const HostPolicy& policy) {
    const auto values = request.headerValues("X-Ingress-Path");
    // With two headers neither is chosen, even when they are equal.
    if (values.size() != 1 || !isIngressPath(values.front())) return std::nullopt;
    const auto peer = canonicalAddress(request.peer);
    if (!peer || std::ranges::find(policy.ingressPeers, *peer) == policy.ingressPeers.end()) {
        return std::nullopt;
    }
    return std::string(values.front());
}

HostPolicy parseHostPolicy(std::string_view list) {
    HostPolicy policy;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = trimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const bool withSubdomains = entry.starts_with('.');
        if (withSubdomains) entry.remove_prefix(1);
        // The port goes before canonicalName() runs, since a trailing dot stands in front of it:
        // "a.example.:443" becomes "a.example." and then "a.example". Bracketed entries are left
        // whole because of their inner colons.
        if (!entry.starts_with('[')) entry = entry.substr(0, entry.find(':'));
        std::string name = canonicalName(entry);
        if (name.empty()) continue;
        (withSubdomains ? policy.domains : policy.names).push_back(std::move(name));
    }
    return policy;
}

bool isAllowedHost(std::string_view host, const HostPolicy& policy) {
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !isPortPart(host.substr(close + 1))) return false;
        // In "[::1]" the bracket closes at 4, so 3 characters from index 1 are tested.
        return isIPv6(host.substr(1, close - 1));
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && !isPortPart(host.substr(colon))) return false;
    const std::string name = canonicalName(host.substr(0, colon));
    if (isIPv4(name)) return true;
    if (!isName(name)) return false;
    // A single label ("solvik", "localhost") is never looked up in public DNS.
    if (name.find('.') == std::string::npos) return true;
    if (std::ranges::any_of(kHouseholdSuffixes,
                            [&](std::string_view suffix) { return isUnder(name, suffix); })) {
        return true;
    }
    return isListed(name, policy);
}

std::optional<std::string> hostRefused(const Request& request, const HostPolicy& policy) {
    const auto hosts = request.headerValues("Host");
    if (hosts.empty()) return std::nullopt;
    // The exception needs exactly one Host, so a believed proxy that sends two still falls to the
    // next test.
    if (hosts.size() == 1 && ingressPath(request, policy)) return std::nullopt;
    if (hosts.size() > 1 || !isAllowedHost(hosts.front(), policy)) {
        // With several Hosts this is the first one, even if that name alone would be allowed.
        return std::string(hosts.front());
    }
    return std::nullopt;
}

bool isCrossOrigin(const Request& request) {
    const auto fetchSite = request.headerValues("Sec-Fetch-Site");
    if (!fetchSite.empty()) {
        for (std::string_view v : fetchSite) {
            if (v != "same-origin" && v != "none") return true;
        }
        return false;
    }
    const auto origins = request.headerValues("Origin");
    if (origins.empty()) return false;
    const auto hosts = request.headerValues("Host");
    // Without exactly one Host there is nothing definite to compare the Origin with, so the
    // request counts as foreign.
    if (hosts.size() != 1) return true;
    for (std::string_view origin : origins) {
        if (!sameAuthority(origin, hosts.front())) return true;
    }
    return false;
}

}  // namespace web
