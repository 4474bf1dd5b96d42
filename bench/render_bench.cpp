// Rendering one page: a layout and a view of about 17 KB with a dozen loops
// and about a hundred inserted values in text, attributes, URLs and a script,
// the shape of the dashboard with a week of data. The engine and the view
// data are made once; each iteration is one whole render into a fresh buffer.
//
//   build/bench/render-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <string>

#include "lib/views/engine.h"
#include "src/pages.h"

namespace {

using views::Value;

// The engine parses this as "base", and the view's output goes where {{embed}} stands. The
// dashboard name appears twice here, once as the title's text and once as the header link's text.
const char* kLayout = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{.Defaults.DashboardName}}</title>
  <link rel="stylesheet" href="/assets/style.css">
</head>
<body>
  <header class="site-header"><div class="site-header-inner">
    <a class="site-name" href="/">{{.Defaults.DashboardName}}</a>
    <nav class="site-nav" aria-label="Main"><ul>
      {{- range .Defaults.HeaderLinks}}
      <li><a href="{{.Destination}}"{{if .NewTab}} target="_blank" rel="noopener"{{end}} class="{{if .Primary}}button button-primary{{else}}site-link{{end}}">{{.Label}}</a></li>
      {{- end}}
    </ul></nav>
  </div></header>
  <main id="main" class="site-main">
    {{embed}}
  </main>
  <footer class="site-footer"><div class="site-footer-inner">
    <ul class="site-footer-links">
      {{- range .Defaults.FooterLinks}}
      <li><a href="{{.Destination}}" class="site-link">{{.Label}}</a></li>
      {{- end}}
    </ul>
    <p class="site-credit"><a href="/accuracy-notice">About these figures</a> · Made with Solvik</p>
  </div></footer>
</body>
</html>
)";

// The filler paragraph that brings the page to a dashboard's weight.
const char* kProse =
    "<p class=\"dash-note\">Figures are estimates from your meter and the grid's fossil share; "
    "the green part of a day is its use times its green share, and today is still running. "
    "The averages cover the seven finished days and are cut down to hundredths.</p>\n";

// Returns the template parsed as "index"; the names it reads have to match the keys that data()
// sets. The table walks Labels and picks from the other two lists by the same $i, so all three
// lists need the same length. In the joined list of labels, {{if $i}} is false for index 0, which
// keeps a comma from standing before the first one.
std::string view() {
    std::string v = R"(<div class="dash" id="dashboard">
  <section class="dash-figures" aria-label="Seven-day averages">
    <div class="card dash-figure"><h2>Daily use</h2>
      <p><span class="dash-number">{{.PerDayUsage}}</span> kWh, green {{divide .GreenEnergyPercent 100.0}}</p></div>
    <div class="card dash-figure"><h2>Green share</h2>
      <p><span class="dash-number">{{.GreenEnergyPercent}}</span> %</p>
      <div class="dash-meter"><span class="dash-meter-fill" style="width: {{.GreenEnergyPercent}}%"></span></div></div>
  </section>
  <section class="card dash-chart-card">
    <ul class="dash-legend">{{range .Labels}}<li data-day="{{.}}">{{.}}</li>{{end}}</ul>
    <table class="dash-table"><tbody>
    {{- range $i, $label := .Labels}}
      <tr data-label="{{$label}}" data-use="{{index $.EnergyConsumptions $i}}" data-green="{{index $.GreenEnergyPercents $i}}">
        <th scope="row"><a href="/day?d={{$label}}">{{$label}}</a></th>
        <td>{{printf "%.2f" (index $.EnergyConsumptions $i)}}</td>
        <td>{{divide (index $.GreenEnergyPercents $i) (index $.EnergyConsumptions $i)}}</td>
      </tr>
    {{- end}}
    </tbody></table>
    <ol class="dash-use">{{range .EnergyConsumptions}}<li>{{.}}</li>{{end}}</ol>
    <ol class="dash-green">{{range .GreenEnergyPercents}}<li>{{.}}</li>{{end}}</ol>
    <p>{{range $i, $e := .Labels}}{{if $i}}, {{end}}{{$e}}{{end}}</p>
    <select name="day">{{range .Labels}}<option value="{{.}}">{{.}}</option>{{end}}</select>
    <dl>{{range $k, $v := .Stats}}<dt>{{$k}}</dt><dd>{{$v}}</dd>{{end}}</dl>
    <ul class="days">{{range .Labels}}<li><a href="/day/{{.}}" title="Day {{.}}">{{.}}</a></li>{{end}}</ul>
    <nav class="mobile">{{range .Defaults.HeaderLinks}}<a href="{{.Destination}}">{{.Label}}</a>{{end}}</nav>
    {{- range .Notes}}
    <p class="dash-note {{.Kind}}" title="{{.Title}}">{{.Text}}</p>
    {{- end}}
  </section>
)";
    // The paragraph is about 250 bytes, so 55 copies add nearly 14 KB of fixed text, most of the
    // page's weight. The count sets the page size and with it the time measured, so results from
    // different counts don't compare.
    for (int i = 0; i < 55; ++i) v += kProse;
    // Closes the div opened in the first piece, then puts values in script context: three whole
    // lists, and a name inside a quoted string.
    v += R"(</div>
