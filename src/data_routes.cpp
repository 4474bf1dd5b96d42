#include "src/data_routes.h"

#include "src/week_export.h"

namespace solvik {
namespace {

void answer(web::Response& res, const char* contentType, std::string body) {
    res.status = 200;
    res.setHeader("Content-Type", contentType);
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::move(body);
}

}  // namespace

web::HandlerResult weekCsvRoute(const DataContext& ctx, const web::Request&, web::Response& res) {
    auto week = ctx.week.current();
    if (!week) return std::unexpected(std::move(week.error()));
    const Week& w = **week;
    answer(res, "text/csv; charset=utf-8", w.csv.get([&] { return weekCsv(w); }));
    res.setHeader("Content-Disposition", "attachment; filename=\"" + weekCsvFileName(w) + "\"");
    return {};
}

web::HandlerResult weekJsonRoute(const DataContext& ctx, const web::Request&, web::Response& res) {
    auto week = ctx.week.current();
    if (!week) return std::unexpected(std::move(week.error()));
    const Week& w = **week;
    answer(res, "application/json", w.json.get([&] { return weekJson(w); }));
    return {};
}

web::HandlerResult metricsRoute(const DataContext& ctx, const web::Request&, web::Response& res) {
    auto week = ctx.week.current();
    if (!week) return std::unexpected(std::move(week.error()));
    const Week& w = **week;
    const std::string& weekPart = w.metrics.get([&] { return weekMetrics(w); });
    answer(res, kMetricsContentType,
           metricsText(ctx.version, weekPart, ctx.refresh.snapshot(), ctx.process.get()));
    return {};
}

web::HandlerResult healthRoute(const web::Request&, web::Response& res) {
    answer(res, "text/plain; charset=utf-8", "ok");
    return {};
}

}  // namespace solvik
