#pragma once
// The settings: Config and its sections, the defaults, loadConfig and the
// written form of config.json. A Config is a plain value: copy it freely; a
// const Config may be read from any number of threads.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/files/files.h"

namespace solvik {

struct Link {
    std::string Label;
    std::string Destination;
    bool NewTab = false;
    bool Primary = false;
    bool operator==(const Link&) const = default;
};

struct HomeAssistant {
    std::string BaseURL;
    std::string ApiKey;
    bool operator==(const HomeAssistant&) const = default;
};

struct Sensors {
    std::string PolledSmartEnergySummation;
    std::string FossilPercentage;
    bool operator==(const Sensors&) const = default;
};

struct Administrator {
    std::string Username;
    std::string PasswordHash;
    bool operator==(const Administrator&) const = default;
};

// A link list is absent (nullopt) or present, possibly empty: the two are
// written differently (null and []) and both survive a save unchanged.
using LinkList = std::optional<std::vector<Link>>;

struct Dashboard {
    std::string Name;
    std::string Theme;
    LinkList FooterLinks;
    LinkList HeaderLinks;
    bool operator==(const Dashboard&) const = default;
};

struct Config {
    solvik::HomeAssistant HomeAssistant;
    solvik::Sensors Sensors;
    solvik::Administrator Administrator;
    solvik::Dashboard Dashboard;
    bool operator==(const Config&) const = default;
};

// Where the default "Docs" header link leads: every shipped theme carries it.
inline constexpr const char* kDocsPath = "/assets/docs.html";

// The settings used when config.json is missing or empty.
Config defaultConfig();

struct LoadedConfig {
    Config config;
    bool isFirstRun = false;
};

// Reads config.json in the working directory. A missing file (or a dangling
// symbolic link) or an empty one gives the defaults and isFirstRun; any other
// read failure gives the error ("open config.json: permission denied", "read
// config.json: is a directory"); content that breaks the reading rules gives
// the JSON reader's error. Never writes, never prints.
std::expected<LoadedConfig, std::string> loadConfig();
// The same for the file at `path` (named as given in error texts).
std::expected<LoadedConfig, std::string> loadConfigFile(const std::string& path);

// Decodes config.json's text into a fresh, all-empty Config.
std::expected<Config, std::string> parseConfig(std::string_view text);

// The written form: one line of compact JSON, every member in table order, an
// absent link list as null, an empty one as [], no newline at the end.
std::string configToJson(const Config& config);

// --- Administration ------------------------------------------------------------

// SHA-256 of the bytes of `toHash`, as 64 lowercase hexadecimal digits. No
// salt. Never fails. The stored form of passwords set before Argon2id, which
// still sign in, and what a household may still write into config.json by
// hand (`printf %s pw | sha256sum`).
std::string hash(std::string_view toHash);

// Argon2id as libsodium's crypto_pwhash_str runs it, sized for a Raspberry
// Pi: one sign-in takes about this much memory and this many passes over it.
inline constexpr std::size_t kPasswordMemory = std::size_t{19} << 20;
inline constexpr unsigned long long kPasswordPasses = 2;
// How many hashings may run at once, whatever the number of sign-ins and
// saves: each holds kPasswordMemory while it runs.
inline constexpr int kConcurrentHashings = 2;

// The stored form of a new password: an Argon2id string with a random salt
// and its parameters ("$argon2id$v=19$m=19456,t=2,p=1$..."). Waits for a
// hashing slot. Error: "Argon2id: out of memory" when libsodium fails.
std::expected<std::string, std::string> hashPassword(std::string_view password);

// Whether `password` is the one stored as `stored`: an Argon2 string
// ("$argon2...") is checked by libsodium (waiting for a hashing slot); any
// other text compares with the SHA-256 `hash` of the password, byte for byte
// in constant time. An empty `stored` (no password set) matches nothing.
bool verifyPassword(std::string_view stored, std::string_view password);

// Runs `work` while it holds one of the kConcurrentHashings slots, waiting
// until one is free. Safe from any thread.
void withHashingSlot(const std::function<void()>& work);

// The value of the "admin_password_hash" cookie for `username`: HMAC-SHA-256
// of the user name keyed by the stored password string (`PasswordHash` as
// config.json holds it), as 64 lowercase hexadecimal digits. It reveals
// nothing about the password, and a new password ends every old cookie.
std::string passwordCookie(std::string_view storedHash, std::string_view username);

// Byte-for-byte equality whose running time depends on the lengths only, not
// on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The admin cookies: the user name as sent at sign-in, and passwordCookie().
inline constexpr const char* kUsernameCookie = "admin_username";
inline constexpr const char* kPasswordHashCookie = "admin_password_hash";

// Normalises a Home Assistant base address: "http://" in front unless it
// begins with "http://" or "https://", one trailing "/" removed. Fails with
// "HomeAssistant base URL is badly formatted" when anything besides the scheme
// and text without "/" remains.
std::expected<std::string, std::string> formatURL(std::string_view url);

// Replaces the file at `path` with `bytes` through files::replaceFile:
// written to a temporary file in the same folder, synced, then renamed over
// it, so that readers see the old or the new text whole (rewritten in place
// where the system refuses the rename). It holds the access token: a new file
// is created 0600, and an existing one loses its group and other bits (0644
// becomes 0600) and keeps its owner. Writers are
// serialised within the process. The error text names the file as `path` and
// the system's reason, e.g. "open config.json: permission denied".
// `ops` is the seam of files::replaceFile for tests; callers leave it out.
std::expected<void, std::string> writeConfigFile(const std::string& path, std::string_view bytes,
                                                 const files::Ops& ops = files::systemOps());

}  // namespace solvik
