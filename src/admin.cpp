#include "src/admin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/files/files.h"
#include "lib/text/text.h"
#include "lib/web/form.h"
#include "lib/web/origin.h"
#include "src/api.h"
#include "src/sensors.h"
#include "src/states.h"

namespace solvik {
namespace {

// How far back the save's probes look: only whether Home Assistant answers counts.
constexpr std::chrono::minutes kProbeWindow{5};
// The restart view is normally sent within this wait before the process ends.
constexpr std::chrono::seconds kRestartDelay{1};

// The form fields a save needs, in the order they are checked.
constexpr std::array<std::string_view, 7> requiredFields = {
    "base_url", "api_key", "polled_smart_energy_summation", "fossil_percentage", "username",
    "theme",    "name"};

// A byte that no header may carry, nor a person type into a setting: C0
// controls (CR, LF, NUL among them) and DEL.
bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// The text fields of a save and how an error names each, in the order they
// are checked. A control byte would cut a URL or a query (NUL), add headers
// (CR LF in the token) or make a user name that no cookie can carry.
struct TextField {
    std::string_view name;
    std::string_view label;
};
constexpr std::array<TextField, 7> kTextFields = {{
    {"base_url", "Home Assistant address"},
    {"api_key", "Access token"},
    {"polled_smart_energy_summation", "Energy meter sensor id"},
    {"fossil_percentage", "Fossil share sensor id"},
    {"username", "User name"},
    {"theme", "Theme"},
    {"name", "Dashboard name"},
}};

std::string controlBytesText(std::string_view label) {
    return std::string(label) + " must not contain line breaks or control characters";
}

// Every text field of the save, and the password when it is used, without
// control bytes.
std::expected<void, std::string> checkTextFields(const web::Request& request) {
    for (const TextField& f : kTextFields) {
        if (std::ranges::any_of(web::formValue(request, f.name), isControl)) {
            return std::unexpected(controlBytesText(f.label));
        }
    }
    if (web::formValue(request, "keep_old_password").empty() &&
        std::ranges::any_of(web::formValue(request, "password"), isControl)) {
        return std::unexpected(controlBytesText("Password"));
    }
    return {};
}

// The local checks of the form's values: text without control bytes, both
// sensor ids shaped like entity ids.
std::expected<void, std::string> checkFormValues(const Config& form, const web::Request& request) {
    if (auto texts = checkTextFields(request); !texts) return texts;
    for (const std::string& id :
         {form.Sensors.PolledSmartEnergySummation, form.Sensors.FossilPercentage}) {
        if (!isEntityId(id)) return std::unexpected("Sensor id must look like sensor.name: " + id);
    }
    return {};
}

// Whether a form's address `typed` means Home Assistant through the
// Supervisor: inside the add-on, an empty address or the Supervisor's own.
bool throughSupervisorAddress(const std::string& typed, const Supervisor& supervisor) {
    return supervisor.active() && (typed.empty() || typed == supervisor.url);
}

// Holds one of the save slots while it lives.
class SaveSlot {
  public:
    explicit SaveSlot(SaveSlots& slots) : slots_(slots), held_(slots.tryAcquire()) {}
    ~SaveSlot() {
        if (held_) slots_.release();
    }
    SaveSlot(const SaveSlot&) = delete;
    SaveSlot& operator=(const SaveSlot&) = delete;
    bool held() const { return held_; }

