#pragma once
// Request cookies, request form values and Set-Cookie headers. Pure functions
// of their arguments, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "lib/web/http.h"

namespace web {

// The value of the first cookie called exactly `name` over every Cookie header
// of the request, in order; the empty text when there is none. Each header is
// split at ";"; a piece's name runs up to its first "=", its value from there
// to the end; spaces around both are dropped and one pair of double quotes
// around the value is removed. Values are not percent-decoded.
std::string cookie(const Request& request, std::string_view name);

// The form value called exactly `name`: the first non-empty one of the query
// string, then of an application/x-www-form-urlencoded body, then of a
// multipart/form-data body (file parts excluded). Within a source the first
// occurrence of the name counts, and an empty one counts as absent. The first
// two are percent-decoded with "+" as a space. The empty text when none has it.
std::string formValue(const Request& request, std::string_view name);

// Decodes percent-escapes (and "+" as a space when `plusIsSpace`); nullopt for
// a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The first value of `name` in "a=1&b=2" form; nullopt when the name does not
// occur. Pieces that do not decode are skipped.
std::optional<std::string> urlEncodedValue(std::string_view encoded, std::string_view name);

// The first non-file part called `name` of a multipart/form-data body
// delimited by `boundary`; nullopt when there is none.
std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view name);

// True when the text may be sent in a header value: no CR, LF or NUL, so that
// it cannot split the response.
bool isSafeHeaderValue(std::string_view value);

// "<name>=<value>; path=<path>; SameSite=Lax; HttpOnly", the value unchanged;
// nullopt when the result could not be sent safely (a CR, LF or NUL in it).
std::optional<std::string> sessionCookie(std::string_view name, std::string_view value,
                                         std::string_view path = "/");

// Adds the Set-Cookie header of sessionCookie() to the response; a cookie that
// cannot be sent safely is left out. Returns whether it was added.
bool addSessionCookie(Response& response, std::string_view name, std::string_view value,
                      std::string_view path = "/");

}  // namespace web
