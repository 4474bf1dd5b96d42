#pragma once
// The server's HTTP/1.1 rules, without sockets or timers: where a request
// head ends and how large it may be, which framing a request may use, how a
// parsed head becomes a Request, what an answer may carry and how its head is
// written. Plain functions of their arguments, safe from any thread.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/web/http.h"
#include "lib/web/static_files.h"

namespace web {

// The largest request head (request line and headers): bigger heads are
// refused with 431 before they take memory.
inline constexpr std::size_t kHeaderLimit = 4096;
// The largest request body: the settings form is tiny; nothing needs more.
inline constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// What the server sends for one request.
struct Reply {
    Response response;
    // The body comes from this file instead of response.body.
    std::shared_ptr<const OpenedFile> file;
};

// A plain-text answer of the framework's own (the error answers).
Reply textReply(int status, std::string body);

// Whether answers of this status never carry a body (1xx, 204, 304).
bool hasNoBody(int status);

// Makes a handler's response fit to send: a status outside 100-999 becomes
// 500; headers that frame the message (the server's own), with an empty
// name, or whose name or value holds CR, LF or NUL are left out; an answer
// with a body and no Content-Type gets the plain-text type.
void finishResponse(Response& response);

// The status line and headers of an answer, with Date, Content-Length (for
// statuses that have a body) and the Connection header that keep-alive needs.
std::string responseHead(const Response& response, std::uint64_t bodySize, bool keepAlive,
                         bool http10);

// Where the request head at the start of the buffered bytes stands.
struct HeadScan {
    enum Kind { Complete, NeedMore, TooLarge } kind = NeedMore;
    // Bytes to drop from the front before scanning again: the one empty line
    // that may come before a request line (RFC 9112 2.2; some clients send
    // one after a body).
    std::size_t skip = 0;
};
// Scans `buffered` for the empty line that ends a head within kHeaderLimit
// bytes; a bare line feed ends it too, so that the parser refuses such a
// head rather than wait on it. `leadingLineSeen` says whether the front was
// already looked at for the empty line before the request line; it is set
// once two bytes are there to look at.
HeadScan scanHead(std::string_view buffered, bool& leadingLineSeen);

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The 400 answer to a head whose framing the server will not guess at, or
// nullopt when it is sound (RFC 9112).
std::optional<Reply> framingFault(const RequestParser& parser);

// The answer to a request that could not be read, or nullopt when the peer
// just went away.
std::optional<Reply> readFailure(const boost::beast::error_code& ec);

// The Request of a parsed message, for the client at `peer`.
Request toRequest(boost::beast::http::request<boost::beast::http::string_body>&& message,
                  std::string peer);

}  // namespace web
