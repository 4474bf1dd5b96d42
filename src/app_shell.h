#pragma once
// The dashboard as an app on a home screen: the web app manifest, named after
// the dashboard, and the theme's service worker. Both are served from the top
// of the site, beside "/", so that the manifest's relative addresses and the
// service worker's reach (the folder it is served from) cover every page, also
// under a path prefix. Both are read from the theme once, at start, like its
// templates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/server.h"

namespace solvik {

// Where a theme keeps the two files, relative to its folder: the manifest
// beside the templates (it is not an asset: the server fills in the name),
// the service worker among the assets.
inline constexpr std::string_view kThemeManifestFile = "manifest.webmanifest";
inline constexpr std::string_view kThemeServiceWorkerFile = "assets/sw.js";
// The app's name when the dashboard has none.
inline constexpr std::string_view kDefaultAppName = "Solvik";

struct AppShell {
    // The manifest as served: compact JSON.
    std::string manifest;
    // The service worker's script; nullopt when the theme has none.
    std::optional<std::string> serviceWorker;
    // What was wrong with the theme's files, one line each, for the log.
    std::vector<std::string> problems;
};

// Reads the theme's manifest and service worker from `themeDir`. The manifest
// is the theme's JSON object with "name" and "short_name" set to
// `dashboardName` (kDefaultAppName when empty) and its other members kept in
// their order. A theme without the file gets the least manifest that a
// browser installs: the name, "start_url" and "scope" "./", "display"
// "standalone"; so does one whose file cannot be read or is not a JSON
// object, with a line in `problems` that names the file and the fault. Never
// fails.
AppShell loadAppShell(const std::filesystem::path& themeDir, std::string_view dashboardName);

// Registers GET (and so HEAD) "/manifest.webmanifest", answered with the
// manifest as application/manifest+json, and, when the theme has a service
// worker, "/sw.js", answered with it as text/javascript; both with
// "Cache-Control: no-cache" (a browser asks again before it uses its copy, so
// that a new name or a new worker is seen at once) and nosniff. Without a
// service worker "/sw.js" stays unknown (404). The routes keep copies of the
// texts.
void addAppShellRoutes(web::Server& server, const AppShell& shell);

}  // namespace solvik
