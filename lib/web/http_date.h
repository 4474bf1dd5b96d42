#pragma once
// HTTP dates (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"), as the Date
// and Last-Modified headers carry them.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The IMF-fixdate text of `t` (seconds since the epoch, UTC).
std::string formatHttpDate(std::time_t t);

// Reads an HTTP date in any of its three forms: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). nullopt for any other text.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The Date header's value for now; cached per second and per thread.
std::string_view currentHttpDate();

}  // namespace web
