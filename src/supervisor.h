#pragma once
// Solvik as a Home Assistant add-on. The Supervisor hands an add-on with
// Home Assistant's API a token in SUPERVISOR_TOKEN and proxies that API at
// http://supervisor/core/api/...: inside the add-on nobody types an address
// or a token. The environment variable itself is the sign that Solvik runs
// as the add-on. A Supervisor value is plain data; a const one may be read
// from any thread.

#include <string>
#include <string_view>

#include "src/config.h"

namespace solvik {

// The token the Supervisor gives the add-on. A secret: it never goes into a
// log line, a page or config.json.
inline constexpr const char* kSupervisorTokenVariable = "SUPERVISOR_TOKEN";
// Where the Supervisor's proxy of Home Assistant's API is, when it is not
// the usual address (a stand-in Supervisor in tests).
inline constexpr const char* kSupervisorURLVariable = "SOLVIK_SUPERVISOR_URL";
inline constexpr const char* kDefaultSupervisorURL = "http://supervisor/core";

struct Supervisor {
    // Empty: Solvik does not run as the add-on.
    std::string token;
    // Home Assistant's address through the Supervisor, stored in config.json
    // as it is (it has a path, which the address check refuses elsewhere).
    std::string url = kDefaultSupervisorURL;

    bool active() const { return !token.empty(); }
};

// The Supervisor of these two environment values (null or empty: unset; an
// unset url is kDefaultSupervisorURL).
Supervisor supervisorFrom(const char* token, const char* url);

// The process's own, from SUPERVISOR_TOKEN and SOLVIK_SUPERVISOR_URL, read on
// the first call (start-up makes it, before any other thread runs).
const Supervisor& processSupervisor();

// The token that a request to Home Assistant made with `config` carries as
// "Authorization: Bearer <token>": its ApiKey; when that is empty and
// Solvik runs as the add-on, the Supervisor's token, but only for the
// Supervisor's own address (BaseURL equal to supervisor.url), so that it
// never goes to another server.
std::string bearerToken(const Config& config, const Supervisor& supervisor);

// Whether `config` reaches Home Assistant through the Supervisor: Solvik runs
// as the add-on and BaseURL is the Supervisor's address.
bool throughSupervisor(const Config& config, const Supervisor& supervisor);

}  // namespace solvik
