// /metrics read by the real consumer: promtool's lint of the exposition, and a
// Prometheus server on loopback that scrapes Solvik every second.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;

// How long Prometheus may take to start and to gather its samples.
constexpr auto kPrometheusWait = 60s;
// Samples wanted before the query: a few seconds of scraping every second.
constexpr int kWantedSamples = 3;

// Returns the first member with this name, or nullptr when there is none, so a caller can test the
// result before it goes deeper. The pointer leads into `object` and lasts only as long as that
// value does, which is why the tests keep each parsed document in a variable while they use its
// parts.
const json::Value* member(const json::Value& object, std::string_view name) {
    for (const auto& m : object.members) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

// Solvik in normal mode with an eight-day cache.json; the start-up refresh
// meets a closed port and keeps it.
class Scraped : public ::testing::Test {
  protected:
    // Both files have to be in place before the process starts, because this folder is its working
    // directory. A fatal failure in here, such as a port that does not open in time, makes gtest
    // skip the body of the test.
    void SetUp() override {
        dir.write(
            "config.json",
            R"({"home_assistant":{"base_url":"http://127.0.0.1:)" +
                std::to_string(testsupport::freePort()) +
                R"(","api_key":"k"},"sensors":{"polled_smart_energy_summation":"sensor.meter",)"
                R"("fossil_percentage":"sensor.fossil"},"administrator":{"username":"admin",)"
                R"("password_hash":"x"},"dashboard":{"name":"Our home","theme":"default",)"
                R"("footer_links":null,"header_links":null}})");
        dir.write(
            "cache.json",
            R"([{"date":"19/12","green_energy_percentage":50,"polled_smart_energy_summation":9.5},)"
            R"({"date":"20/12","green_energy_percentage":90,"polled_smart_energy_summation":4.2}])");
        port = testsupport::freePort();
        solvik = std::make_unique<ChildProcess>(testsupport::ProcessOptions{
            testsupport::buildDir() / "solvik", {}, dir.path(), {{"PORT", std::to_string(port)}}});
        ASSERT_TRUE(testsupport::waitForPort(port)) << solvik->stdoutText() << solvik->stderrText();
    }

    std::string metrics() {
        auto r = testsupport::get(port, "/metrics");
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return r ? r->body : "";
    }

    // Members are destroyed in reverse order, so the process object goes before the folder that
    // the process runs in.
    TempDir dir;
    int port = 0;
    std::unique_ptr<ChildProcess> solvik;
};

TEST_F(Scraped, PromtoolFindsNothingToLint) {
    const auto promtool = testsupport::programOnPath("promtool");
    if (promtool.empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package; scripts/setup "
                        "installs it)";
    }
    dir.write("metrics.txt", metrics());
    // The path of promtool travels as $0 of the shell script, so blanks in it need no extra
    // quoting. With exec the shell is replaced, and the exit status checked below is promtool's
    // own.
    ChildProcess lint(testsupport::ProcessOptions{
        "/bin/sh",
        {"-c", "exec \"$0\" check metrics < metrics.txt", promtool.string()},
        dir.path(),
        {}});
    EXPECT_EQ(lint.waitExit(), 0) << lint.stdoutText() << lint.stderrText();
    // A remark fails the test even when the exit status is 0.
    EXPECT_EQ(lint.stdoutText() + lint.stderrText(), "");
}

TEST_F(Scraped, PrometheusGetsTodaysConsumptionAsWeekJsonGivesIt) {
    const auto prometheus = testsupport::programOnPath("prometheus");
    if (prometheus.empty()) {
        GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package; scripts/setup "
                        "installs it)";
    }
    // Today's consumption as /week.json gives it: the literal of the last day.
    auto week = testsupport::get(port, "/week.json");
    ASSERT_TRUE(week.has_value());
    auto parsed = json::parse(week->body);
    ASSERT_TRUE(parsed.has_value()) << week->body;
    const json::Value* days = member(*parsed, "days");
    ASSERT_TRUE(days && !days->items.empty()) << week->body;
    const json::Value* today = member(days->items.back(), "consumption_kwh");
    ASSERT_TRUE(today);
    // Kept as text and not as a number, so that the comparison at the end sees the digits as they
    // were written: 4.2 and 4.20 would differ there, although they are equal as numbers.
    const std::string want = today->text;

    const int prometheusPort = testsupport::freePort();
    dir.write("prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: solvik\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(port) + "']\n");
    ChildProcess server(testsupport::ProcessOptions{
        prometheus,
        {"--config.file=" + (dir.path() / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir.path() / "tsdb").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
        dir.path(),
        {}});
    ASSERT_TRUE(testsupport::waitForPort(prometheusPort, kPrometheusWait)) << server.stderrText();

    // Waits until Prometheus holds a few scrapes, then asks for the value.
    auto query = [&](const std::string& encoded) -> std::optional<json::Value> {
        auto r = testsupport::get(prometheusPort, "/api/v1/query?query=" + encoded);
        // A missing answer, a status other than 200, a body that is not JSON and an empty result
        // all give nullopt. Prometheus answers with an empty result until it has stored a first
        // sample. A caller that gets a value may therefore go straight to data, result and
        // items[0].
        if (!r || r->status != 200) return std::nullopt;
        auto v = json::parse(r->body);
        if (!v) return std::nullopt;
        const json::Value* data = member(*v, "data");
        const json::Value* result = data ? member(*data, "result") : nullptr;
        if (!result || result->items.empty()) return std::nullopt;
        // Hands back the whole document, since `data` and `result` point into `v`, which ends with
        // this call.
        return *v;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPrometheusWait;
    int samples = 0;
    while (samples < kWantedSamples && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        // This is count_over_time(solvik_consumption_today_kwh[1m]), percent-encoded for the URL.
        // At one scrape a second the three wanted samples take about three seconds, well inside
        // the window of one minute.
        auto counted = query("count_over_time%28solvik_consumption_today_kwh%5B1m%5D%29");
        if (!counted) continue;
        const json::Value& first = member(*member(*counted, "data"), "result")->items[0];
        // Each value of an instant query is a pair of the time and the value as a string, so the
        // count stands at index 1.
        samples = std::atoi(member(first, "value")->items[1].text.c_str());
    }
    ASSERT_GE(samples, kWantedSamples) << "Prometheus gathered " << samples << " samples\n"
                                       << server.stderrText();

    auto result = query("solvik_consumption_today_kwh");
    ASSERT_TRUE(result.has_value());
    const json::Value& series = member(*member(*result, "data"), "result")->items[0];
    const json::Value* metric = member(series, "metric");
    ASSERT_TRUE(metric);
    EXPECT_EQ(member(*metric, "job")->text, "solvik");
    // Prometheus labels a series with the address of its target, which ties this one to the solvik
    // that the fixture started.
    EXPECT_EQ(member(*metric, "instance")->text, "127.0.0.1:" + std::to_string(port));
    // [ <time>, "<value>" ]: the value as text, exactly as /week.json writes it.
    const std::string got = member(series, "value")->items[1].text;
    EXPECT_EQ(got, want);
    auto raw = testsupport::get(prometheusPort, "/api/v1/query?query=solvik_consumption_today_kwh");
    std::cout << "Prometheus after " << samples << " scrapes: " << (raw ? raw->body : "")
              << "\n/week.json's last day: " << want << "\n";

    server.kill(SIGTERM);
    // Asks only that the server ends within 20 seconds, whatever its exit status, so that it no
    // longer uses its storage when the folder goes away.
    EXPECT_TRUE(server.waitExit(20s).has_value());
}

}  // namespace
