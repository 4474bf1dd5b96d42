#include "lib/web/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

// Whether the Transfer-Encoding fields name the one coding the server
// decodes, chunked, and nothing else: no other coding, no parameter
// ("chunked;x"), no second chunked. Empty list elements are ignored.
bool onlyChunked(const bhttp::request_header<>& head) {
    int chunked = 0;
    bool other = false;
    auto [field, last] = head.equal_range(bhttp::field::transfer_encoding);
    for (; field != last; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!element.empty() && isWhitespace(element.front())) element.remove_prefix(1);
            while (!element.empty() && isWhitespace(element.back())) element.remove_suffix(1);
            if (element.empty()) continue;
            if (equalsIgnoreCase(element, "chunked")) {
                ++chunked;
            } else {
                other = true;
            }
        }
    }
    return chunked == 1 && !other;
}

// The 400 answer to a head whose framing the server will not guess at, or
// nullopt when it is sound (RFC 9112). A Transfer-Encoding must be exactly
// "chunked": with a final coding other than chunked the end of the body is
// unknown, and what follows would be read as the next request; other codings
// the server cannot undo. A request names exactly one Host (HTTP/1.0 may
// name none).
std::optional<Reply> framingFault(const bhttp::request_header<>& head) {
    if (head.count(bhttp::field::transfer_encoding) > 0 && !onlyChunked(head)) {
        return refusal(400);
    }
    const std::size_t hosts = head.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return refusal(400);
    if (hosts == 1 && !isValidHost(head[bhttp::field::host], true)) return refusal(400);
    return std::nullopt;
}

// RFC 3986 reg-name bytes besides pct-encoded ones: unreserved and sub-delims.
bool isRegNameByte(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validRegName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size() || hexDigit(name[i + 1]) < 0 || hexDigit(name[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!isRegNameByte(name[i])) {
            return false;
        }
    }
    return true;
}

bool validPort(std::string_view port) {
    if (port.empty()) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// What the server does with a request target (RFC 9112 3.2): the target
// that handlers see (origin form: path and query), and, for the absolute
// form, the authority that stands in for Host. nullopt for a target of no
// form that the method may use.
struct Target {
    std::string originForm;
    std::optional<std::string> authority;
};
std::optional<Target> readTarget(std::string_view target, std::string_view method) {
    if (target.starts_with('/')) return Target{std::string(target), std::nullopt};
    // The asterisk form (OPTIONS) and the authority form (CONNECT) name no
    // path: routing answers them as it answers any other path it lacks.
    if (target == "*" && method == "OPTIONS") return Target{std::string(target), std::nullopt};
    if (method == "CONNECT" && target.find(':') != std::string_view::npos &&
        isValidHost(target, false)) {
        return Target{std::string(target), std::nullopt};
    }
    // The absolute form: "http" or "https", "://", an authority without
    // user information, then the path and query.
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, colon);
    if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https")) {
        return std::nullopt;
    }
    std::string_view rest = target.substr(colon + 3);
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, end);
    if (!isValidHost(authority, false)) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    std::string origin = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    return Target{std::move(origin), std::string(authority)};
}

}  // namespace

bool isValidHost(std::string_view value, bool allowEmpty) {
    if (value.empty()) return allowEmpty;
    std::string_view host = value;
    std::optional<std::string_view> port;
    if (value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = value.substr(1, close - 1);
        const std::string_view after = value.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
        in6_addr address{};
        if (host.empty() || host.size() >= INET6_ADDRSTRLEN ||
            ::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
            return false;
        }
    } else {
        const std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
        }
        if (host.empty() || !validRegName(host)) return false;
    }
    return !port || validPort(*port);
}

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
    auto target = readTarget(head.target(), head.method_string());
    if (!target) return std::unexpected(refusal(400));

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
    req.target = std::move(target->originForm);
    req.version = head.version();
    req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())) + 1);
    for (const auto& field : head) {
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // An absolute-form target names the host itself, and the Host field
    // is ignored (RFC 9112 3.2.2): handlers see the target's authority.
    if (target->authority) {
        std::erase_if(req.headers,
                      [](const Header& h) { return equalsIgnoreCase(h.name, "Host"); });
        req.headers.push_back({"Host", std::move(*target->authority)});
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
