#pragma once
// Content types of static files: by file name extension (a built-in table,
// then the system's /etc/mime.types), else by sniffing the first bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// How many leading bytes sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type for a file name's extension (".css", any letter case), or
// empty when neither table knows it. Text types carry "; charset=utf-8".
// Safe to call from many threads.
std::string contentTypeForExtension(std::string_view extension);

// The content type of data whose first bytes are `head` (only the first
// kSniffLength bytes count), following the WHATWG MIME Sniffing rules for a
// resource of unknown type: HTML, XML, PDF and PostScript signatures, byte
// order marks, image, audio, video, font and archive signatures, and finally
// text versus binary. Never empty; "application/octet-stream" at worst.
std::string_view sniffContentType(std::string_view head);

}  // namespace web
