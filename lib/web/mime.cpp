/*
 * Finds a content type in two independent ways. contentTypeForExtension() goes by the file
 * extension, first in the built-in table and then in the host's mime.types, and gives the empty
 * text for an unknown one. sniffContentType() goes by the leading bytes: the signature table in
 * order, then the MP4 and WebM checks, then a scan for binary bytes that decides between plain
 * text and octet-stream. The only state built at run time and kept between calls is the system
 * table, filled on first use and only read afterwards.
 */
#include "lib/web/mime.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "lib/text/text.h"

namespace web {
namespace {

// The extension is stored with its dot and in lower case, because the lookup lowers its input and
// then compares exactly. An entry written as ".HTML" would never be found.
struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// Types that must not depend on what the host's mime.types happens to say:
// the files a theme is made of.
constexpr std::array<ExtensionType, 30> kBuiltinTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".zip", "application/zip"},
}};

constexpr std::string_view kSystemTypesFile = "/etc/mime.types";

// The system's table, read once: "type ext ext ..." per line, "#" comments.
const std::unordered_map<std::string, std::string>& systemTypes() {
    // A function-local static is initialised once even if several threads arrive together, and
    // nothing changes it later, so readers need no lock. Edits to the file are not seen until the
    // process restarts.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        // If the file cannot be opened, the loop reads no line and the table stays empty, so only
        // the built-in types apply.
        std::ifstream in{std::string(kSystemTypesFile)};
        std::string line;
        while (std::getline(in, line)) {
            if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
            std::istringstream words(line);
            std::string type, ext;
            // Skips blank lines and those that held only a comment.
            if (!(words >> type)) continue;
            // A line "text/x-c c h" maps both ".c" and ".h" to "text/x-c; charset=utf-8".
            // emplace() keeps an existing entry, so the first type listed for an extension wins.
            if (type.starts_with("text/")) type += "; charset=utf-8";
            while (words >> ext) t.emplace("." + text::asciiLower(ext), type);
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string contentTypeForExtension(std::string_view extension) {
    // Asks for a dot and at least one character after it, so "", "." and "html" all give the empty
    // text. The size test must come first, as it guards the index.
    if (extension.size() < 2 || extension[0] != '.') return {};
    std::string ext = text::asciiLower(extension);
    // A match here returns before systemTypes() is called, so the host's file can add types but
    // not replace these.
    for (const auto& e : kBuiltinTypes) {
        if (e.extension == ext) return std::string(e.type);
    }
    const auto& sys = systemTypes();
    if (auto it = sys.find(ext); it != sys.end()) return it->second;
    return {};
}

namespace {

// One signature: bytes that must equal `pattern` where `mask` is 0xFF; a
// mask of 0xDF ignores ASCII letter case. An empty mask means all 0xFF.
struct Signature {
    // Letters under a 0xDF mask must be capitals here, because the mask is applied to the data and
    // not to the pattern. Positions masked with 0x00 must hold a zero byte. Patterns containing
    // NUL bytes need the sv suffix, since a plain literal would end at the first one.
    std::string_view pattern;
    // Either empty or as long as the pattern, since it is indexed by the same positions.
    std::string_view mask;
    std::string_view type;
    bool skipWhitespace = false;  // leading whitespace may precede the pattern
    bool tagTerminated = false;   // a space or ">" must follow the pattern
};

bool isWhitespace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool matches(std::string_view data, const Signature& sig) {
    std::size_t at = 0;
    if (sig.skipWhitespace) {
        while (at < data.size() && isWhitespace(static_cast<unsigned char>(data[at]))) ++at;
    }
    // `at` never passes the end of the data, so the subtraction cannot wrap, and the loop below
    // stays in range.
    if (data.size() - at < sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        auto mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
        auto have = static_cast<unsigned char>(data[at + i]);
        // For "<html>" against "<HTML", the byte 0x68 ("h") masked with 0xDF gives 0x48 ("H") and
        // matches. With a 0x00 mask, as for the four bytes after "RIFF", both sides are zero and
        // any data passes.
        if ((have & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
    }
    if (sig.tagTerminated) {
        std::size_t end = at + sig.pattern.size();
        // Data that ends right after the tag is no match, as the terminator is not there to see.
        // The terminator also keeps short tags apart from longer ones: "<body>" fails the "<B"
        // entry at its "o" and is found by "<BODY".
        if (end >= data.size()) return false;
        if (data[end] != ' ' && data[end] != '>') return false;
    }
    return true;
}

using namespace std::string_view_literals;

// An HTML tag opener, its letters matched without regard to case.
constexpr Signature htmlTag(std::string_view pattern, std::string_view mask) {
    return {pattern, mask, "text/html; charset=utf-8", true, true};
}

// The WHATWG tables, in their order: scriptable types, then images, audio
// and video, fonts and archives.
const std::array kSignatures = {
    htmlTag("<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<HTML", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<HEAD", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<H1", "\xFF\xDF\xFF"),
    htmlTag("<DIV", "\xFF\xDF\xDF\xDF"),
    htmlTag("<FONT", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<A", "\xFF\xDF"),
    htmlTag("<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    htmlTag("<B", "\xFF\xDF"),
    htmlTag("<BODY", "\xFF\xDF\xDF\xDF\xDF"),
    htmlTag("<BR", "\xFF\xDF\xDF"),
    htmlTag("<P", "\xFF\xDF"),
    htmlTag("<!--", ""),
    Signature{"<?xml", "", "text/xml; charset=utf-8", true, false},
    Signature{"%PDF-", "", "application/pdf"},
    Signature{"%!PS-Adobe-", "", "application/postscript"},
    Signature{"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    Signature{"BM", "", "image/bmp"},
    Signature{"GIF87a", "", "image/gif"},
    Signature{"GIF89a", "", "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
    Signature{"\xFF\xD8\xFF", "", "image/jpeg"},
    // Audio and video.
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{"ID3", "", "audio/mpeg"},
    Signature{"OggS\x00"sv, "", "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"},
    // Fonts.
    Signature{"wOFF", "", "font/woff"},
    Signature{"wOF2", "", "font/woff2"},
    Signature{"\x00\x01\x00\x00"sv, "", "font/ttf"},
    Signature{"OTTO", "", "font/otf"},
    Signature{"ttcf", "", "font/collection"},
    // Archives.
    Signature{"\x1F\x8B\x08", "", "application/x-gzip"},
    Signature{"PK\x03\x04", "", "application/zip"},
    Signature{"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    Signature{"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    Signature{"\x00"
              "asm"sv,
              "", "application/wasm"},
};

// The caller must ensure that four bytes exist from `at`. Going through unsigned char stops a byte
// of 0x80 or more from being sign-extended over the higher bits. The bytes 00 00 00 18 give 24.
std::uint32_t bigEndian32(std::string_view d, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// An ISO base media file ("ftyp" box) of an MP4 brand.
bool isMp4(std::string_view d) {
    // Twelve bytes cover the box size, "ftyp" and the major brand, which are read below without
    // further checks.
    if (d.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(d, 0);
    // The box must fit entirely in the bytes given, which keeps the brand loop in range.
    // sniffContentType() passes a shortened head, so a longer box is not recognised.
    if (boxSize > d.size() || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
    // Three letters are compared, so "mp41" and "mp42" both count.
    if (d.substr(8, 3) == "mp4") return true;
    // Starts after the minor version in bytes 12 to 15 and steps through the four-byte compatible
    // brands. A box of 24 bytes has them at 16 and 20.
    for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
        if (d.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// An EBML document whose DocType is "webm".
bool isWebm(std::string_view d) {
    if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    // Looks for the DocType element's two-byte ID near the start only, and the first hit decides
    // the answer.
    for (std::size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
        if (d.substr(at, 2) != "\x42\x82") continue;
        // The DocType element: its size as an EBML variable-length number,
        // then the text.
        std::size_t p = at + 2;
        if (p >= d.size()) return false;
        // The position of the highest set bit gives the length of the size field: 0x84 means one
        // byte, 0x42 means two. A zero byte has no such bit and is refused. The size itself is
        // skipped and not used.
        auto first = static_cast<unsigned char>(d[p]);
        std::size_t length = 1;
        while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
        if (length > 8) return false;
        p += length;
        return d.substr(p).starts_with("webm");
    }
    return false;
}

// Bytes that never occur in text (the WHATWG "binary data bytes").
bool isBinaryByte(unsigned char c) {
    // Tab, LF, FF, CR and ESC (0x1B) are left out of these ranges. Bytes from 0x80 up are not
    // binary either, so UTF-8 text passes.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The returned view refers to a string literal and not to `head`, so it stays valid after the
// caller's buffer is gone.
std::string_view sniffContentType(std::string_view head) {
    // A binary byte beyond this length has no influence on the result.
    if (head.size() > kSniffLength) head = head.substr(0, kSniffLength);
    for (const auto& sig : kSignatures) {
        if (matches(head, sig)) return sig.type;
    }
    if (isMp4(head)) return "video/mp4";
    if (isWebm(head)) return "video/webm";
    for (char c : head) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    // Empty input ends here too: each signature needs at least one byte, both container checks
    // need more, and the loop has nothing to reject.
    return "text/plain; charset=utf-8";
}

}  // namespace web
