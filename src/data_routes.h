#pragma once
// The week as data: /week.csv, /week.json and /metrics, each answered from the
// one week that the store holds (and with the dashboard's own figures), and
// /healthz. All public; GET (and so HEAD). A cache.json that cannot be read is
// the error, as on "/". Safe to call from many threads at once.

#include <string>
#include <string_view>

#include "lib/web/http.h"
#include "src/metrics.h"
#include "src/week.h"
#include "src/week_memo.h"

namespace solvik {

// What the data routes read, and the downloads they made of each version.
struct DataContext {
    const WeekStore& week;
    std::string_view version;  // the program's, for solvik_build_info
    const RefreshMetrics& refresh;
    ProcessSampler& process;
    WeekMemo<std::string> csv;
    WeekMemo<std::string> json;
};

// "/week.csv": text/csv; charset=utf-8, as an attachment named after the last day.
web::HandlerResult weekCsvRoute(const DataContext& ctx, const web::Request& req,
                                web::Response& res);
// "/week.json": application/json.
web::HandlerResult weekJsonRoute(const DataContext& ctx, const web::Request& req,
                                 web::Response& res);
// "/metrics": the Prometheus text format 0.0.4.
web::HandlerResult metricsRoute(const DataContext& ctx, const web::Request& req,
                                web::Response& res);
// "/healthz": 200 "ok" whenever the server serves, whatever the data's state:
// a supervisor that restarts Solvik cannot bring back Home Assistant.
web::HandlerResult healthRoute(const web::Request& req, web::Response& res);

}  // namespace solvik
