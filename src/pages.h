#pragma once
// What every page shares: the page context, the view defaults, the "divide"
// template function, the render of a view inside the layout, and the accuracy
// notice. The other pages' handlers live in files of their own (src/dashboard.h,
// src/admin.h). Each handler takes the page context and the request and fills
// the response; an error becomes the 500 answer. Every function here is safe to
// call from many threads at once: it reads the shared Config and view engine only.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/views/engine.h"
#include "lib/web/http.h"
#include "src/config.h"
#include "src/language.h"
#include "src/week_memo.h"

namespace solvik {

// A page as the handler answers it, or the render's error.
using PageAnswer = std::expected<web::Response, std::string>;

// The dashboard's pages made from one version of the week: one per language
// and way of choosing it (see dashboardPageKey in src/dashboard.cpp), made as
// they are asked for. A memo's value belongs to one thread (src/week_memo.h),
// which alone adds to it: the list may grow behind the memo's const.
struct DashboardPages {
    mutable std::vector<std::pair<std::string, PageAnswer>> byLanguage;
};

// What every page handler reads: the running settings and the loaded theme.
struct PageContext {
    const Config& config;
    const views::Engine& views;
    bool isFirstRun = false;
    // cache.json held in memory (src/week.h), shared with the data routes;
    // the dashboard needs it, the other pages do not.
    const WeekStore* week = nullptr;
    // The dashboard's answers for each version of the week (src/dashboard.h).
    WeekMemo<DashboardPages> dashboard;
};

// The view data's "Defaults" entry, made fresh for every render: a map of
// "DashboardName" (text), "HeaderLinks" and "FooterLinks" (lists of maps with
// Label, Destination, NewTab, Primary; an absent list is an empty list).
views::Value getTemplateDefaults(const Config& config);
// A link list as view data: a list of maps with the fields of Link.
views::Value linksValue(const LinkList& links);

// "divide": num1 / num2 in 32-bit arithmetic, written in its shortest text and
// cut to three meaningful digits after the point (1/3 gives 0.333, 2 gives 2;
// "NaN", "+Inf", "-Inf"), marked as trusted markup.
views::Markup templateDivide(float num1, float num2);
// The template function registered as "divide": two 32-bit floats (numbers
// written in the template count as floats); any other kind is an error.
std::expected<views::Value, std::string> divideFunction(std::span<const views::Value> args);

// The language of the page that answers `request`: chooseLanguage() over
// the theme's languages (views::Engine::languages()), the request's "?lang="
// and its Accept-Language headers.
PageLanguage pageLanguage(const PageContext& ctx, const web::Request& request);

// Renders `view` inside the layout "base" with `data` and the entries that
// every view gets beside it: "Language" (the page's language tag, "de"),
// "LanguageQuery" ("?lang=<tag>" when the request's "?lang=" chose the
// language, so that the theme's links keep it; else empty) and "View" (the
// view's name, for the layout's title). On success the response gets status
// 200, Content-Type text/html; charset=utf-8, nosniff, Referrer-Policy
// same-origin, Vary: Accept-Language when that header chose among the
// theme's languages, and the page as body; on failure the render's error is
// returned and the response is left as it was.
web::HandlerResult renderPage(const PageContext& ctx, const PageLanguage& language,
                              std::string_view view, views::Value data, web::Response& res);
// The same in the language of the page that answers `request`.
web::HandlerResult renderPage(const PageContext& ctx, const web::Request& request,
                              std::string_view view, views::Value data, web::Response& res);

// "/accuracy-notice": the view "accuracy-notice" with the Defaults only.
web::HandlerResult accuracyNotice(const PageContext& ctx, const web::Request& req,
                                  web::Response& res);

}  // namespace solvik
