/*
 * Picks the bearer token for a Home Assistant request from the process environment and the
 * config's address and key.
 */
#include "src/supervisor.h"

#include <cstdlib>

namespace solvik {

Supervisor supervisorFrom(const char* token, const char* url) {
    Supervisor s;
    if (token) s.token = token;
    if (url && *url) s.url = url;
    return s;
}

const Supervisor& processSupervisor() {
    // Built on the first call and kept, so later changes to the environment go unseen.
    static const Supervisor supervisor =
        supervisorFrom(std::getenv(kSupervisorTokenVariable), std::getenv(kSupervisorURLVariable));
    return supervisor;
}

bool throughSupervisor(const Config& config, const Supervisor& supervisor) {
    // Exact text match: a trailing slash makes another address.
    return supervisor.active() && config.HomeAssistant.BaseURL == supervisor.url;
}

std::string bearerToken(const Config& config, const Supervisor& supervisor) {
    if (config.HomeAssistant.ApiKey.empty() && throughSupervisor(config, supervisor)) {
        return supervisor.token;
    }
    return config.HomeAssistant.ApiKey;
}

}  // namespace solvik
