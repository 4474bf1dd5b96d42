/*
 * Picks the proxy URL for one request, or an empty string for a direct connection.
 * proxyEnvironment copies the variables into a struct, and proxyFor works from that copy alone: it
 * chooses by scheme, normalises the host, then applies the built-in exceptions before walking the
 * NO_PROXY list. Addresses compare as 16-byte values rather than text, so two spellings of one
 * IPv6 address match. No name is looked up, so a host given by name cannot match an address or
 * range entry.
 */
#include "lib/fetch/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/text/text.h"

namespace fetch {
namespace {

std::string firstSet(const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
        const char* v = std::getenv(name);
        // A variable set to nothing counts as unset, so an empty upper-case one still lets the
        // lower-case one apply.
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), for comparisons.
struct Ip {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    // inet_pton needs a terminating null, which a string_view does not promise.
    std::string s(text);
    Ip ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        ip.v4 = true;
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(&ip.bytes[12], v4, 4);
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

bool isLoopback(const Ip& ip) {
    static const std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
    if (ip.v4) return ip.bytes[12] == 127;
    return ip.bytes == kV6Loopback;
}

bool inRange(const Ip& ip, const Ip& net, int bits) {
    // Without this check ::/0 would also cover every IPv4 address, since those are stored in IPv6
    // form.
    if (ip.v4 != net.v4) return false;
    int total = (net.v4 ? 96 : 0) + bits;
    for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
        unsigned mask = total >= 8 ? 0xffu : (0xffu << (8 - total)) & 0xffu;
        if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
    }
    return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when it has no port part.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        std::size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            return std::nullopt;
        }
        return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
    }
    std::size_t colon = s.rfind(':');
    // More than one colon without brackets is a bare IPv6 address such as fe80::1, not a host with
    // a port.
    if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
    return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// Whether NO_PROXY exempts host:port.
bool exempt(std::string_view noProxy, const std::string& host, const std::string& port,
            const std::optional<Ip>& ip) {
    std::size_t start = 0;
    // The last entry sets start to size + 1, which ends the loop; start equal to size is the empty
    // entry after a trailing comma.
    while (start <= noProxy.size()) {
        std::size_t comma = noProxy.find(',', start);
        if (comma == std::string_view::npos) comma = noProxy.size();
        std::string entry = text::asciiLower(trimBlanks(noProxy.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
            auto net = parseIp(entry.substr(0, slash));
            char* end = nullptr;
            long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
            if (net && end && *end == '\0' && bits >= 0 && bits <= (net->v4 ? 32 : 128)) {
                if (ip && inRange(*ip, *net, static_cast<int>(bits))) return true;
            }
            continue;
        }
        std::string entryHost = entry, entryPort;
        if (auto hp = splitHostPort(entry)) {
            // Skips an entry such as ":80", and so keeps entryHost non-empty for the front() call
            // below.
            if (hp->first.empty()) continue;
            entryHost = hp->first;
            entryPort = hp->second;
        }
        bool portOk = entryPort.empty() || entryPort == port;
        if (auto eip = parseIp(entryHost)) {
            if (ip && eip->bytes == ip->bytes && portOk) return true;
            continue;
        }
        if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
        bool matchHost = entryHost.front() != '.';
        // The added dot makes the suffix match stop at a label: "example.com" covers
        // "api.example.com" but not "notexample.com". The bare domain itself is matched by the
        // substr(1) comparison.
        if (matchHost) entryHost.insert(0, ".");
        if ((host.ends_with(entryHost) || (matchHost && host == entryHost.substr(1))) && portOk) {
            return true;
        }
    }
    return false;
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
    return ProxyEnvironment{firstSet("HTTP_PROXY", "http_proxy"),
                            firstSet("HTTPS_PROXY", "https_proxy"),
                            firstSet("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
    std::string proxy;
    if (scheme == "https") {
        proxy = env.httpsProxy;
    } else if (scheme == "http") {
        proxy = env.httpProxy;
    }
    if (proxy.empty()) return {};
    std::string h = text::asciiLower(host);
    // exempt compares names and addresses without brackets, so they come off here, before either
    // test.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h == "localhost") return {};
    auto ip = parseIp(h);
    if (ip && isLoopback(*ip)) return {};
    if (exempt(env.noProxy, h, std::string(port), ip)) return {};
    // A proxy given as host:port means plain HTTP to it.
    if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
    return proxy;
}

}  // namespace fetch
