#pragma once
// The administration pages: the authorization check, sign-in, the admin panel,
// the settings save and the restart. Each handler comes in two forms: one that
// uses the process's own environment (./templates, config.json, the real Home
// Assistant, a real restart), and one that takes an AdminEnvironment so that
// tests can put each outside effect somewhere else. Every function is safe to
// call from many threads at once.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/views/engine.h"
#include "lib/web/http.h"
#include "lib/web/origin.h"
#include "src/config.h"
#include "src/pages.h"
#include "src/sign_in_backoff.h"
#include "src/states.h"
#include "src/supervisor.h"

namespace solvik {

// The admin panel's message box.
struct Warning {
    std::string Header;
    std::string Body;
    // Trusted markup, empty when made; renderAdminPanel fills it from Body.
    std::string BodyHTML;
    bool IsSuccess = false;
};

inline constexpr const char* kSaveFailedHeader = "An error occurred!";
inline constexpr const char* kRestartNeededHeader = "Restart needed";
inline constexpr const char* kRestartNeededBody =
    "In order to apply changes, please <b>restart Solvik</b>.<br>If you're running via Docker, "
    "click <a href='./restart'>here</a> to restart automatically.";
// Added to the success text, after a line break, when the saved settings
// leave the panel without a password (none kept, or an empty one set).
inline constexpr const char* kSavedWithoutPasswordText =
    "Saved without a password: anyone on your network can change these settings.";

// Asks Home Assistant for one entity's recent history with the given settings
// and returns how many lists the answer held; the error text is the query's.
using HistoryProbe = std::function<std::expected<std::size_t, std::string>(
    const Config& settings, std::string_view entityId)>;

// Reads one entity's current state (its unit) with the given settings; the
// error text is the query's.
using StateProbe = std::function<std::expected<EntityState, std::string>(
    const Config& settings, std::string_view entityId)>;

// Lists every entity's state with the given settings (fetchStates).
using StatesLister = std::function<std::expected<std::size_t, std::string>(
    const Config& settings, const StatesDecoder::EntityHandler& onEntity)>;

// The answers of a search for sensors (POST /admin/sensors) that finds none
// to give: not signed in, or another search still waiting for Home Assistant.
inline constexpr const char* kSensorsSignInText = "Sign in to find sensors";
inline constexpr const char* kSensorsBusyText =
    "Another search for sensors is in progress, try again in a minute";
// How many searches may ask Home Assistant at the same moment.
inline constexpr int kConcurrentSensorSearches = 1;

// How many saves may ask Home Assistant at the same moment. Saves write one
// after the other anyway; with one at a time, a Home Assistant that hangs
// holds one thread of the worker pool, never those that sign-ins need.
inline constexpr int kConcurrentSaves = 1;
inline constexpr const char* kSaveBusyText = "Another save is in progress, try again in a minute";

// A counter of saves in progress with a limit. Safe to share between threads.
class SaveSlots {
  public:
    explicit SaveSlots(int limit) : limit_(limit) {}
    // Takes a slot: false when `limit` saves are in progress.
    bool tryAcquire();
    void release();

