#include "src/data_routes.h"

#include <chrono>
#include <cstdint>
#include <memory>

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
    answer(res, "text/csv; charset=utf-8", ctx.csv.get(*week, weekCsv));
    res.setHeader("Content-Disposition",
                  "attachment; filename=\"" + weekCsvFileName(**week) + "\"");
    return {};
}

web::HandlerResult weekJsonRoute(const DataContext& ctx, const web::Request&, web::Response& res) {
    auto week = ctx.week.current();
    if (!week) return std::unexpected(std::move(week.error()));
    answer(res, "application/json", ctx.json.get(*week, weekJson));
    return {};
}

namespace {

// The last /metrics text that a thread made, and what it was made of; made
// again when the week, the refresh figures or the process figures changed
// (the week's part only when the week did).
// The process figures are asked for once per sampling interval per thread,
// so that a scrape takes no lock shared with the other threads.
struct MetricsSlot {
    // The context's parts it was made from.
    const WeekStore* store = nullptr;
    const RefreshMetrics* refresh = nullptr;
    const ProcessSampler* sampler = nullptr;
    std::string version;
    std::shared_ptr<const Week> week;
    std::string weekPart;
    std::uint64_t refreshChanges = 0;
    ProcessFigures process;
    std::chrono::steady_clock::time_point processAt;
    std::string text;
};
thread_local MetricsSlot metricsSlot;

}  // namespace

web::HandlerResult metricsRoute(const DataContext& ctx, const web::Request&, web::Response& res) {
    auto week = ctx.week.current();
    if (!week) return std::unexpected(std::move(week.error()));
    MetricsSlot& slot = metricsSlot;
    const auto now = std::chrono::steady_clock::now();
    const bool sameContext = slot.store == &ctx.week && slot.refresh == &ctx.refresh &&
                             slot.sampler == &ctx.process && slot.version == ctx.version;
    bool stale = !sameContext || slot.week != *week;
    if (!sameContext || now - slot.processAt >= ctx.process.interval()) {
        const ProcessFigures process = ctx.process.get();
        stale = stale || process != slot.process;
        slot.process = process;
        slot.processAt = now;
    }
    // Read before the snapshot: a change between the two makes the next
    // request build again, never keeps an old text.
    const std::uint64_t changes = ctx.refresh.changes();
    if (stale || changes != slot.refreshChanges) {
        if (slot.week != *week) slot.weekPart = weekMetrics(**week);
        slot.text = metricsText(ctx.version, slot.weekPart, ctx.refresh.snapshot(), slot.process);
        slot.store = &ctx.week;
        slot.refresh = &ctx.refresh;
        slot.sampler = &ctx.process;
        slot.version = ctx.version;
        slot.week = *week;
        slot.refreshChanges = changes;
    }
    answer(res, kMetricsContentType, slot.text);
    return {};
}

web::HandlerResult healthRoute(const web::Request&, web::Response& res) {
    answer(res, "text/plain; charset=utf-8", "ok");
    return {};
}

}  // namespace solvik
