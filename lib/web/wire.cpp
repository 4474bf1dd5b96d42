#include "lib/web/wire.h"

#include <algorithm>
#include <boost/beast/core.hpp>

#include "lib/web/http_date.h"
#include "lib/web/status.h"

namespace web {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Header texts that could split a response are never sent. A plain loop:
// find_first_of with a three-byte set calls memchr once per byte, which made
// this check a tenth of a small file's answer.
bool safeHeaderText(std::string_view s) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Headers that frame the message belong to the server alone.
bool serverOwnedHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
           equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding") ||
           equalsIgnoreCase(name, "Keep-Alive");
}

bool isHttpError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Whether a Transfer-Encoding value is the one coding the server decodes.
bool onlyChunked(std::string_view value) {
    bhttp::token_list codings(value);
    auto it = codings.begin();
    return it != codings.end() && beast::iequals(*it, "chunked") && ++it == codings.end();
}

}  // namespace

Reply textReply(int status, std::string body) {
    Reply r;
    r.response.status = status;
    r.response.headers.push_back({"Content-Type", std::string(kTextPlain)});
    r.response.headers.push_back({"X-Content-Type-Options", "nosniff"});
    r.response.body = std::move(body);
    return r;
}

bool hasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void finishResponse(Response& res) {
    if (res.status < 100 || res.status > 999) res.status = 500;
    std::erase_if(res.headers, [](const Header& h) {
        return serverOwnedHeader(h.name) || !safeHeaderText(h.name) || !safeHeaderText(h.value) ||
               h.name.empty();
    });
    if (!hasNoBody(res.status) && !res.header("Content-Type")) {
        res.headers.push_back({"Content-Type", std::string(kTextPlain)});
    }
}

std::string responseHead(const Response& res, std::uint64_t bodySize, bool keepAlive, bool http10) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reasonPhrase(res.status);
    head += "\r\nDate: ";
    head += currentHttpDate();
    head += "\r\n";
    for (const auto& h : res.headers) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
    if (!hasNoBody(res.status)) {
        head += "Content-Length: ";
        head += std::to_string(bodySize);
        head += "\r\n";
    }
    if (!keepAlive) {
        head += "Connection: close\r\n";
    } else if (http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

HeadScan scanHead(std::string_view data, bool& leadingLineSeen) {
    if (!leadingLineSeen && data.size() >= 2) {
        leadingLineSeen = true;
        if (data.starts_with("\r\n")) return {HeadScan::NeedMore, 2};
    }
    const std::string_view within = data.substr(0, kHeaderLimit);
    if (within.find("\n\r\n") != std::string_view::npos ||
        within.find("\n\n") != std::string_view::npos) {
        return {HeadScan::Complete};
    }
    if (data.size() >= kHeaderLimit) return {HeadScan::TooLarge};
    return {HeadScan::NeedMore};
}

// A Transfer-Encoding must be exactly "chunked": with a final coding other
// than chunked the end of the body is unknown, and what follows would be
// read as the next request; other codings the server cannot undo. A request
// names exactly one Host (HTTP/1.0 may name none).
std::optional<Reply> framingFault(const RequestParser& parser) {
    const auto& head = parser.get();
    // A second Transfer-Encoding after "chunked" the parser refuses itself.
    auto te = head.find(bhttp::field::transfer_encoding);
    if (te != head.end() && !onlyChunked(te->value())) return textReply(400, "Bad Request");
    const std::size_t hosts = head.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return textReply(400, "Bad Request");
    return std::nullopt;
}

std::optional<Reply> readFailure(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return textReply(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return textReply(413, "Request Entity Too Large");
    if (!isHttpError(ec) || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
        return std::nullopt;
    }
    return textReply(400, "Bad Request");
}

Request toRequest(bhttp::request<bhttp::string_body>&& msg, std::string peer) {
    Request req;
    req.peer = std::move(peer);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    req.body = std::move(msg.body());
    return req;
}

}  // namespace web
