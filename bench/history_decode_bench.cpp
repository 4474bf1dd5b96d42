// Micro-benchmarks of the history decoding without a network: the streaming
// decoder over an in-memory body of full Home Assistant rows, and the state
// number parser.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lib/numbers/numbers.h"
#include "src/api.h"

namespace {

// `rows` full meter rows, one per second, as Home Assistant writes them.
std::string body(int rows) {
    std::string out = "[[";
    char buf[512];
    for (int i = 0; i < rows; ++i) {
        int s = i % 60, m = (i / 60) % 60, h = (i / 3600) % 24, d = 2 + i / 86400;
        std::snprintf(
            buf, sizeof buf,
            "%s{\"entity_id\":\"sensor.meter\",\"state\":\"%.3f\",\"attributes\":{"
            "\"state_class\":\"total_increasing\",\"unit_of_measurement\":\"kWh\","
            "\"device_class\":\"energy\",\"friendly_name\":\"Smart meter energy "
            "consumption\"},\"last_changed\":\"2024-03-%02dT%02d:%02d:%02d.123456+00:00\","
            "\"last_updated\":\"2024-03-%02dT%02d:%02d:%02d.123456+00:00\"}",
            i ? "," : "", 10234.0 + i * 0.004, d, h, m, s, d, h, m, s);
        out += buf;
    }
    out += "]]";
    return out;
}

void DecodeHistory(benchmark::State& state) {
    const std::string text = body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = solvik::decodeHistory(text, 256 * 1024);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(DecodeHistory)->Arg(100000)->Unit(benchmark::kMillisecond);

void ParseStateNumber(benchmark::State& state) {
    const char* texts[] = {"10234.512", "38.55", "unavailable", "0.001", "1e3", "-12.5"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(numbers::parseStateNumber(texts[i++ % 6]));
    }
}
BENCHMARK(ParseStateNumber);

}  // namespace

BENCHMARK_MAIN();
