#pragma once
// Content codings of static answers: which types are worth compressing, the
// gzip form of a text, and whether a request's Accept-Encoding takes gzip.
// Plain functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Files smaller than this are sent as they are: the gzip frame and a second
// representation gain little on a few hundred bytes.
inline constexpr std::size_t kMinCompressedSize = 1024;
// Files larger than this are sent as they are: their compressed form would
// be held in memory, and no theme's text asset comes near it.
inline constexpr std::size_t kMaxCompressedSize = 8 * 1024 * 1024;

// Whether answers of `contentType` are text that gzip shrinks: text/*,
// JavaScript, JSON and XML (also "+json" and "+xml" types: web app
// manifests, SVG). Images, fonts, archives and video are compressed already.
bool isCompressibleType(std::string_view contentType);

// The gzip form (RFC 1952) of `data` at the best compression, with no file
// name and a zero modification time, so that the same text always gives the
// same bytes; nullopt when zlib fails.
std::optional<std::string> gzipText(std::string_view data);

// Whether a request whose Accept-Encoding is `acceptEncoding` (nullopt when
// it sent none) takes gzip (RFC 9110 12.5.3): "gzip" or "x-gzip" with a
// weight above 0, or else "*" with one, unless "identity" is named with a
// higher weight. No header, or an empty one, takes only the identity.
// Malformed elements are passed over.
bool acceptsGzip(std::optional<std::string_view> acceptEncoding);

}  // namespace web
