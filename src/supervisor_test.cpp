// Which token a request to Home Assistant carries, inside the add-on and
// outside it.

#include "src/supervisor.h"

#include <gtest/gtest.h>

namespace solvik {
namespace {

// Null and empty are tried for both values, since a variable may be missing or set to nothing. The
// token alone decides active(): the second line gives a url and still expects false.
TEST(Supervisor, ReadsItsTwoEnvironmentValues) {
    EXPECT_FALSE(supervisorFrom(nullptr, nullptr).active());
    EXPECT_FALSE(supervisorFrom("", "http://x").active());
    EXPECT_EQ(supervisorFrom("t", nullptr).url, "http://supervisor/core");
    EXPECT_EQ(supervisorFrom("t", "").url, "http://supervisor/core");
    const Supervisor s = supervisorFrom("t", "http://127.0.0.1:9/core");
    EXPECT_TRUE(s.active());
    EXPECT_EQ(s.token, "t");
    EXPECT_EQ(s.url, "http://127.0.0.1:9/core");
}

// Each row is checked against both functions because their answers can differ: with its own key at
// the Supervisor's address, a config goes through the Supervisor yet carries "own".
TEST(Supervisor, ItsTokenGoesOnlyToItsOwnAddressAndOnlyWithoutAnApiKey) {
    const Supervisor addon = supervisorFrom("sup-token", nullptr);
    const Supervisor outside = supervisorFrom(nullptr, nullptr);
    struct Case {
        const char* name;
        // A reference, so `addon` and `outside` must outlive the table.
        const Supervisor& supervisor;
        std::string baseURL, apiKey;
        std::string token;
        bool through;
    };
    // The row with the slash pins the comparison as exact text: one extra "/" makes BaseURL differ
    // from supervisor.url, so bearerToken falls back to the empty ApiKey.
    const Case cases[] = {
        {"the add-on, its address, no key", addon, "http://supervisor/core", "", "sup-token", true},
        {"the add-on, its address, a key", addon, "http://supervisor/core", "own", "own", true},
        {"the add-on, another address, no key", addon, "http://ha.local:8123", "", "", false},
        {"the add-on, the address with a slash", addon, "http://supervisor/core/", "", "", false},
        {"the add-on, another address, a key", addon, "http://ha.local:8123", "own", "own", false},
        {"outside, that address, no key", outside, "http://supervisor/core", "", "", false},
        {"outside, a key", outside, "http://ha.local:8123", "own", "own", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.HomeAssistant.BaseURL = c.baseURL;
        config.HomeAssistant.ApiKey = c.apiKey;
        EXPECT_EQ(bearerToken(config, c.supervisor), c.token);
        EXPECT_EQ(throughSupervisor(config, c.supervisor), c.through);
    }
}

}  // namespace
}  // namespace solvik
