#pragma once
// The request and response that handlers see. Handlers are functions of a
// request: they fill a Response and never touch a socket. Plain values, safe to
// copy; not shared between threads while being filled.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/text.h"

namespace web {

// The nine methods the server knows, in the order the Allow header lists them.
enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };
inline constexpr std::array<std::string_view, 9> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
inline constexpr std::array<Method, 9> kAllMethods = {
    Method::Get,     Method::Head,    Method::Post,  Method::Put,  Method::Delete,
    Method::Connect, Method::Options, Method::Trace, Method::Patch};
inline constexpr std::string_view methodName(Method m) {
    return kMethodNames[static_cast<std::size_t>(m)];
}
// The method named exactly (capitals) by `name`, or nullopt for any other text.
std::optional<Method> parseMethod(std::string_view name);

struct Header {
    std::string name;
    std::string value;
};

// ASCII case-insensitive equality, as header names and routes compare (the
// one of lib/text, named here for the callers of this header).
using text::equalsIgnoreCase;

struct Request {
    std::string method;           // as sent, e.g. "GET"
    std::string target;           // the path and query as sent (of an absolute-form target too)
    unsigned version = 11;        // 11 for HTTP/1.1, 10 for HTTP/1.0
    std::vector<Header> headers;  // in the order received
    std::string body;
    // The client's IP address as text ("192.168.1.20", "::1"; an IPv4 client
    // of a dual-stack socket in its IPv4 form); empty when there is no socket
    // (Server::handle).
    std::string peer;

    // The target up to the first "?", exactly as sent (not decoded).
    std::string_view path() const;
    // The text after the first "?", or empty.
    std::string_view query() const;
    // The first value of a header whose name matches without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of that header, in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;  // sent in this order; the server adds Date and Content-Length
    std::string body;
    // When set, the body is these bytes instead of `body`: an answer kept
    // for many requests goes out without a copy of its bytes for each.
    std::shared_ptr<const std::string> sharedBody;

    // Replaces every header of that name with one.
    void setHeader(std::string name, std::string value);
    // Adds a header, keeping those of the same name (Set-Cookie).
    void addHeader(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

// A handler's failure carries the text that becomes the 500 answer's body.
using HandlerResult = std::expected<void, std::string>;
using Handler = std::function<HandlerResult(const Request&, Response&)>;

}  // namespace web
