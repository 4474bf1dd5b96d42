#include "lib/web/origin.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "lib/text/text.h"

namespace web {
namespace {

// A host and its port as they compare; no port means "the default one".
struct Authority {
    std::string_view host;
    std::optional<unsigned> port;
};

std::optional<unsigned> parsePort(std::string_view digits) {
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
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
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        auto colon = text.find(':');
        a.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (a.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        a.port = parsePort(rest.substr(1));
        if (!a.port) return std::nullopt;
    }
    return a;
}

// Whether the Origin `origin` names the host and port that `host` (the Host
// header) names.
bool sameAuthority(std::string_view origin, std::string_view host) {
    auto sep = origin.find("://");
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
    auto from = parseAuthority(origin.substr(sep + 3));
    auto to = parseAuthority(host);
    if (!from || !to || !text::equalsIgnoreCase(from->host, to->host)) return false;
    const unsigned fromPort = from->port.value_or(defaultPort);
    // A Host without a port was reached on the default port of whichever
    // scheme the browser used.
    if (!to->port) return fromPort == defaultPort;
    return fromPort == *to->port;
}

}  // namespace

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
    if (hosts.size() != 1) return true;
    for (std::string_view origin : origins) {
        if (!sameAuthority(origin, hosts.front())) return true;
    }
    return false;
}

}  // namespace web
