#pragma once
// Whether a browser marks a request as coming from another origin: the guard
// of the routes that change state (sign-in, saving settings, restart).

#include "lib/web/http.h"

namespace web {

// True when the request must be refused as cross-origin:
// - `Sec-Fetch-Site` is present and any of its values is other than
//   "same-origin" or "none"; otherwise,
// - an `Origin` header is present ("null" included) whose host and port
//   differ from those of the one `Host` header.
// Only host (ASCII case ignored) and port compare, never the scheme: behind a
// TLS proxy the server cannot see it. An Origin without a port has its
// scheme's default (http 80, https 443); a Host without a port matches an
// Origin on its scheme's default port. Anything that cannot be parsed, or a
// Host missing or repeated beside an Origin, counts as foreign. A request with
// neither header (curl, scripts, older browsers) is never cross-origin.
bool isCrossOrigin(const Request& request);

}  // namespace web
