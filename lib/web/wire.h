#pragma once
// The server's HTTP/1.1 rules, without sockets or timers: where a request
// head ends and how large it may be, which framing a request may use, how a
// parsed head becomes a Request, what an answer may carry and how its head is
// written. Plain functions of their arguments, safe from any thread.

// GCC 12 takes an empty boost::optional inside Beast's parser for a value
// that may be read uninitialised (-Wmaybe-uninitialized at -O2 with the
// sanitizers); the warning is kept for our own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cstddef>
#include <cstdint>
#include <expected>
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
// The largest request body (of a chunked one, its data): the settings form
// is tiny; nothing needs more.
inline constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// What the server sends for one request.
struct Reply {
    Response response;
    // The body is these bytes instead of response.body, shared and never
    // copied: a file's content in memory, or its gzip form.
    std::shared_ptr<const std::string> bytes;
    // Or it is sent from this file's descriptor, up to its size.
    std::shared_ptr<const OpenedFile> file;
};

// A plain-text answer of the framework's own (the error answers).
Reply textReply(int status, std::string body);

// The framework's answer to a request it cannot read or will not take:
// the status with its reason phrase as the plain-text body ("Bad Request").
Reply refusal(int status);

// Whether `value` is a valid Host: uri-host [":" port] (RFC 9112 3.2, RFC
// 3986 3.2.2). The host is a name or IPv4 literal of unreserved letters,
// sub-delims and %XX escapes, or an IPv6 literal in brackets; a port is
// 1*DIGIT up to 65535, never empty. No user information, blank or "/". The
// empty text (a Host that names no authority) passes when `allowEmpty`.
bool isValidHost(std::string_view value, bool allowEmpty);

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
    // For Complete: the head's length, its empty line included.
    std::size_t length = 0;
};
// Scans `buffered` for the empty line that ends a head within kHeaderLimit
// bytes; a bare line feed ends it too, so that the parser refuses such a
// head rather than wait on it. `leadingLineSeen` says whether the front was
// already looked at for the empty line before the request line; it is set
// once two bytes are there to look at.
HeadScan scanHead(std::string_view buffered, bool& leadingLineSeen);

// How a request's body comes.
struct BodyFraming {
    enum Kind { None, Length, Chunked } kind = None;
    std::uint64_t length = 0;  // for Length
};

// A request head that the server will read on from.
struct ParsedHead {
    Request request;  // all but the body; `peer` as given
    BodyFraming body;
    bool keepAlive = false;
    bool http10 = false;
    // The client waits for "100 Continue" before it sends the body.
    bool expectContinue = false;
};

// Parses a whole request head (as scanHead found it, its empty line
// included) from the client at `peer`. The head, or the answer that refuses
// it, after which the connection closes: 400 for a malformed head, framing
// the server will not guess at, an invalid Host or a request target of no
// form it takes (RFC 9112), 431 for fields too large, 413 for a declared
// body over kBodyLimit. The request's target is in origin form (path and
// query): an absolute-form target gives its path and query, "/" when it has
// none, and its authority replaces the Host field.
std::expected<ParsedHead, Reply> parseHead(std::string_view head, std::string peer);

// The longest chunk-size line, extensions and CRLF included (leading zeros
// count): no client needs more, and without a cap a line of extensions
// would grow without end.
inline constexpr std::size_t kChunkLineLimit = 4096;
// The longest trailer section, its last empty line included; like the head,
// it is fields, and held while it is read.
inline constexpr std::size_t kTrailerLimit = 4096;

// Decodes a chunked body (RFC 9112 7.1) as its bytes arrive. Chunk
// extensions are checked and dropped; trailer fields are checked and dropped
// too, never merged into the request's headers (RFC 9110 6.5.1). Each
// connection has its own; not shared between threads.
class ChunkDecoder {
  public:
    enum class State { Reading, Done, Failed };

    // Decodes from the front of `data`, appending the chunks' data to `body`
    // (never past kBodyLimit in all). Returns how many bytes of `data` it
    // used: all of them while Reading; once Done, the rest belongs to what
    // follows the body.
    std::size_t put(std::string_view data, std::string& body);
    State state() const;
    // Once Failed: 400 (a malformed chunk or trailer, a chunk-size line over
    // kChunkLineLimit), 413 (data over kBodyLimit) or 431 (a trailer section
    // over kTrailerLimit).
    int failure() const { return failure_; }

  private:
    enum class Step { SizeLine, Data, DataEnd, Trailer, Done };
    // Takes one line (its CRLF included) of the current step.
    void line(std::string_view text, const std::string& body);

    Step step_ = Step::SizeLine;
    int failure_ = 0;
    std::uint64_t remaining_ = 0;  // of the current chunk's data
    std::size_t trailerBytes_ = 0;
    std::string partial_;  // a line begun in an earlier put
};
}  // namespace web
