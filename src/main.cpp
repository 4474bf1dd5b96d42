// Start-up: the settings, the views of the theme, the static assets, the page
// routes, and the listener. The order below is the order of start-up.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/text.h"
#include "lib/views/engine.h"
#include "lib/web/server.h"
#include "src/admin.h"
#include "src/app_shell.h"
#include "src/config.h"
#include "src/dashboard.h"
#include "src/data_routes.h"
#include "src/health_check.h"
#include "src/pages.h"
#include "src/refresh.h"
#include "src/supervisor.h"
#include "src/week.h"

namespace {

// Ends the process with one line in the standard logger's form: local date
// and time, then the text.
[[noreturn]] void fatal(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 text.c_str());
    std::fflush(nullptr);
    // Other threads may still run: skip static destructors.
    _exit(1);
}

// Every connection takes a descriptor: allow as many as the hard limit does.
void raiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool useColour() {
    if (!isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    const char* noColour = std::getenv("NO_COLOR");
    if (term && std::string_view(term) == "dumb") return false;
    return !(noColour && std::string_view(noColour) == "1");
}

// "Label ....... value" in exactly `width` columns.
std::string dotted(std::string_view label, const std::string& value, std::size_t width) {
    std::string out(label);
    out += ' ';
    std::size_t used = out.size() + 1 + value.size();
    out.append(used < width ? width - used : 0, '.');
    out += ' ';
    out += value;
    return out;
}

std::string centred(const std::string& text, std::size_t width) {
    std::size_t left = text.size() < width ? (width - text.size()) / 2 : 0;
    std::string out(left, ' ');
    out += text;
    out.append(out.size() < width ? width - out.size() : 0, ' ');
    return out;
}

// The start-up banner: a framed box with the software, the address, and the
// facts of this process.
void printBanner(unsigned port, std::size_t handlers) {
    constexpr std::size_t kInner = 51;
    const bool colour = useColour();
    const std::string frame = colour ? "\033[90m" : "";
    const std::string title = colour ? "\033[1;36m" : "";
    const std::string value = colour ? "\033[36m" : "";
    const std::string reset = colour ? "\033[0m" : "";

    std::string horizontal;
    for (std::size_t i = 0; i < kInner; ++i) horizontal += "\u2500";
    auto row = [&](const std::string& text, const std::string& paint) {
        return " " + frame + "\u2502" + reset + paint + text + reset + frame + "\u2502" + reset +
               "\n";
    };
    const std::string p = std::to_string(port);
    std::string out;
    out += " " + frame + "\u250c" + horizontal + "\u2510" + reset + "\n";
    out += row(centred("Solvik v" SOLVIK_VERSION, kInner), title);
    out += row(centred("http://127.0.0.1:" + p, kInner), value);
    out += row(centred("(bound on host 0.0.0.0 and port " + p + ")", kInner), "");
    out += row(std::string(kInner, ' '), "");
    out += row(" " + dotted("Handlers", std::to_string(handlers), 23) + "   " +
                   dotted("Processes", "1", 23) + " ",
               "");
    out += row(" " + dotted("Prefork", "Disabled", 23) + "   " +
                   dotted("PID", std::to_string(getpid()), 23) + " ",
               "");
    out += " " + frame + "\u2514" + horizontal + "\u2518" + reset + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// What `solvik --help` prints, and an unknown argument on standard error.
constexpr const char* kUsage =
    "Usage: solvik [--health-check | --help | --version]\n"
    "\n"
    "Solvik serves a dashboard of how green the household's electricity use was over\n"
    "the last week, from two Home Assistant sensors, and an admin panel for its\n"
    "settings. It reads config.json and the themes in templates/ from its working\n"
    "folder; without config.json, its home page is the admin panel.\n"
    "\n"
    "  (no argument)    serve HTTP on PORT until stopped\n"
    "  --health-check   ask the server on PORT for /healthz; exit 0 when it answers\n"
    "                   200 within 5 s, else 1\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Environment:\n"
    "  PORT                  the port to listen on (80 when unset or empty)\n"
    "  TZ                    the time zone in which days begin and end\n"
    "  SOLVIK_ALLOWED_HOSTS  further names under which the admin pages answer,\n"
    "                        comma-separated; \".example.com\" allows its subdomains\n"
    "  SOLVIK_INGRESS_PEERS  addresses, besides the Supervisor's 172.30.32.2, whose\n"
    "                        X-Ingress-Path (Home Assistant's ingress) is believed\n"
    "  SUPERVISOR_TOKEN      set by Home Assistant's Supervisor for the add-on: Home\n"
    "                        Assistant is then reached through the Supervisor, with\n"
    "                        this token, and the settings ask for no address or token\n"
    "  SOLVIK_SUPERVISOR_URL the Supervisor's address of Home Assistant\n"
    "                        (http://supervisor/core when unset)\n";

// The command line: nothing (serve), or one of the three options. Returns the
// exit status when the process is done after it, nullopt to serve.
std::optional<int> runArguments(int argc, char** argv) {
    if (argc == 1) return std::nullopt;
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--health-check") {
        const char* portEnv = std::getenv("PORT");
        return solvik::healthCheck(portEnv ? portEnv : "");
    }
    if (argc == 2 && arg == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        std::puts("Solvik " SOLVIK_VERSION);
        return 0;
    }
    const std::string why = argc == 2 ? "unknown argument \"" + text::escapeControls(arg) + "\""
                                      : std::string("one argument at most");
    std::fprintf(stderr, "solvik: %s\n\n%s", why.c_str(), kUsage);
    return 2;
}

// /week.csv, /week.json and /metrics, answered from `data`, which outlives
// the server.
void addDataRoutes(web::Server& server, const solvik::DataContext& data) {
    using DataHandler =
        web::HandlerResult (*)(const solvik::DataContext&, const web::Request&, web::Response&);
    auto dataRoute = [&data](DataHandler handler) {
        return [&data, handler](const web::Request& req, web::Response& res) {
            return handler(data, req, res);
        };
    };
    server.route({web::Method::Get}, "/week.csv", dataRoute(solvik::weekCsvRoute));
    server.route({web::Method::Get}, "/week.json", dataRoute(solvik::weekJsonRoute));
    server.route({web::Method::Get}, "/metrics", dataRoute(solvik::metricsRoute));
}

// "/": the admin panel on a first run, else the dashboard.
web::HandlerResult homePage(const solvik::PageContext& ctx, const web::Request& req,
                            web::Response& res) {
    return ctx.isFirstRun ? solvik::firstRunHome(ctx, req, res)
                          : solvik::renderIndex(ctx, req, res);
}

}  // namespace

