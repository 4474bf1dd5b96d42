/*
 * Reads single named values out of a request, from cookies, the query or a form body, and builds
 * the session cookie for an answer. `formValue` asks the query first, then the body as its
 * Content-Type directs: `urlEncodedValue` for url-encoded pairs, `multipartValue` for multipart.
 * The latter takes the parts from `multipartParts` and reads their headers with `partHeader` and
 * `headerParam`. Inside, parts and headers are views into the request, which must outlive them;
 * the values handed back are copies. Malformed pairs are passed over rather than failing the whole
 * request.
 */
#include "lib/web/form.h"

#include <vector>

#include "lib/text/text.h"

namespace web {
namespace {

// Gives an empty view when `s` is empty or holds nothing but `chars`.
std::string_view trim(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// Cookie names and values lose spaces only; header values lose tabs as well.
constexpr std::string_view kSpaces = " ";
constexpr std::string_view kLinearSpace = " \t";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A header parameter list "type; a=b; c="d\"e"": the value of `param`
// (matched without regard to case), or nullopt. Quoted values lose their
// quotes and backslash escapes.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
    // Skips the type itself. Each round starts with `pos` on a semicolon, or at npos when the list
    // is used up.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;  // past ';'
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        std::size_t eq = pos;
        while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
        std::string_view key = trim(value.substr(pos, eq - pos), kLinearSpace);
        if (eq >= value.size() || value[eq] == ';') {
            // A parameter without "=" has no value to give, so it is passed over, whatever its
            // name.
            pos = eq < value.size() ? eq : std::string_view::npos;
            continue;
        }
        std::size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        std::string out;
        std::size_t end = v;
        if (v < value.size() && value[v] == '"') {
            end = v + 1;
            while (end < value.size() && value[end] != '"') {
                // Steps over the backslash so that the next character is taken literally, even a
                // quote. A backslash that ends the input has nothing to escape and is kept.
                if (value[end] == '\\' && end + 1 < value.size()) ++end;
                out += value[end++];
            }
            if (end < value.size()) ++end;  // closing quote
            // Whatever stands between the closing quote and the next semicolon is ignored.
            end = value.find(';', end);
        } else {
            end = value.find(';', v);
            out = trim(value.substr(v, end == std::string_view::npos ? value.npos : end - v),
                       kLinearSpace);
        }
        // Compared only after the value is read, so that a semicolon inside another parameter's
        // quotes does not split it: in `x; filename="a;name=b"; name=c`, the name is "c".
        if (equalsIgnoreCase(key, param)) return out;
        pos = end;
    }
    return std::nullopt;
}

// The media type of a Content-Type value, without parameters or spaces.
std::string_view mediaType(std::string_view contentType) {
    return trim(contentType.substr(0, contentType.find(';')), kLinearSpace);
}

// The end of the line that starts at `pos` (CRLF or a bare LF), and where the
// next line starts; nullopt when there is no line break.
std::optional<std::pair<std::size_t, std::size_t>> lineEnd(std::string_view s, std::size_t pos) {
    auto lf = s.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    // The test `lf > pos` keeps the look back within this line. For "ab\r\n" from 0 the result is
    // {2, 4}; for a bare "\n" at `pos` it is {pos, pos + 1}.
    std::size_t end = (lf > pos && s[lf - 1] == '\r') ? lf - 1 : lf;
    return std::pair{end, lf + 1};
}

// Both are views into the body given to `multipartParts`, valid only as long as it is.
struct Part {
    std::string_view headers;
    std::string_view content;
};

// Splits a multipart body into its parts. A delimiter line is "--" boundary
// at the start of a line; the one followed by "--" closes the body.
std::vector<Part> multipartParts(std::string_view body, std::string_view boundary) {
    std::vector<Part> parts;
    if (boundary.empty()) return parts;
    const std::string delimiter = "--" + std::string(boundary);
    // The first delimiter: at the very start, or at the start of a line.
    std::size_t pos = 0;
    // Text before the first delimiter is skipped. The search includes the line break, so the same
    // characters in mid-line do not count.
    if (body.substr(0, delimiter.size()) != delimiter) {
        pos = body.find("\n" + delimiter);
        if (pos == std::string_view::npos) return parts;
        ++pos;
    }
    while (true) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") break;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        auto line = lineEnd(body, pos);
        // Anything but padding after the boundary ends the split; the parts found so far are kept.
        if (!line || line->first != pos) break;
        std::size_t headStart = line->second;
        // Headers run up to the first empty line.
        std::size_t cursor = headStart;
        std::optional<std::size_t> contentStart;
        std::size_t headEnd = headStart;
        while (auto l = lineEnd(body, cursor)) {
            // A part may have no headers at all: the first line is then the empty one and
            // `headers` stays empty.
            if (l->first == cursor) {
                headEnd = cursor;
                contentStart = l->second;
                break;
            }
            cursor = l->second;
        }
        if (!contentStart) break;
        // The content runs up to the line break before the next delimiter.
        // (Searching from the blank line's own "\n" also accepts a delimiter
        // that directly follows it: an empty content without its line break.)
        std::size_t next = body.find("\n" + delimiter, *contentStart - 1);
        // A part with no delimiter after it is dropped, so a body cut off midway yields no partial
        // value.
        if (next == std::string_view::npos) break;
        // The line break before a delimiter belongs to the delimiter, not to the content, so its
        // "\r" goes too.
        std::size_t contentEnd = (next > *contentStart && body[next - 1] == '\r') ? next - 1 : next;
        // When the delimiter directly follows the blank line, `next` is one before the content:
        // with the content at 41, `next` is 40. Without this the length below would wrap around.
        if (contentEnd < *contentStart) contentEnd = *contentStart;
        parts.push_back({body.substr(headStart, headEnd - headStart),
                         body.substr(*contentStart, contentEnd - *contentStart)});
        // Puts `pos` on the "--" after the line break, where the top of the loop expects it.
        pos = next + 1;
    }
    return parts;
}