<script>
  const labels = {{.Labels}};
  const use = {{.EnergyConsumptions}};
  const green = {{.GreenEnergyPercents}};
  const name = "{{.Defaults.DashboardName}}";
</script>
)";
    return v;
}

// Builds the one value tree that every iteration renders. The two averages are written in as
// constants and not computed from the lists, so a change to the numbers below leaves them stale.
Value data() {
    Value::List labels, use, green;
    // Seven full days and a partial last one. The first seven uses add up to 76, and 76 / 7 =
    // 10.857, cut down to the 10.85 of PerDayUsage; their shares add up to 423, and 423 / 7 =
    // 60.428, cut down to 60.42.
    const float uses[8] = {10, 12.5f, 9.75f, 11, 10.25f, 13, 9.5f, 4.2f};
    const float shares[8] = {60, 62.5f, 70, 55.5f, 80, 45, 50, 90};
    for (int i = 0; i < 8; ++i) {
        char label[8];
        // Gives "02/03" to "09/03": five characters and the terminator, which fit the 8 bytes. The
        // slash also lands in the view's link paths and query values.
        std::snprintf(label, sizeof label, "%02d/03", i + 2);
        labels.emplace_back(label);
        use.emplace_back(uses[i]);
        // Stored as an amount, not a percentage, despite the key it goes under: the first day
        // gives 60 / 100 * 10 = 6. The view therefore divides it by the day's use.
        green.emplace_back(shares[i] / 100.0f * uses[i]);
    }
    Value notes = Value(Value::List{});
    for (int i = 0; i < 4; ++i) {
        // The quotes in Title land in an attribute and the <, > and & in Text land in element
        // text, so both need escaping.
        notes.push(Value::map({{"Kind", "info"},
                               {"Title", "Note \"" + std::to_string(i) + "\""},
                               {"Text", "Readings <" + std::to_string(i) + "> & more"}}));
    }
    solvik::Config config = solvik::defaultConfig();
    // The angle brackets make the name need escaping in the page title, in the header and in the
    // script's string.
    config.Dashboard.Name = "Our <Home>";
    config.Dashboard.FooterLinks =
        std::vector<solvik::Link>{{"Source", "https://example.org/solvik", true, false},
                                  {"Privacy", "/privacy", false, false}};
    return Value::map({{"Defaults", solvik::getTemplateDefaults(config)},
                       {"Labels", Value(labels)},
                       {"EnergyConsumptions", Value(use)},
                       {"GreenEnergyPercents", Value(green)},
                       {"GreenEnergyPercent", 60.42f},
                       {"PerDayUsage", 10.85f},
                       {"Notes", notes},
                       {"Stats", Value::map({{"Days", 8},
                                             {"Readings", 1440},
                                             {"Highest", 13.0f},
                                             {"Lowest", 4.2f},
                                             {"Sensor", "sensor.meter"},
                                             {"Zone", "Europe/Berlin"}})}});
}

void BM_RenderDashboardPage(benchmark::State& state) {
    views::Engine engine("unused", ".html");
    engine.addFunction("divide", solvik::divideFunction);
    // The || stops at the first failure, so check() runs only once both templates have parsed; a
    // non-empty result from it counts as a failure too.
    if (!engine.parse("base", kLayout) || !engine.parse("index", view()) ||
        !engine.check().empty()) {
        state.SkipWithError("the benchmark's templates do not load");
        return;
    }
    Value d = data();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto page = engine.render("index", d, "base");
        if (!page) {
            // SkipWithError doesn't leave a range-based loop by itself, so the return has to
            // follow it.
            state.SkipWithError(page.error().c_str());
            return;
        }
        bytes = page->size();
        benchmark::DoNotOptimize(page->data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    // Total bytes over the whole run, from which the library reports bytes per second. Multiplying
    // by the last page's size is enough because each iteration renders the same data.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderDashboardPage);

}  // namespace

BENCHMARK_MAIN();