int main(int argc, char** argv) {
    // "solvik --health-check" asks the server on PORT whether it serves;
    // --help and --version print; anything else is a mistake.
    if (auto status = runArguments(argc, argv)) return *status;

    // Standard output is the log in a container: every line goes out at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit then fails with EFBIG, which the
    // writers report, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    auto loaded = solvik::loadConfig();
    if (!loaded) fatal(loaded.error());
    // The add-on's first run reaches Home Assistant through the Supervisor.
    const solvik::Supervisor& supervisor = solvik::processSupervisor();
    if (loaded->isFirstRun && supervisor.active()) {
        loaded->config.HomeAssistant.BaseURL = supervisor.url;
    }
    const solvik::Config config = loaded->config;
    const bool isFirstRun = loaded->isFirstRun;

    // Normal mode: the hourly refresh starts first (so a full hour during the
    // first run is not missed), then one run completes before anything is served.
    std::unique_ptr<clocks::HourlyScheduler> refresh;
    if (!isFirstRun) {
        refresh = solvik::startHourlyRefresh(config);
        solvik::updateCache(config);
    }

    const std::string themeDir = "./templates/" + config.Dashboard.Theme;
    views::Engine engine(themeDir, ".html");
    engine.addFunction("divide", solvik::divideFunction);

    web::Server server;
    // Creating the server loads the theme; a load error leaves the missing
    // templates to fail when a page needs them.
    if (auto load = engine.load(); !load) std::printf("views: %s\n", load.error().c_str());

    server.staticFiles("/assets", themeDir + "/assets");
    // The dashboard as an app: its manifest and the theme's service worker.
    const solvik::AppShell appShell = solvik::loadAppShell(themeDir, config.Dashboard.Name);
    for (const std::string& problem : appShell.problems) std::printf("%s\n", problem.c_str());
    solvik::addAppShellRoutes(server, appShell);

    // "/", "/accuracy-notice" and "/restart" share the running settings; the
    // admin endpoint works on a copy taken now.
    // cache.json held in memory: the dashboard and the data routes answer from
    // one parsed week, read again only when the file changes.
    const solvik::WeekStore week;
    const solvik::PageContext pages{config, engine, isFirstRun, &week};
    const solvik::Config adminConfig = config;
    const solvik::PageContext admin{adminConfig, engine, isFirstRun};
    using PageHandler =
        web::HandlerResult (*)(const solvik::PageContext&, const web::Request&, web::Response&);
    auto page = [&pages](PageHandler handler) {
        return [&pages, handler](const web::Request& req, web::Response& res) {
            return handler(pages, req, res);
        };
    };
    server.route({web::Method::Get}, "/", page(homePage));
    server.route({web::Method::Get}, "/accuracy-notice", page(solvik::accuracyNotice));
    // Only a POST may wait on Home Assistant (a save): it runs on the worker
    // pool, and the panel's other methods stay on the I/O threads beside the
    // other pages, so that a hanging Home Assistant never holds them.
    auto adminPage = [&admin](const web::Request& req, web::Response& res) {
        return solvik::adminEndpoint(admin, req, res);
    };
    server.route({web::Method::Post}, "/admin", adminPage, web::RouteOptions{.blocking = true});
    std::vector<web::Method> adminOthers;
    std::ranges::copy_if(web::kAllMethods, std::back_inserter(adminOthers),
                         [](web::Method m) { return m != web::Method::Post; });
    server.route(adminOthers, "/admin", adminPage);
    // The panel's search for sensors waits on Home Assistant too.
    auto sensorsPage = [&admin](const web::Request& req, web::Response& res) {
        return solvik::sensorsHandler(admin, req, res);
    };
    server.route({web::Method::Post}, "/admin/sensors", sensorsPage,
                 web::RouteOptions{.blocking = true});
    server.route({web::Method::Get}, "/restart", page(solvik::restartHandler));
    server.route({web::Method::Post}, "/logout", page(solvik::logoutHandler));

    // The week as data, public like the dashboard; on a first run there is no
    // data and these paths stay unknown (404).
    solvik::ProcessSampler processFigures;
    const solvik::DataContext data{week, SOLVIK_VERSION, solvik::refreshMetrics(), processFigures};
    if (!isFirstRun) addDataRoutes(server, data);
    server.route({web::Method::Get}, "/healthz", solvik::healthRoute);

    // SOLVIK_ALLOWED_HOSTS (and the rest of the admin pages' environment) is
    // read once, now, not when the first request comes.
    (void)solvik::processEnvironment();

    const char* portEnv = std::getenv("PORT");
    const std::string port = portEnv && *portEnv ? portEnv : "80";

    raiseFileLimit();
    auto served = server.listenAndServe(
        ":" + port, [&](std::uint16_t bound) { printBanner(bound, server.handlerCount()); });
    if (!served) fatal(served.error());
    fatal("server stopped");
}