  private:
    SaveSlots& slots_;
    bool held_;
};

std::expected<std::size_t, std::string> probeHistory(const Config& settings,
                                                     std::string_view entityId) {
    const clocks::Clock& clock = clocks::systemClock();
    clocks::Time start = clocks::toLocal(clock.now() - kProbeWindow);
    clocks::Time end = clocks::toLocal(clock.now());
    // Only the answer's form counts: its records are read and dropped.
    return streamHistory(settings, entityId, start, end, [](const StateRecord&) {});
}

std::expected<std::size_t, std::string> listStates(const Config& settings,
                                                   const StatesDecoder::EntityHandler& onEntity) {
    return fetchStates(settings, onEntity);
}

std::expected<EntityState, std::string> probeState(const Config& settings,
                                                   std::string_view entityId) {
    return fetchState(settings, entityId);
}

// The PasswordHash of a save: the current one (of `basis`) when
// "keep_old_password" is set, or when that Argon2id string already holds the password typed
// (so that the same form again is still "No changes"); otherwise the password
// typed, hashed anew. An empty password is a password too: it is stored.
std::expected<std::string, std::string> storedPassword(const Config& basis,
                                                       const web::Request& request) {
    const std::string& current = basis.Administrator.PasswordHash;
    if (!web::formValue(request, "keep_old_password").empty()) return current;
    const std::string password = web::formValue(request, "password");
    if (current.starts_with("$argon2") && verifyPassword(current, password)) return current;
    return hashPassword(password);
}

void logLine(const AdminEnvironment& env, const std::string& line) {
    if (env.log) {
        env.log(line);
        return;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The answer to a sign-in from an address that must wait.
web::HandlerResult tooManySignIns(std::chrono::seconds wait, web::Response& res) {
    const std::string n = std::to_string(wait.count());
    res = web::Response{};
    res.status = 429;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("Retry-After", n);
    res.body = "Too many failed sign-ins. Try again in " + n + " s.";
    return {};
}

// Where "./" leads from /restart, written relative to `path` (which may end
// in slashes, as routing ignores them): "./" from /restart, "../" from
// /restart/, one "../" for each trailing slash. Relative, so that it holds
// behind a proxy that serves Solvik under a path of its own.
std::string homeFrom(std::string_view path) {
    std::size_t slashes = 0;
    while (slashes < path.size() && path[path.size() - 1 - slashes] == '/') ++slashes;
    if (slashes == 0 || slashes == path.size()) return "./";
    std::string out;
    for (std::size_t i = 0; i < slashes; ++i) out += "../";
    return out;
}

void startRestartTask() {
    std::thread([] {
        std::this_thread::sleep_for(kRestartDelay);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(1);
    }).detach();
}

// The pages that show or change settings: framed only by a page of the same
// origin (Home Assistant's ingress panel frames them from its own origin),
// never by another site; never kept in a cache (they carry the access token).
// X-Frame-Options is for browsers that know no frame-ancestors.
web::HandlerResult renderPrivatePage(const PageContext& ctx, const web::Request& request,
                                     std::string_view view, views::Value data, web::Response& res) {
    if (auto r = renderPage(ctx, request, view, std::move(data), res); !r) return r;
    res.setHeader("Content-Security-Policy", "frame-ancestors 'self'");
    res.setHeader("X-Frame-Options", "SAMEORIGIN");
    res.setHeader("Cache-Control", "no-store");
    return {};
}

// The login view; after a failed sign-in, Failed and the user name typed,
// so that only the password needs typing again.
web::HandlerResult renderLogin(const PageContext& ctx, const web::Request& request, bool failed,
                               web::Response& res, const std::string& username = {}) {
    views::Value data = views::Value::map({{"Defaults", getTemplateDefaults(ctx.config)}});
    if (failed) {
        data.set("Failed", true);
        data.set("Username", username);
    }
    return renderPrivatePage(ctx, request, "login", std::move(data), res);
}

views::Value configValue(const Config& c) {
    using views::Value;
    return Value::map({
        {"HomeAssistant",
         Value::map({{"BaseURL", c.HomeAssistant.BaseURL}, {"ApiKey", c.HomeAssistant.ApiKey}})},
        {"Sensors",
         Value::map({{"PolledSmartEnergySummation", c.Sensors.PolledSmartEnergySummation},
                     {"FossilPercentage", c.Sensors.FossilPercentage}})},
        {"Administrator", Value::map({{"Username", c.Administrator.Username},
                                      {"PasswordHash", c.Administrator.PasswordHash}})},
        {"Dashboard", Value::map({{"Name", c.Dashboard.Name},
                                  {"Theme", c.Dashboard.Theme},
                                  {"FooterLinks", linksValue(c.Dashboard.FooterLinks)},
                                  {"HeaderLinks", linksValue(c.Dashboard.HeaderLinks)}})},
    });
}

// Whether a save of `request` on `basis` leaves the panel without a
// password: the current one kept while there is none, or an empty one typed.
bool leavesNoPassword(const Config& basis, const web::Request& request) {
    if (!web::formValue(request, "keep_old_password").empty()) {
        return basis.Administrator.PasswordHash.empty();
    }
    return web::formValue(request, "password").empty();
}

Warning saveWarning(const Config& running, const web::Request& request,
                    const AdminEnvironment& env) {
    // Read before the save writes: what "keep the current password" kept.
    const Config basis = savedSettings(running, env).value_or(running);
    if (auto saved = saveAdminForm(running, request, env); !saved) {
        return Warning{kSaveFailedHeader, saved.error(), {}, false};
    }
    std::string body = kRestartNeededBody;
    if (leavesNoPassword(basis, request)) body += std::string("<br>") + kSavedWithoutPasswordText;
    return Warning{kRestartNeededHeader, std::move(body), {}, true};
}

// The saved settings as the form shows them: the shape of submittedForm(),
// with Administrator.PasswordSet (whether they hold a password) in place of
// any hash, and KeepOldPassword true.
views::Value savedValue(const Config& c) {
    using views::Value;
    return Value::map({
        {"HomeAssistant",
         Value::map({{"BaseURL", c.HomeAssistant.BaseURL}, {"ApiKey", c.HomeAssistant.ApiKey}})},
        {"Sensors",
         Value::map({{"PolledSmartEnergySummation", c.Sensors.PolledSmartEnergySummation},
                     {"FossilPercentage", c.Sensors.FossilPercentage}})},
        {"Administrator", Value::map({{"Username", c.Administrator.Username},
                                      {"KeepOldPassword", true},
                                      {"PasswordSet", !c.Administrator.PasswordHash.empty()}})},
        {"Dashboard", Value::map({{"Name", c.Dashboard.Name}, {"Theme", c.Dashboard.Theme}})},
    });
}

}  // namespace

const AdminEnvironment& processEnvironment() {
    static const AdminEnvironment env = [] {
        AdminEnvironment e;
        const char* hosts = std::getenv(kAllowedHostsVariable);
        e.allowedHosts = web::parseHostPolicy(hosts ? hosts : "");
        e.supervisor = processSupervisor();
        const char* peers = std::getenv(kIngressPeersVariable);
        web::PeerList list = web::parseIngressPeers(peers ? peers : "");
        for (std::string& peer : list.peers) e.allowedHosts.ingressPeers.push_back(std::move(peer));
        for (const std::string& entry : list.rejected) {
            logLine(e, std::string(kIngressPeersVariable) + ": \"" + text::escapeControls(entry) +
                           "\" is not an IP address; it is left out");
        }
        return e;
    }();
    return env;
}

std::optional<Config> savedSettings(const Config& running, const AdminEnvironment& env) {
    auto loaded = loadConfigFile(env.configPath);
    if (!loaded || loaded->isFirstRun || loaded->config == running) return std::nullopt;
    return std::move(loaded->config);
}

std::string cookiePath(const web::Request& request, const AdminEnvironment& env) {
    return web::ingressPath(request, env.allowedHosts).value_or("/");
}

bool SaveSlots::tryAcquire() {
    int taken = taken_.load();
    do {
        if (taken >= limit_) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + 1));
    return true;
}

void SaveSlots::release() {
    taken_.fetch_sub(1);
}

bool refuseCrossOrigin(const web::Request& request, web::Response& res) {
    if (!web::isCrossOrigin(request)) return false;
    res = web::Response{};
    res.status = 403;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "Cross-origin request refused";
    return true;
}

bool refuseForeignHost(const web::Request& request, web::Response& res,
                       const AdminEnvironment& env) {
    const auto host = web::hostRefused(request, env.allowedHosts);
    if (!host) return false;
    res = web::Response{};
    res.status = 403;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "Host not allowed: " + text::escapeControls(*host) + ". Add it to " +
               kAllowedHostsVariable + " to use this address.";
    return true;
}

bool isAuthorized(const Config& config, const web::Request& request) {
    if (config.Administrator.PasswordHash.empty()) return true;
    // Both comparisons always run, so the time taken does not tell which failed.
    bool nameMatches =
        constantTimeEquals(web::cookie(request, kUsernameCookie), config.Administrator.Username);
    bool cookieMatches = constantTimeEquals(
        web::cookie(request, kPasswordHashCookie),
        passwordCookie(config.Administrator.PasswordHash, config.Administrator.Username));
    return nameMatches && cookieMatches;
}

std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<std::vector<ThemeEntry>, std::string> listThemes(const std::string& folder) {
    const files::Dir dir(::opendir(folder.c_str()));
    if (!dir) return std::unexpected("open " + folder + ": " + text::systemReason(errno));
    std::vector<ThemeEntry> entries;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        bool isDir = ::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({std::move(name), isDir});
        errno = 0;
    }
    if (int err = errno; err != 0)
        return std::unexpected("read " + folder + ": " + text::systemReason(err));
    std::sort(entries.begin(), entries.end(),
              [](const ThemeEntry& a, const ThemeEntry& b) { return a.Name < b.Name; });
    return entries;
}

std::expected<void, std::string> checkTheme(const std::string& templatesDir,
                                            const std::string& theme) {
    auto notFound = [&] { return std::unexpected("Theme not found: " + theme); };
    if (theme.empty() || theme == "." || theme == ".." ||
        theme.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return notFound();
    }
    struct stat st {};
    if (::stat((templatesDir + "/" + theme).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return notFound();
    }
    return {};
}

std::expected<void, std::string> saveAdminForm(const Config& running, const web::Request& request,
                                               const AdminEnvironment& env) {
    auto field = [&](std::string_view name) { return web::formValue(request, name); };

    // Inside the add-on the panel asks for no address and no token: an empty
    // address (or the Supervisor's own) reaches Home Assistant through the
    // Supervisor, with its token when the form has none.
    const std::string typedURL = field("base_url");
    const bool viaSupervisor = throughSupervisorAddress(typedURL, env.supervisor);
    for (std::string_view name : requiredFields) {
        if (viaSupervisor && (name == "base_url" || name == "api_key")) continue;
        if (field(name).empty()) {
            return std::unexpected("Required field is missing: " + std::string(name));
        }
    }

    // What the form shows and what the save compares with: the settings
    // saved since the start when config.json holds other ones than the
    // running settings, else the running settings.
    const Config basis = savedSettings(running, env).value_or(running);

    Config form;
    form.HomeAssistant.ApiKey = field("api_key");
    form.Sensors.PolledSmartEnergySummation = field("polled_smart_energy_summation");
    form.Sensors.FossilPercentage = field("fossil_percentage");
    form.Administrator.Username = field("username");
    form.Dashboard.Theme = field("theme");
    form.Dashboard.Name = field("name");
    form.Dashboard.FooterLinks = basis.Dashboard.FooterLinks;
    form.Dashboard.HeaderLinks = basis.Dashboard.HeaderLinks;
    if (auto values = checkFormValues(form, request); !values) return values;

    if (viaSupervisor) {
        // Stored as it is: the address check allows no path, and this one has.
        form.HomeAssistant.BaseURL = env.supervisor.url;
    } else {
        auto baseURL = formatURL(typedURL);
        if (!baseURL) return std::unexpected(std::move(baseURL.error()));
        form.HomeAssistant.BaseURL = std::move(*baseURL);
    }

    // The theme becomes part of a path at the next start: only a folder
    // directly inside the themes folder will do.
    if (auto theme = checkTheme(env.templatesDir, form.Dashboard.Theme); !theme) return theme;

    // Hashing takes a while and much memory: it comes after the cheap checks.
    auto passwordHash = storedPassword(basis, request);
    if (!passwordHash) return std::unexpected(std::move(passwordHash.error()));
    form.Administrator.PasswordHash = std::move(*passwordHash);

    if (form == basis) return std::unexpected("No changes from previous config.");

    // A Home Assistant that never answers holds a save for a minute per probe.
    SaveSlot slot(*env.saves);
    if (!slot.held()) return std::unexpected(kSaveBusyText);

    const HistoryProbe& probe = env.probe ? env.probe : HistoryProbe(probeHistory);
    const StateProbe& stateOf = env.stateProbe ? env.stateProbe : StateProbe(probeState);
    // An entity that Home Assistant does not know gets an answer without a
    // list: saved, it would break the dashboard after the restart. So would
    // the two sensors swapped, or a power sensor for the meter: each
    // sensor's unit must be the one its role needs.
    for (const auto& [entity, role] :
         {std::pair{form.Sensors.FossilPercentage, SensorRole::FossilShare},
          std::pair{form.Sensors.PolledSmartEnergySummation, SensorRole::Meter}}) {
        auto lists = probe(form, entity);
        if (!lists) return std::unexpected(std::move(lists.error()));
        if (*lists == 0) return std::unexpected("Home Assistant returned no history for " + entity);
        auto state = stateOf(form, entity);
        if (!state) return std::unexpected(std::move(state.error()));
        if (auto unit = checkUnit(role, *state); !unit) return unit;
    }

    return writeConfigFile(env.configPath, configToJson(form));
}

views::Value submittedForm(const web::Request& request) {
    using views::Value;
    auto field = [&](std::string_view name) { return Value(web::formValue(request, name)); };
    return Value::map({
        {"HomeAssistant",
         Value::map({{"BaseURL", field("base_url")}, {"ApiKey", field("api_key")}})},
        {"Sensors",
         Value::map({{"PolledSmartEnergySummation", field("polled_smart_energy_summation")},
                     {"FossilPercentage", field("fossil_percentage")}})},
        {"Administrator",
         Value::map({{"Username", field("username")},
                     {"KeepOldPassword", !web::formValue(request, "keep_old_password").empty()}})},
        {"Dashboard", Value::map({{"Name", field("name")}, {"Theme", field("theme")}})},
    });
}

web::HandlerResult renderAdminPanel(const PageContext& ctx, const web::Request& request,
                                    std::optional<Warning> warning, web::Response& res,
                                    const AdminEnvironment& env, std::optional<views::Value> form) {
    auto themes = listThemes(env.templatesDir);
    if (!themes) return std::unexpected(std::move(themes.error()));

    views::Value::List themeList;
    for (const ThemeEntry& t : *themes) {
        themeList.push_back(views::Value::map({{"Name", t.Name}, {"IsDir", t.IsDir}}));
    }
    views::Value data = views::Value::map({{"Defaults", getTemplateDefaults(ctx.config)},
                                           {"Themes", views::Value(std::move(themeList))},
                                           {"Config", configValue(ctx.config)},
                                           {"Supervised", env.supervisor.active()}});
    // Settings saved since the start wait for a restart: the form shows them.
    const std::optional<Config> saved = savedSettings(ctx.config, env);
    data.set("RestartPending", saved.has_value());
    if (saved) data.set("Saved", savedValue(*saved));
    if (warning) {
        // A success text is ours and holds markup; an error text may hold
        // anything (an address, a server's answer) and is shown literally.
        warning->BodyHTML = warning->IsSuccess ? warning->Body : escapeHTML(warning->Body);
        data.set("Warning", views::Value::map({{"Header", warning->Header},
                                               {"Body", warning->Body},
                                               {"BodyHTML", views::Markup{warning->BodyHTML}},
                                               {"IsSuccess", warning->IsSuccess}}));
    }
    if (form) data.set("Form", std::move(*form));
    return renderPrivatePage(ctx, request, "admin", std::move(data), res);
}

namespace {

// A sign-in attempt: an unauthorized POST to /admin.
web::HandlerResult signIn(const PageContext& ctx, const web::Request& request, web::Response& res,
                          const AdminEnvironment& env) {
    const Config& config = ctx.config;
    auto begun = env.signIns->begin(request.peer);
    if (const auto* wait = std::get_if<std::chrono::seconds>(&begun)) {
        return tooManySignIns(*wait, res);
    }
    auto& attempt = std::get<SignInBackoff::Attempt>(begun);
    // The password is always checked and both comparisons always run, so
    // that the time taken does not tell a right user name.
    const std::string username = web::formValue(request, "username");
    const bool nameMatches = constantTimeEquals(username, config.Administrator.Username);
    const bool passwordMatches =
        verifyPassword(config.Administrator.PasswordHash, web::formValue(request, "password"));
    if (!(nameMatches && passwordMatches)) {
        if (auto lockout = attempt.failed()) {
            logLine(env, "admin: " + std::to_string(lockout->failures) + " failed sign-ins from " +
                             text::escapeControls(request.peer) + ", locked for " +
                             std::to_string(lockout->length.count()) + " s");
        }
        return renderLogin(ctx, request, true, res, username);
    }
    attempt.succeeded();
    // A value that cannot go into a header is left out; the next request then
    // lacks that cookie and meets the login form again.
    const std::string path = cookiePath(request, env);
    web::addSessionCookie(res, kUsernameCookie, username, path);
    web::addSessionCookie(res, kPasswordHashCookie,
                          passwordCookie(config.Administrator.PasswordHash, username), path);
    return renderAdminPanel(ctx, request, {}, res, env);
}

}  // namespace

web::HandlerResult adminEndpoint(const PageContext& ctx, const web::Request& request,
                                 web::Response& res, const AdminEnvironment& env) {
    const Config& config = ctx.config;
    if (refuseForeignHost(request, res, env)) return {};
    if (request.method == "POST" && refuseCrossOrigin(request, res)) return {};
    if (request.method != "POST") {
        if (isAuthorized(config, request)) return renderAdminPanel(ctx, request, {}, res, env);
        return renderLogin(ctx, request, false, res);
    }
    if (isAuthorized(config, request)) {
        Warning warning = saveWarning(config, request, env);
        // A failed save shows what was typed, so that the wrong value can be seen.
        std::optional<views::Value> form;
        if (!warning.IsSuccess) form = submittedForm(request);
        return renderAdminPanel(ctx, request, std::move(warning), res, env, std::move(form));
    }

    return signIn(ctx, request, res, env);
}

namespace {

void plainAnswer(web::Response& res, int status, std::string text) {
    res = web::Response{};
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::move(text);
}

// The Home Assistant that the form's "base_url" and "api_key" name, checked
// as the save checks them; inside the add-on, the Supervisor's.
std::expected<HomeAssistant, std::string> homeAssistantOfForm(const web::Request& request,
                                                              const AdminEnvironment& env) {
    const std::string typed = web::formValue(request, "base_url");
    const std::string token = web::formValue(request, "api_key");
    for (const auto& [text, f] :
         {std::pair{typed, kTextFields[0]}, std::pair{token, kTextFields[1]}}) {
        if (std::ranges::any_of(text, isControl)) return std::unexpected(controlBytesText(f.label));
    }
    if (throughSupervisorAddress(typed, env.supervisor)) {
        return HomeAssistant{env.supervisor.url, token};
    }
    for (const auto& [text, name] : {std::pair{typed, "base_url"}, std::pair{token, "api_key"}}) {
        if (text.empty()) return std::unexpected("Required field is missing: " + std::string(name));
    }
    auto url = formatURL(typed);
    if (!url) return std::unexpected(std::move(url.error()));
    return HomeAssistant{std::move(*url), token};
}

}  // namespace

web::HandlerResult sensorsHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res, const AdminEnvironment& env) {
    if (refuseForeignHost(request, res, env)) return {};
    if (refuseCrossOrigin(request, res)) return {};
    if (!isAuthorized(ctx.config, request)) {
        plainAnswer(res, 403, kSensorsSignInText);
        return {};
    }
    auto homeAssistant = homeAssistantOfForm(request, env);
    if (!homeAssistant) {
        plainAnswer(res, 400, std::move(homeAssistant.error()));
        return {};
    }
    // A Home Assistant that never answers holds a search for a minute.
    SaveSlot slot(*env.sensorSearches);
    if (!slot.held()) {
        plainAnswer(res, 503, kSensorsBusyText);
        return {};
    }
    Config settings;
    settings.HomeAssistant = std::move(*homeAssistant);
    SensorChoices choices;
    const StatesLister& list = env.listStates ? env.listStates : StatesLister(listStates);
    auto listed = list(settings, [&](EntityState&& state) { choices.add(state); });
    if (!listed) {
        plainAnswer(res, 502, std::move(listed.error()));
        return {};
    }
    res = web::Response{};
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = choices.json();
    return {};
}

web::HandlerResult sensorsHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res) {
    return sensorsHandler(ctx, request, res, processEnvironment());
}

