#pragma once
// The settings: Config and its sections, the defaults, loadConfig and the
// written form of config.json. A Config is a plain value: copy it freely; a
// const Config may be read from any number of threads.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The password hash: SHA-256 of the bytes of `toHash`, as 64 lowercase
// hexadecimal digits. No salt. Never fails.
std::string hash(std::string_view toHash);

// Byte-for-byte equality whose running time depends on the lengths only, not
// on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The admin cookies: the user name and the password hash as sent at sign-in.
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
// where the system refuses the rename). A new file is created 0600 (it holds
// the access token); an existing one keeps its mode and owner. Writers are
// serialised within the process. The error text names the file as `path` and
// the system's reason, e.g. "open config.json: permission denied".
std::expected<void, std::string> writeConfigFile(const std::string& path, std::string_view bytes);

}  // namespace solvik