// The value of header `name` among a part's header lines.
std::optional<std::string_view> partHeader(std::string_view headers, std::string_view name) {
    std::size_t pos = 0;
    while (pos < headers.size()) {
        auto l = lineEnd(headers, pos);
        // The last line may lack a line break and then runs to the end.
        std::size_t end = l ? l->first : headers.size();
        std::string_view line = headers.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            equalsIgnoreCase(trim(line.substr(0, colon), kLinearSpace), name)) {
            return trim(line.substr(colon + 1), kLinearSpace);
        }
        if (!l) break;
        pos = l->second;
    }
    return std::nullopt;
}

}  // namespace

// The first cookie of that name wins, across all Cookie headers, and names are compared with case.
// An absent cookie and an empty one both give "". The value is not percent-decoded.
std::string cookie(const Request& request, std::string_view name) {
    for (std::string_view header : request.headerValues("Cookie")) {
        while (true) {
            auto semi = header.find(';');
            std::string_view piece = header.substr(0, semi);
            auto eq = piece.find('=');
            std::string_view pieceName = trim(piece.substr(0, eq), kSpaces);
            if (pieceName == name) {
                std::string_view value =
                    eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
                value = trim(value, kSpaces);
                // The size check keeps a lone quote from counting as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                return std::string(value);
            }
            // Must come before the cut below: npos + 1 wraps to 0, which would keep the same text
            // for ever.
            if (semi == std::string_view::npos) break;
            header = header.substr(semi + 1);
        }
    }
    return {};
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" fails the
            // whole text.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexDigit(text[i + 1]);
            int lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Skips the digits, so a decoded character is not looked at again: "%2B" stays a plus
            // and does not become a space.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Keys are decoded before they are compared. The first pair that decodes wins, even with an empty
// value; for "a", "a=%zz&a=1" gives "1".
std::optional<std::string> urlEncodedValue(std::string_view encoded, std::string_view name) {
    while (!encoded.empty()) {
        auto amp = encoded.find('&');
        std::string_view piece = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto key = percentDecode(piece.substr(0, eq), true);
        if (!key || *key != name) continue;
        auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
        if (!value) continue;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view name) {
    for (const Part& part : multipartParts(body, boundary)) {
        auto disposition = partHeader(part.headers, "Content-Disposition");
        if (!disposition) continue;
        if (!equalsIgnoreCase(mediaType(*disposition), "form-data")) continue;
        // The parameter's presence decides, so a file field left empty by the user is skipped as
        // well.
        if (headerParam(*disposition, "filename")) continue;  // a file, not a value
        auto partName = headerParam(*disposition, "name");
        if (partName && *partName == name) return std::string(part.content);
    }
    return std::nullopt;
}

std::string formValue(const Request& request, std::string_view name) {
    // An empty value counts as missing, so "?q=" in the query still lets the body supply `q`.
    if (auto v = urlEncodedValue(request.query(), name); v && !v->empty()) return *v;
    auto contentType = request.header("Content-Type");
    if (!contentType) return {};
    std::string_view type = trim(*contentType, kLinearSpace);
    // A prefix match, so that parameters such as a charset may follow the type.
    if (text::startsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
        if (auto v = urlEncodedValue(request.body, name); v && !v->empty()) return *v;
    } else if (equalsIgnoreCase(mediaType(type), "multipart/form-data")) {
        if (auto boundary = headerParam(type, "boundary")) {
            if (auto v = multipartValue(request.body, *boundary, name); v && !v->empty()) return *v;
        }
    }
    return {};
}

bool isSafeHeaderValue(std::string_view value) {
    // The length is given because a view made from the literal alone would end at the NUL and
    // leave it out of the set.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> sessionCookie(std::string_view name, std::string_view value,
                                         std::string_view path) {
    std::string out;
    // The fixed text takes 32 characters, so 40 spares a second allocation.
    out.reserve(name.size() + value.size() + path.size() + 40);
    out += name;
    out += '=';
    out += value;
    out += "; path=";
    out += path;
    out += "; SameSite=Lax; HttpOnly";
    // Checks the finished text, so a line break in the name, value or path is caught alike.
    if (!isSafeHeaderValue(out)) return std::nullopt;
    return out;
}

// On false the response is left as it was, without the cookie, so the caller must check the
// result.
bool addSessionCookie(Response& response, std::string_view name, std::string_view value,
                      std::string_view path) {
    auto header = sessionCookie(name, value, path);
    if (!header) return false;
    response.addHeader("Set-Cookie", std::move(*header));
    return true;
}

}  // namespace web