web::HandlerResult restartHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res, const AdminEnvironment& env) {
    if (refuseForeignHost(request, res, env)) return {};
    if (refuseCrossOrigin(request, res)) return {};
    if (!isAuthorized(ctx.config, request)) {
        res.status = 307;
        res.setHeader("Location", homeFrom(request.path()));
        res.body.clear();
        return {};
    }
    if (env.restart) {
        env.restart();
    } else {
        startRestartTask();
    }
    return renderPrivatePage(ctx, request, "restart",
                             views::Value::map({{"Defaults", getTemplateDefaults(ctx.config)}}),
                             res);
}

web::HandlerResult logoutHandler(const PageContext&, const web::Request& request,
                                 web::Response& res, const AdminEnvironment& env) {
    if (refuseForeignHost(request, res, env)) return {};
    if (refuseCrossOrigin(request, res)) return {};
    // The attributes of sign-in, the path included, so that the browser
    // replaces those cookies.
    const std::string path = cookiePath(request, env);
    for (const char* name : {kUsernameCookie, kPasswordHashCookie}) {
        res.addHeader("Set-Cookie", *web::sessionCookie(name, "", path) + "; Max-Age=0");
    }
    res.status = 303;
    res.setHeader("Location", "./");
    res.body.clear();
    return {};
}

