#include "lib/web/wire.h"

#include <algorithm>
#include <boost/beast/core.hpp>

#include "lib/text/text.h"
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

// Whether a Transfer-Encoding value is the one coding the server decodes.
bool onlyChunked(std::string_view value) {
    bhttp::token_list codings(value);
    auto it = codings.begin();
    return it != codings.end() && beast::iequals(*it, "chunked") && ++it == codings.end();
}

// The 400 answer to a head whose framing the server will not guess at, or
// nullopt when it is sound (RFC 9112). A Transfer-Encoding must be exactly
// "chunked": with a final coding other than chunked the end of the body is
// unknown, and what follows would be read as the next request; other codings
// the server cannot undo. A request names exactly one Host (HTTP/1.0 may
// name none).
std::optional<Reply> framingFault(const bhttp::request_header<>& head) {
    // A second Transfer-Encoding after "chunked" the parser refuses itself.
    auto te = head.find(bhttp::field::transfer_encoding);
    if (te != head.end() && !onlyChunked(te->value())) return refusal(400);
    const std::size_t hosts = head.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return refusal(400);
    return std::nullopt;
}

bool isTchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isWhitespace(char c) {
    return c == ' ' || c == '\t';
}

// A field value's bytes: visible, blanks and obs-text; no control byte.
bool isFieldValueByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7F);
}

// Reads 1*tchar at `i`; false when there is none.
bool skipToken(std::string_view s, std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && isTchar(s[i])) ++i;
    return i > start;
}

// Reads a quoted-string at `i` (RFC 9110 5.6.4); false when it is malformed.
bool skipQuoted(std::string_view s, std::size_t& i) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size() || !isFieldValueByte(s[i])) return false;
        } else if (!isFieldValueByte(c)) {
            return false;
        }
    }
    return false;
}

void skipWhitespace(std::string_view s, std::size_t& i) {
    while (i < s.size() && isWhitespace(s[i])) ++i;
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
bool validExtensions(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        skipWhitespace(s, i);
        if (i >= s.size() || s[i] != ';') return false;
        ++i;
        skipWhitespace(s, i);
        if (!skipToken(s, i)) return false;
        std::size_t j = i;
        skipWhitespace(s, j);
        if (j < s.size() && s[j] == '=') {
            i = j + 1;
            skipWhitespace(s, i);
            if (!(i < s.size() && s[i] == '"' ? skipQuoted(s, i) : skipToken(s, i))) return false;
        }
    }
    return true;
}

// field-line = field-name ":" OWS field-value OWS, with no fold (a line
// that begins with a blank).
bool validFieldLine(std::string_view s) {
    std::size_t i = 0;
    if (!skipToken(s, i) || i >= s.size() || s[i] != ':') return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.end(), isFieldValueByte);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
    const std::size_t crlf = within.find("\n\r\n");
    const std::size_t lf = within.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        return {HeadScan::Complete, 0, crlf + 3};
    }
    if (lf != std::string_view::npos) return {HeadScan::Complete, 0, lf + 2};
    if (data.size() >= kHeaderLimit) return {HeadScan::TooLarge};
    return {HeadScan::NeedMore};
}

Reply refusal(int status) {
    return textReply(status, std::string(reasonPhrase(status)));
}

std::expected<ParsedHead, Reply> parseHead(std::string_view bytes, std::string peer) {
    bhttp::request_parser<bhttp::empty_body> parser;
    // The head's size is checked by scanHead; the parser's own count leaves
    // out parts of the head, so it only backs that check up.
    parser.header_limit(2 * kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(false);
    beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // The whole head was there: a parser that wants more met a bare line feed.
    if (ec == bhttp::error::header_limit) return std::unexpected(refusal(431));
    if (ec == bhttp::error::body_limit) return std::unexpected(refusal(413));
    if (ec || !parser.is_header_done()) return std::unexpected(refusal(400));

    const auto& head = parser.get();
    if (auto fault = framingFault(head)) return std::unexpected(std::move(*fault));

    ParsedHead out;
    if (head.find(bhttp::field::transfer_encoding) != head.end()) {
        out.body.kind = BodyFraming::Chunked;
    } else if (auto length = parser.content_length(); length && *length > 0) {
        out.body = {BodyFraming::Length, *length};
    }
    out.keepAlive = parser.keep_alive();
    out.http10 = head.version() < 11;
    out.expectContinue =
        !out.http10 && equalsIgnoreCase(head[bhttp::field::expect], "100-continue");

    Request& req = out.request;
    req.peer = std::move(peer);
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return out;
}

ChunkDecoder::State ChunkDecoder::state() const {
    if (failure_ != 0) return State::Failed;
    return step_ == Step::Done ? State::Done : State::Reading;
}

std::size_t ChunkDecoder::put(std::string_view data, std::string& body) {
    std::size_t used = 0;
    while (used < data.size() && failure_ == 0 && step_ != Step::Done) {
        const std::string_view rest = data.substr(used);
        if (step_ == Step::Data) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
            body.append(rest.data(), n);
            remaining_ -= n;
            used += n;
            if (remaining_ == 0) step_ = Step::DataEnd;
            continue;
        }
        // The other steps read lines: a trailer line within what is left of
        // the trailer section's limit, any other within the line limit.
        const std::size_t limit =
            step_ == Step::Trailer ? kTrailerLimit - trailerBytes_ : kChunkLineLimit;
        const std::size_t end = rest.find('\n');
        const std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
        if (partial_.size() + take > limit) {
            failure_ = step_ == Step::Trailer ? 431 : 400;
            break;
        }
        used += take;
        if (end == std::string_view::npos) {
            partial_.append(rest);
        } else if (partial_.empty()) {
            line(rest.substr(0, take), body);
        } else {
            partial_.append(rest.substr(0, take));
            line(partial_, body);
            partial_.clear();
        }
    }
    return used;
}

void ChunkDecoder::line(std::string_view text, const std::string& body) {
    // Every line ends in CRLF; a bare CR or LF anywhere is malformed.
    if (text.size() < 2 || text[text.size() - 2] != '\r') {
        failure_ = 400;
        return;
    }
    const std::string_view content = text.substr(0, text.size() - 2);
    if (content.find('\r') != std::string_view::npos) {
        failure_ = 400;
        return;
    }
    switch (step_) {
        case Step::SizeLine: {
            // 1*HEXDIG: a value past the body limit is refused however it
            // goes on, so it stops growing there.
            std::size_t i = 0;
            std::uint64_t size = 0;
            for (int d; i < content.size() && (d = hexDigit(content[i])) >= 0; ++i) {
                if (size <= kBodyLimit) size = size * 16 + static_cast<std::uint64_t>(d);
            }
            if (i == 0 || !validExtensions(content, i)) {
                failure_ = 400;
            } else if (size > kBodyLimit - body.size()) {
                failure_ = 413;
            } else {
                remaining_ = size;
                step_ = size == 0 ? Step::Trailer : Step::Data;
            }
            break;
        }
        case Step::DataEnd:
            if (!content.empty()) {
                failure_ = 400;
            } else {
                step_ = Step::SizeLine;
            }
            break;
        case Step::Trailer:
            trailerBytes_ += text.size();
            if (content.empty()) {
                step_ = Step::Done;
            } else if (!validFieldLine(content)) {
                failure_ = 400;
            }
            break;
        case Step::Data:
        case Step::Done:
            break;
    }
}

}  // namespace web
