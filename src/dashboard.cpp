#include "src/dashboard.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace solvik {
namespace {

// A cache.json that cannot be read is an error the next refresh may mend:
// before the first data, a wall tablet comes back by itself.
web::HandlerResult cacheUnreadable(web::Response& res, std::string error) {
    res.setHeader("Refresh", std::to_string(kRetrySeconds));
    return std::unexpected(std::move(error));
}

}  // namespace

views::Value dashboardData(const Config& config, const Week& week) {
    views::Value::List labels;
    views::Value::List greenAmounts;
    views::Value::List consumptions;
    // Every series has one element per day: one allocation each.
    labels.reserve(week.days.size());
    greenAmounts.reserve(week.days.size());
    consumptions.reserve(week.days.size());
    for (const WeekDay& day : week.days) {
        labels.emplace_back(day.label);
        greenAmounts.emplace_back(day.greenAmount);
        consumptions.emplace_back(day.consumption);
    }
    views::Value data;
    data.set("Defaults", getTemplateDefaults(config));
    data.set("Labels", views::Value(std::move(labels)));
    data.set("GreenEnergyPercents", views::Value(std::move(greenAmounts)));
    data.set("EnergyConsumptions", views::Value(std::move(consumptions)));
    data.set("GreenEnergyPercent", week.greenEnergyPercent);
    data.set("PerDayUsage", week.perDayUsage);
    data.set("UpdatedAt", week.updatedAtText);
    data.set("TimeZone", week.timeZone);
    return data;
}

web::HandlerResult renderIndex(const PageContext& ctx, const web::Request& req,
                               web::Response& res) {
    if (!ctx.week) return std::unexpected(std::string("the dashboard has no week to show"));
    auto week = ctx.week->current();
    if (!week) return cacheUnreadable(res, std::move(week.error()));
    // The page differs by language, and by whether ?lang= chose it (its
    // links keep the choice, and only a page chosen by Accept-Language
    // varies with it).
    const PageLanguage language = pageLanguage(ctx, req);
    const std::string key = language.tag + (language.fromQuery ? "?" : "");
    const DashboardPages& pages =
        ctx.dashboard.get(*week, [](const Week&) { return DashboardPages{}; });
    auto kept =
        std::ranges::find(pages.byLanguage, key, &std::pair<std::string, PageAnswer>::first);
    if (kept == pages.byLanguage.end()) {
        web::Response rendered;
        auto done = renderPage(ctx, language, "index", dashboardData(ctx.config, **week), rendered);
        // Every request of this version sends these bytes, shared, not copied.
        rendered.sharedBody = std::make_shared<const std::string>(std::move(rendered.body));
        rendered.body.clear();
        PageAnswer answer = done ? PageAnswer(std::move(rendered))
                                 : PageAnswer(std::unexpected(std::move(done.error())));
        pages.byLanguage.emplace_back(key, std::move(answer));
        kept = std::prev(pages.byLanguage.end());
    }
    const PageAnswer& page = kept->second;
    if (!page) return std::unexpected(page.error());
    res = *page;
    return {};
}

}  // namespace solvik
