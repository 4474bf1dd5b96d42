#pragma once
// The page handlers. Each takes the page context and the request and fills
// the response; an error becomes the 500 answer. Every handler is safe to call
// from many threads at once: it reads the shared Config and view engine only.

#include "lib/web/http.h"
#include "src/config.h"

namespace views {
class Engine;
}

namespace solvik {

// What every page handler reads: the running settings and the loaded theme.
struct PageContext {
    const Config& config;
    const views::Engine& views;
    bool isFirstRun = false;
};

// "/" : the dashboard in normal mode, the admin panel in first-run mode.
web::HandlerResult homePage(const PageContext& ctx, const web::Request& req, web::Response& res);
// "/accuracy-notice"
web::HandlerResult accuracyNotice(const PageContext& ctx, const web::Request& req,
                                  web::Response& res);
// The dashboard (src/http_dashboard.cpp).
web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req, web::Response& res);
// "/admin", every method (src/http_admin.cpp). May block on Home Assistant.
web::HandlerResult adminEndpoint(const PageContext& ctx, const web::Request& req,
                                 web::Response& res);
// "/restart" (src/http_admin.cpp).
web::HandlerResult restartHandler(const PageContext& ctx, const web::Request& req,
                                  web::Response& res);
// The first-run home page: the two admin cookies, then the admin panel (src/http_admin.cpp).
web::HandlerResult firstRunHome(const PageContext& ctx, const web::Request& req,
                                web::Response& res);

}  // namespace solvik
