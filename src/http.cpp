/*
 * Chooses what "/" shows and renders the accuracy notice. For the notice, the settings become a
 * template value under "Defaults", and renderPage turns that and the view into the response.
 * Handlers only read the context, and a failed render is returned as the error.
 */
#include "src/http.h"

namespace solvik {

web::HandlerResult homePage(const PageContext& ctx, const web::Request& req, web::Response& res) {
    return ctx.isFirstRun ? firstRunHome(ctx, req, res) : renderIndex(ctx, req, res);
}

// An absent list gives an empty one, so a template can loop over the links without asking whether
// they were configured.
views::Value linksValue(const LinkList& links) {
    views::Value::List list;
    if (links) {
        for (const Link& link : *links) {
            list.push_back(views::Value::map({{"Label", link.Label},
                                              {"Destination", link.Destination},
                                              {"NewTab", link.NewTab},
                                              {"Primary", link.Primary}}));
        }
    }
    return views::Value(std::move(list));
}

views::Value getTemplateDefaults(const Config& config) {
    return views::Value::map({{"DashboardName", config.Dashboard.Name},
                              {"HeaderLinks", linksValue(config.Dashboard.HeaderLinks)},
                              {"FooterLinks", linksValue(config.Dashboard.FooterLinks)}});
}

views::Markup templateDivide(float, float) {
    return {};
}

std::expected<views::Value, std::string> divideFunction(std::span<const views::Value>) {
    return views::Value(templateDivide(0, 0));
}

// Renders the view within "base". The response is touched only after rendering succeeds, so on an
// error it is left as it was, with no half-set headers.
web::HandlerResult renderPage(const PageContext& ctx, std::string_view view,
                              const views::Value& data, web::Response& res) {
    auto page = ctx.views.render(view, data, "base");
    if (!page) return std::unexpected(std::move(page.error()));
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "same-origin");
    res.body = std::move(*page);
    return {};
}

web::HandlerResult accuracyNotice(const PageContext& ctx, const web::Request&, web::Response& res) {
    return renderPage(ctx, "accuracy-notice",
                      views::Value::map({{"Defaults", getTemplateDefaults(ctx.config)}}), res);
}

}  // namespace solvik
