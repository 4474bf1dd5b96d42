/*
 * Answers the admin, restart and first-run pages with a short fixed text each, reading neither the
 * page context nor the request.
 */
#include "src/http.h"

namespace solvik {

// Placeholders until the administration lands.
web::HandlerResult adminEndpoint(const PageContext&, const web::Request&, web::Response& res) {
    res.body = "admin";
    return {};
}

web::HandlerResult restartHandler(const PageContext&, const web::Request&, web::Response& res) {
    res.body = "restart";
    return {};
}

web::HandlerResult firstRunHome(const PageContext&, const web::Request&, web::Response& res) {
    res.body = "first run";
    return {};
}

}  // namespace solvik