  private:
    const int limit_;
    std::atomic<int> taken_{0};
};

// Where the administration meets the world outside the request.
struct AdminEnvironment {
    // The folder of the themes, listed by the panel and checked by the save.
    std::string templatesDir = "./templates";
    // The file that a save writes.
    std::string configPath = "config.json";
    // Empty: queryHistory over the last five minutes by the system clock.
    HistoryProbe probe;
    // Empty: fetchState, Home Assistant's GET /api/states/<id>.
    StateProbe stateProbe;
    // Empty: fetchStates, Home Assistant's GET /api/states.
    StatesLister listStates;
    // Empty: start the restart task (one second, then exit status 1).
    std::function<void()> restart;
    // The saves that may ask Home Assistant at once; the process shares one.
    std::shared_ptr<SaveSlots> saves = std::make_shared<SaveSlots>(kConcurrentSaves);
    // The searches for sensors that may ask Home Assistant at once.
    std::shared_ptr<SaveSlots> sensorSearches =
        std::make_shared<SaveSlots>(kConcurrentSensorSearches);
    // The names besides the household's own under which these pages answer.
    web::HostPolicy allowedHosts;
    // The failed sign-ins per client address; the process shares one.
    std::shared_ptr<SignInBackoff> signIns = std::make_shared<SignInBackoff>();
    // Where a line of the log goes. Empty: standard output.
    std::function<void(const std::string&)> log;
    // Inside the Home Assistant add-on: the Supervisor's token and address.
    Supervisor supervisor;
};

// The environment variable that lists further names for the settings pages
// (comma-separated; a leading "." allows the name and its subdomains).
inline constexpr const char* kAllowedHostsVariable = "SOLVIK_ALLOWED_HOSTS";

// The environment variable that lists the addresses, besides the
// Supervisor's (web::kSupervisorAddress), whose X-Ingress-Path is believed
// (comma-separated IP addresses).
inline constexpr const char* kIngressPeersVariable = "SOLVIK_INGRESS_PEERS";

// The process's own environment: ./templates, config.json, the real Home
// Assistant and restart, the names of SOLVIK_ALLOWED_HOSTS and the peers of
// SOLVIK_INGRESS_PEERS (an entry that is no IP address is left out, with a
// line in the log). Read on the first call; start-up calls it once, before
// serving.
const AdminEnvironment& processEnvironment();

// The settings that config.json (env.configPath) holds when they are not the
// running ones: saved since the start, waiting for a restart. nullopt when
// the file holds the running settings, is missing or empty, or cannot be
// read or decoded (the next start then says why).
std::optional<Config> savedSettings(const Config& running, const AdminEnvironment& env);

// The path of the admin cookies for `request`: the prefix that a trusted
// ingress proxy serves it under (web::ingressPath with env.allowedHosts), so
// that two add-ons behind one Home Assistant never share a cookie; "/"
// otherwise.
std::string cookiePath(const web::Request& request, const AdminEnvironment& env);

// True when no password is set (empty PasswordHash), or when the request's
// "admin_username" cookie equals Username and its "admin_password_hash" cookie
// equals PasswordHash, both byte for byte and in constant time.
bool isAuthorized(const Config& config, const web::Request& request);

// The answer to a state-changing request (sign-in, save, restart, sign-out)
// that a browser marks as coming from another origin (web::isCrossOrigin):
// status 403, the plain text "Cross-origin request refused". Returns whether
// the request was refused; a refused request changes nothing.
bool refuseCrossOrigin(const web::Request& request, web::Response& res);

// The answer to a request for a settings page (/admin, /restart, /logout, the
// first-run home page) whose Host is not one the household can have meant
// (web::hostRefused with env.allowedHosts): status 403, the plain text "Host
// not allowed: <host>. Add it to SOLVIK_ALLOWED_HOSTS to use this address.",
// control bytes of the host written as \xNN. Returns whether it was refused;
// a refused request changes nothing and shows nothing.
bool refuseForeignHost(const web::Request& request, web::Response& res,
                       const AdminEnvironment& env);

// & < > " ' as character references.
std::string escapeHTML(std::string_view text);

// One entry of the themes folder.
struct ThemeEntry {
    std::string Name;
    bool IsDir = false;  // a folder, or a link to one
};
// Every entry of `folder` but "." and "..", dot-files included, sorted by name
// in byte order. Error: "open <folder>: <reason>".
std::expected<std::vector<ThemeEntry>, std::string> listThemes(const std::string& folder);

// A theme name must name a folder directly inside `templatesDir`: no "/", "\",
// NUL, "." or "..". Error: "Theme not found: <name>".
std::expected<void, std::string> checkTheme(const std::string& templatesDir,
                                            const std::string& theme);

// The settings save of an authorized POST: reads the form, builds the new
// settings on the current ones (savedSettings() when there are such, else
// the running ones: their links and, with "keep_old_password", their
// password), checks them (required fields, address, theme,
// an access token without line breaks or control characters, a change from
// the current settings at all,
// both sensors answering with a list of history and reporting the unit of
// their role, checkUnit()) and writes config.json. Home Assistant is asked
// for the fossil share's history and state, then the meter's. The
// error text is what the panel shows; an answer without any list is "Home
// Assistant returned no history for <entity id>"; while env.saves has no free
// slot, kSaveBusyText, before Home Assistant is asked. Inside the add-on
// (env.supervisor active) an empty "base_url", or the Supervisor's address
// itself, stores the Supervisor's address as it is and needs no "api_key":
// the probes then carry the Supervisor's token (bearerToken()).
std::expected<void, std::string> saveAdminForm(const Config& running, const web::Request& request,
                                               const AdminEnvironment& env);

// The settings as the request submitted them, in the shape of Config, for the
// panel to show again after a failed save: HomeAssistant.BaseURL (as typed)
// and ApiKey, Sensors.PolledSmartEnergySummation and FossilPercentage,
// Administrator.Username and KeepOldPassword (whether "keep_old_password" was
// sent), Dashboard.Name and Theme. Never a password or a hash.
views::Value submittedForm(const web::Request& request);

// The panel (view "admin" inside "base"): Defaults, Themes, Config (the
// running settings), Supervised (true inside the add-on: the theme asks for
// no address and no token), RestartPending (true when config.json holds
// other settings than the running ones) with Saved (those settings, in the
// shape of Form, Administrator.PasswordSet telling whether they have a
// password) and, when given, the Warning with BodyHTML filled (Body as it is
// when IsSuccess, else escaped) and the Form of a failed save.
web::HandlerResult renderAdminPanel(const PageContext& ctx, const web::Request& request,
                                    std::optional<Warning> warning, web::Response& res,
                                    const AdminEnvironment& env,
                                    std::optional<views::Value> form = std::nullopt);

// "/admin", every method: the login view (after a failed sign-in with
// Failed and Username, the user name typed), the panel, a sign-in or, for an
// authorized POST, the settings save. A save blocks on Home Assistant. A
// foreign Host is refused (refuseForeignHost), and so is a POST that a
// browser marks as cross-origin (refuseCrossOrigin). A sign-in from an address
// that env.signIns makes wait gets 429, "Too many failed sign-ins. Try again
// in <n> s." with Retry-After, and no password is checked; a failure that
// starts a lockout logs "admin: <k> failed sign-ins from <address>, locked for
// <n> s".
web::HandlerResult adminEndpoint(const PageContext& ctx, const web::Request& request,
                                 web::Response& res, const AdminEnvironment& env);
web::HandlerResult adminEndpoint(const PageContext& ctx, const web::Request& request,
                                 web::Response& res);
// "/admin/sensors" (POST): the sensors that Home Assistant can give each
// setting, for the panel to offer. Refused for a foreign Host or when
// cross-origin (403, as the save); unless authorized, 403 with
// kSensorsSignInText. The Home Assistant is the form's "base_url" and
// "api_key", checked as the save checks them (else 400 with the save's
// text), or inside the add-on the Supervisor's. While another search waits
// for Home Assistant, 503 with kSensorsBusyText. Home Assistant's error
// (the same texts as the save's probes) is a 502 with that text. Otherwise
// 200, application/json: SensorChoices::json(). Blocks on Home Assistant.
// Every answer says Cache-Control: no-store.
web::HandlerResult sensorsHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res, const AdminEnvironment& env);
web::HandlerResult sensorsHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res);
// "/restart": refused for a foreign Host or when cross-origin; unless
// authorized, 307 to the home page: "./" from /restart, "../" from /restart/
// (one "../" per trailing slash, so that it never leads to itself);
// otherwise starts the restart and renders "restart".
web::HandlerResult restartHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res, const AdminEnvironment& env);
web::HandlerResult restartHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res);
// "/logout" (POST): refused for a foreign Host or when cross-origin;
// otherwise expires both admin cookies (the attributes of sign-in, the path
// of cookiePath() included, and Max-Age=0) and answers 303 to "./".
web::HandlerResult logoutHandler(const PageContext& ctx, const web::Request& request,
                                 web::Response& res, const AdminEnvironment& env);
web::HandlerResult logoutHandler(const PageContext& ctx, const web::Request& request,
                                 web::Response& res);
// The first-run home page: refused for a foreign Host; otherwise the two
// admin cookies with empty credentials, then the admin panel.
web::HandlerResult firstRunHome(const PageContext& ctx, const web::Request& request,
                                web::Response& res, const AdminEnvironment& env);
web::HandlerResult firstRunHome(const PageContext& ctx, const web::Request& request,
                                web::Response& res);

}  // namespace solvik
