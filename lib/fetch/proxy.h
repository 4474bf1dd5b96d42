#pragma once
// Choosing a proxy from the environment, by the rules that Go's HTTP client
// made common: HTTPS_PROXY for https, HTTP_PROXY for http (the upper-case name
// first, then the lower-case one), no proxy for "localhost" and loopback
// addresses, and NO_PROXY's exceptions. Pure functions, thread-safe.

#include <string>
#include <string_view>

namespace fetch {

struct ProxyEnvironment {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
};

// The three variables as this process's environment holds them now.
ProxyEnvironment proxyEnvironment();

// The proxy to use for scheme://host:port ("" for none). `host` may carry
// IPv6 brackets; `port` is the explicit or default port. NO_PROXY is a
// comma-separated list of "*", host names ("example.com" also covers its
// subdomains, ".example.com" and "*.example.com" only the subdomains), IP
// addresses and CIDR ranges, each optionally with ":port".
std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port);
inline std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) {
    return proxyFor(proxyEnvironment(), scheme, host, port);
}

}  // namespace fetch
