// The dashboard request's own work, step by step, with the default theme and
// an eight-day cache.json: reading and decoding the file, building the view
// data, and rendering the page, which a new version of the file costs once;
// then the look at the file that every request makes, and the whole handler
// as the server calls it. The last is the CPU time one "/" costs before the
// server writes the answer.
//
//   build/bench/dashboard-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/views/engine.h"
#include "src/cache.h"
#include "src/dashboard.h"
#include "src/pages.h"
#include "src/week.h"

namespace {

constexpr const char* kEightDays =
    R"([{"date":"13/12","green_energy_percentage":60,"polled_smart_energy_summation":10},)"
    R"({"date":"14/12","green_energy_percentage":62.5,"polled_smart_energy_summation":12.5},)"
    R"({"date":"15/12","green_energy_percentage":70,"polled_smart_energy_summation":9.75},)"
    R"({"date":"16/12","green_energy_percentage":55.5,"polled_smart_energy_summation":11},)"
    R"({"date":"17/12","green_energy_percentage":80,"polled_smart_energy_summation":10.25},)"
    R"({"date":"18/12","green_energy_percentage":45,"polled_smart_energy_summation":13},)"
    R"({"date":"19/12","green_energy_percentage":50,"polled_smart_energy_summation":9.5},)"
    R"({"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}])";

// A folder holding cache.json, removed at exit.
struct CacheFolder {
    CacheFolder() {
        char name[] = "/tmp/solvik-dashboard-bench-XXXXXX";
        path = mkdtemp(name);
        std::ofstream(path / "cache.json") << kEightDays;
    }
    ~CacheFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

const CacheFolder& folder() {
    static CacheFolder f;
    return f;
}

solvik::Config config() {
    solvik::Config c;
    c.Dashboard.Name = "Our home";
    c.Dashboard.Theme = "default";
    return c;
}

// The default theme, loaded once from the source tree.
const views::Engine& engine() {
    static views::Engine* e = [] {
        const char* source = std::getenv("SOLVIK_SOURCE_DIR");
        std::filesystem::path root = source ? source : SOLVIK_SOURCE_ROOT;
        auto* made = new views::Engine(root / "templates/default", ".html");
        made->addFunction("divide", solvik::divideFunction);
        if (auto r = made->load(); !r) std::fprintf(stderr, "views: %s\n", r.error().c_str());
        return made;
    }();
    return *e;
}

void ReadCache(benchmark::State& state) {
    for (auto _ : state) {
        auto cache = solvik::readCache(folder().path);
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(ReadCache);

void ParseCache(benchmark::State& state) {
    for (auto _ : state) {
        auto cache = solvik::parseCache(kEightDays);
        benchmark::DoNotOptimize(cache);
    }
}
BENCHMARK(ParseCache);

// The week of the eight days, as the store makes it from the file.
std::shared_ptr<const solvik::Week> eightDays() {
    return solvik::makeWeek(solvik::parseCache(kEightDays).value(), {});
}

void MakeWeek(benchmark::State& state) {
    const solvik::CacheFile cache = solvik::parseCache(kEightDays).value();
    for (auto _ : state) {
        auto week = solvik::makeWeek(cache, {});
        benchmark::DoNotOptimize(week);
    }
}
BENCHMARK(MakeWeek);

void DashboardData(benchmark::State& state) {
    const solvik::Config c = config();
    const auto week = eightDays();
    for (auto _ : state) {
        auto data = solvik::dashboardData(c, *week);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(DashboardData);

void RenderPage(benchmark::State& state) {
    const solvik::Config c = config();
    const views::Value data = solvik::dashboardData(c, *eightDays());
    for (auto _ : state) {
        auto page = engine().render("index", data, "base");
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(RenderPage);

// What every request costs while the file stays the same: the open, the look
// at its identity and the close.
void CurrentWeek(benchmark::State& state) {
    const solvik::WeekStore store(folder().path);
    for (auto _ : state) {
        auto week = store.current();
        if (!week) state.SkipWithError(week.error().c_str());
        benchmark::DoNotOptimize(week);
    }
}
BENCHMARK(CurrentWeek)->ThreadRange(1, 8);

// The whole handler as the server calls it, with the store and the page of
// the file's version.
void WholeRequest(benchmark::State& state) {
    const solvik::Config c = config();
    const solvik::WeekStore store(folder().path);
    const solvik::PageContext ctx{c, engine(), false, &store};
    const web::Request req;
    for (auto _ : state) {
        web::Response res;
        auto r = solvik::renderIndex(ctx, req, res);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(res);
    }
}
BENCHMARK(WholeRequest);

}  // namespace

BENCHMARK_MAIN();