web::HandlerResult firstRunHome(const PageContext& ctx, const web::Request& request,
                                web::Response& res, const AdminEnvironment& env) {
    if (refuseForeignHost(request, res, env)) return {};
    // The credentials of the running settings: on a first run, both empty.
    const Administrator& admin = ctx.config.Administrator;
    const std::string path = cookiePath(request, env);
    web::addSessionCookie(res, kUsernameCookie, admin.Username, path);
    web::addSessionCookie(res, kPasswordHashCookie,
                          passwordCookie(admin.PasswordHash, admin.Username), path);
    return renderAdminPanel(ctx, request, {}, res, env);
}

web::HandlerResult adminEndpoint(const PageContext& ctx, const web::Request& request,
                                 web::Response& res) {
    return adminEndpoint(ctx, request, res, processEnvironment());
}

web::HandlerResult restartHandler(const PageContext& ctx, const web::Request& request,
                                  web::Response& res) {
    return restartHandler(ctx, request, res, processEnvironment());
}

web::HandlerResult logoutHandler(const PageContext& ctx, const web::Request& request,
                                 web::Response& res) {
    return logoutHandler(ctx, request, res, processEnvironment());
}

web::HandlerResult firstRunHome(const PageContext& ctx, const web::Request& request,
                                web::Response& res) {
    return firstRunHome(ctx, request, res, processEnvironment());
}

}  // namespace solvik
