#include "src/http.h"

namespace solvik {

web::HandlerResult homePage(const PageContext& ctx, const web::Request& req, web::Response& res) {
    return ctx.isFirstRun ? firstRunHome(ctx, req, res) : renderIndex(ctx, req, res);
}

// Placeholder until the view engine lands.
web::HandlerResult accuracyNotice(const PageContext&, const web::Request&, web::Response& res) {
    res.body = "accuracy notice";
    return {};
}

}  // namespace solvik
