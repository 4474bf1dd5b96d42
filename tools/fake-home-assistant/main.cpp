// fake-home-assistant: a stand-in for Home Assistant's REST API, for tests,
// benchmarks and the demo. It answers
//   GET /api/history/period/<start>?filter_entity_id=<ids>&end_time=<end>
//   GET /api/states, GET /api/states/<entity_id>
// like Home Assistant does, from simulated sensors, and can be told to
// misbehave (slow, hanging, error statuses, broken bodies, redirects, ...)
// from the command line or at run time through POST /control. Given the
// Supervisor's token, it also stands in for the Supervisor's proxy of that
// API, the same answers under /core/api/ for that token only, as an add-on
// reaches Home Assistant. Every request it receives is kept for GET /requests.
//
// It speaks HTTP through Boost.Beast directly rather than lib/web: faults
// need control of every byte (reason phrases, cut or reset bodies, framing)
// that the product's server rightly keeps to itself.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/json/json.h"
#include "lib/text/text.h"
#include "lib/web/status.h"
#include "tools/fake-home-assistant/history.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Home Assistant keeps ten days of history by default.
constexpr auto kKeptHistory = std::chrono::days{10};
// Home Assistant compresses only answers larger than this.
constexpr std::size_t kCompressAbove = 1024;
// Limits of a request: requests of ours are small.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1 << 20;
// A hanging answer gives up after this long, whatever the client does.
constexpr auto kHangFor = std::chrono::minutes(10);
// Connections served at once; more are closed at once.
constexpr int kMaxConnections = 512;

struct Fault {
    std::string kind;
    std::string arg;
    std::string entity;  // empty: every request
    int times = -1;      // answers left; -1 for ever
    std::string given;   // as written on the command line
};

// KIND[:ARG][@ENTITY][#TIMES]
std::optional<Fault> parseFault(std::string text) {
    Fault f;
    f.given = text;
    if (auto hash = text.rfind('#'); hash != std::string::npos) {
        f.times = std::atoi(text.c_str() + hash + 1);
        text.resize(hash);
    }
    if (auto at = text.rfind('@'); at != std::string::npos) {
        f.entity = text.substr(at + 1);
        text.resize(at);
    }
    auto colon = text.find(':');
    f.kind = text.substr(0, colon);
    if (colon != std::string::npos) f.arg = text.substr(colon + 1);
    static const char* kKinds[] = {"slow",    "hang",  "status", "notjson",     "truncate",
                                   "cutjson", "reset", "rows",   "redirect",    "numstate",
                                   "nozone",  "empty", "null",   "unavailable", "entities"};
    for (const char* k : kKinds) {
        if (f.kind == k) return f;
    }
    return std::nullopt;
}

// A simulated sensor by the name of its options: --ROLE ID, --ROLE-unit U,
// --ROLE-state-class C, --ROLE-device-class D, --ROLE-name N. An empty ID
// leaves the sensor out, an empty attribute leaves that attribute out.
struct Role {
    std::string name;
    fakeha::SensorSpec spec;
};

std::vector<Role> defaultRoles() {
    using fakeha::SensorKind;
    // The salts keep the fossil share's and the meter's readings those of
    // every earlier version for the same seed.
    return {
        {"fossil",
         {SensorKind::FossilShare, "sensor.grid_fossil_fuel_percentage", "%", "measurement", "",
          "Grid fossil fuel percentage", "DE", 2}},
        {"meter",
         {SensorKind::Meter, "sensor.energy_meter", "kWh", "total_increasing", "energy",
          "Smart meter energy consumption", "", 1}},
        {"power",
         {SensorKind::Power, "sensor.house_power", "W", "measurement", "power", "House power", "",
          3}},
        {"meter-wh",
         {SensorKind::Meter, "sensor.house_energy_wh", "Wh", "total_increasing", "energy",
          "House energy in Wh", "", 4}},
    };
}

// Sets one sensor option; false when `name` is none.
bool setRoleOption(std::vector<Role>& roles, std::string_view name, const std::string& value) {
    for (auto& role : roles) {
        std::string base = "--" + role.name;
        if (!name.starts_with(base)) continue;
        std::string_view rest = name.substr(base.size());
        if (rest.empty()) {
            role.spec.entityId = value;
        } else if (rest == "-unit") {
            role.spec.unit = value;
        } else if (rest == "-state-class") {
            role.spec.stateClass = value;
        } else if (rest == "-device-class") {
            role.spec.deviceClass = value;
        } else if (rest == "-name") {
            role.spec.friendlyName = value;
        } else {
            continue;  // --meter-wh is not an option of --meter
        }
        return true;
    }
    return false;
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 8123;
    std::string token = "demo-token";
    // The Supervisor's token, which it hands an add-on in SUPERVISOR_TOKEN;
    // empty: no /core/api/ (a Home Assistant without a Supervisor).
    std::string supervisorToken;
    std::vector<Role> roles = defaultRoles();
    std::uint64_t seed = 1;
    std::optional<clocks::Instant> now;
    std::string compress = "ha";  // ha (deflate, else gzip), gzip, off
    std::vector<Fault> faults;
    std::string logFile;
    bool verbose = false;
};

void usage() {
    std::fputs(
        "usage: fake-home-assistant [options]\n"
        "  --port N            port on --host (0: any free one; default 8123)\n"
        "  --host ADDR         address to listen on (default 127.0.0.1)\n"
        "  --token T           the long-lived access token accepted (default demo-token)\n"
        "  --supervisor-token T  also answer under /core/api/ as the Supervisor's proxy,\n"
        "                      for this token only\n"
        "  --fossil ID         entity id of the fossil-share sensor (%)\n"
        "  --meter ID          entity id of the energy meter (kWh)\n"
        "  --power ID          entity id of a power sensor (W)\n"
        "  --meter-wh ID       entity id of a second energy meter (Wh)\n"
        "                      (an empty ID leaves that sensor out)\n"
        "  --ROLE-unit U, --ROLE-state-class C, --ROLE-device-class D, --ROLE-name N\n"
        "                      that sensor's attributes (ROLE: fossil, meter, power,\n"
        "                      meter-wh; empty: left out)\n"
        "  --seed N            seed of the simulated history (default 1)\n"
        "  --now TIME          a fixed current time (RFC 3339); default the real clock\n"
        "  --compress MODE     ha (deflate or gzip when offered), gzip, off\n"
        "  --fault FAULT       KIND[:ARG][@ENTITY][#TIMES], repeatable. Kinds: slow:MS, hang,\n"
        "                      status:CODE[:REASON], notjson, truncate, cutjson, reset,\n"
        "                      rows:N, redirect:N, numstate, nozone, empty, null, unavailable,\n"
        "                      entities:N (N more sensors in GET /api/states)\n"
        "  --log FILE          append every request as a JSON line\n"
        "  --verbose           print each request line\n"
        "Run time: POST /control?fault=FAULT | ?clear | ?now=TIME|real | ?compress=MODE;\n"
        "GET /requests (JSON lines), DELETE /requests.\n",
        stderr);
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// The decoded values of a query string, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        out.emplace_back(percentDecode(part.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string()
                                                      : percentDecode(part.substr(eq + 1), true));
    }
    return out;
}

std::optional<std::string> queryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view name) {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Home Assistant's lenient date-time reading: a blank for "T", no zone
// meaning UTC, +hhmm for +hh:mm.
std::optional<clocks::Instant> parseHaTime(std::string s) {
    if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
    bool hasZone =
        s.ends_with("Z") || (s.size() > 19 && s.find_first_of("+-", 19) != std::string::npos);
    if (!hasZone) {
        s += "Z";
    } else if (s.size() > 5 && s[s.size() - 5] != ':' &&
               (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) {
        s.insert(s.size() - 2, ":");
    }
    auto t = clocks::parseRfc3339(s);
    if (!t) return std::nullopt;
    return t->instant;
}

std::string compressed(std::string_view body, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, body.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool offers(std::string_view acceptEncoding, std::string_view coding) {
    std::size_t start = 0;
    while (start < acceptEncoding.size()) {
        auto comma = acceptEncoding.find(',', start);
        std::string_view item = acceptEncoding.substr(start, comma - start);
        start = comma == std::string_view::npos ? acceptEncoding.size() : comma + 1;
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        std::string_view name = item.substr(0, item.find(';'));
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name == coding)
            return item.find("q=0") == std::string_view::npos ||
                   item.find("q=0.") != std::string_view::npos;
    }
    return false;
}

struct Reply {
    int status = 200;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body = std::make_shared<std::string>();
    enum class Ending { Whole, Truncate, Reset } ending = Ending::Whole;
    std::chrono::milliseconds delay{0};
    bool hang = false;
};

Reply textReply(int status, std::string body, std::string type = "text/plain; charset=utf-8") {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::make_shared<std::string>(std::move(body));
    return r;
}

class FakeHomeAssistant {
  public:
    explicit FakeHomeAssistant(Options o) : options_(std::move(o)) {
        clocks::Instant start = now() - kKeptHistory;
        for (const auto& role : options_.roles) {
            if (!role.spec.entityId.empty()) sensors_.emplace_back(role.spec, options_.seed, start);
        }
        faults_ = options_.faults;
        if (!options_.logFile.empty()) log_ = std::fopen(options_.logFile.c_str(), "a");
    }

    Reply handle(const bhttp::request<bhttp::string_body>& req) {
        record(req);
        std::string target(req.target());
        auto qmark = target.find('?');
        std::string path = target.substr(0, qmark);
        auto query = parseQuery(qmark == std::string::npos ? "" : target.substr(qmark + 1));

        if (path == "/control") return control(req, query);
        if (path == "/requests") return requests(req);
        // The Supervisor's proxy: Home Assistant's API under /core, for the
        // Supervisor's token; a Home Assistant's own tokens are unknown there.
        const std::string* token = &options_.token;
        if (path == "/core/api" || path.starts_with("/core/api/")) {
            if (options_.supervisorToken.empty()) return textReply(404, "404: Not Found");
            path.erase(0, std::string_view("/core").size());
            token = &options_.supervisorToken;
        }
        if (!authorized(req, *token)) return textReply(401, "401: Unauthorized");
        if (path == "/api" || path == "/api/") {
            return textReply(200, R"({"message":"API running."})", "application/json");
        }
        constexpr std::string_view kStates = "/api/states";
        if (path == kStates || path.starts_with(std::string(kStates) + "/")) {
            if (req.method() != bhttp::verb::get) return textReply(405, "405: Method Not Allowed");
            if (path == kStates) return states(req, std::nullopt);
            std::string id =
                text::asciiLower(percentDecode(path.substr(kStates.size() + 1), false));
            if (id.empty()) return textReply(404, "404: Not Found");
            return states(req, id);
        }
        constexpr std::string_view kPeriod = "/api/history/period";
        if (path == kPeriod || path.starts_with(std::string(kPeriod) + "/")) {
            if (req.method() != bhttp::verb::get) return textReply(405, "405: Method Not Allowed");
            std::string start = path.size() > kPeriod.size()
                                    ? percentDecode(path.substr(kPeriod.size() + 1), false)
                                    : std::string();
            return history(req, target, start, query);
        }
        return textReply(404, "404: Not Found");
    }

  private:
    clocks::Instant now() {
        std::lock_guard lock(mutex_);
        return nowLocked();
    }
    clocks::Instant nowLocked() const {
        return fixedNow_ ? *fixedNow_ : options_.now ? *options_.now : clocks::systemClock().now();
    }

    static bool authorized(const bhttp::request<bhttp::string_body>& req,
                           const std::string& token) {
        auto it = req.find(bhttp::field::authorization);
        return it != req.end() && it->value() == "Bearer " + token;
    }

    void record(const bhttp::request<bhttp::string_body>& req) {
        std::string line = "{\"method\":";
        json::appendString(line, std::string(req.method_string()));
        line += ",\"target\":";
        json::appendString(line, std::string(req.target()));
        line += ",\"headers\":[";
        bool first = true;
        for (const auto& field : req) {
            if (!first) line += ',';
            first = false;
            line += '[';
            json::appendString(line, std::string(field.name_string()));
            line += ',';
            json::appendString(line, std::string(field.value()));
            line += ']';
        }
        line += "]}";
        if (options_.verbose) {
            std::printf("%s %s\n", std::string(req.method_string()).c_str(),
                        std::string(req.target()).c_str());
            std::fflush(stdout);
        }
        std::lock_guard lock(mutex_);
        // The log holds what a Home Assistant would see, not the test's own plumbing.
        std::string_view t = req.target();
        if (t.starts_with("/requests") || t.starts_with("/control")) return;
        requests_.push_back(line);
        if (log_) {
            std::fprintf(log_, "%s\n", line.c_str());
            std::fflush(log_);
        }
    }

    Reply requests(const bhttp::request<bhttp::string_body>& req) {
        std::lock_guard lock(mutex_);
        if (req.method() == bhttp::verb::delete_) {
            requests_.clear();
            return textReply(200, "ok\n");
        }
        std::string body;
        for (const auto& l : requests_) body += l + "\n";
        return textReply(200, body, "application/x-ndjson");
    }

    Reply control(const bhttp::request<bhttp::string_body>& req,
                  const std::vector<std::pair<std::string, std::string>>& query) {
        std::lock_guard lock(mutex_);
        if (req.method() == bhttp::verb::post) {
            for (const auto& [k, v] : query) {
                if (k == "clear") {
                    faults_.clear();
                } else if (k == "fault") {
                    auto f = parseFault(v);
                    if (!f) return textReply(400, "unknown fault " + v + "\n");
                    faults_.push_back(*f);
                } else if (k == "now") {
                    if (v == "real") {
                        fixedNow_.reset();
                        options_.now.reset();
                    } else {
                        auto t = clocks::parseRfc3339(v);
                        if (!t) return textReply(400, t.error() + "\n");
                        fixedNow_ = t->instant;
                    }
                } else if (k == "compress") {
                    options_.compress = v;
                } else {
                    return textReply(400, "unknown setting " + k + "\n");
                }
            }
            hangs_.notify_all();
        }
        std::string body = "{\"now\":\"" + fakeha::haTime(nowLocked()) + "\",\"compress\":";
        json::appendString(body, options_.compress);
        body += ",\"faults\":[";
        for (std::size_t i = 0; i < faults_.size(); ++i) {
            if (i) body += ',';
            json::appendString(body, faults_[i].given);
        }
        body += "]}\n";
        return textReply(200, body, "application/json");
    }

    // The faults that apply to a request for `entities`, each used up once.
    std::vector<Fault> takeFaults(const std::vector<std::string>& entities) {
        std::lock_guard lock(mutex_);
        std::vector<Fault> out;
        for (auto& f : faults_) {
            bool applies = f.entity.empty() ||
                           std::find(entities.begin(), entities.end(), f.entity) != entities.end();
            if (!applies || f.times == 0) continue;
            out.push_back(f);
            if (f.times > 0) --f.times;
        }
        std::erase_if(faults_, [](const Fault& f) { return f.times == 0; });
        return out;
    }

  public:
    // Waits while a hanging answer is due: until the process ends or the
    // faults are changed.
    void hang() {
        std::unique_lock lock(mutex_);
        hangs_.wait_for(lock, kHangFor);
    }

  private:
    static const Fault* find(const std::vector<Fault>& faults, std::string_view kind) {
        for (const auto& f : faults) {
            if (f.kind == kind) return &f;
        }
        return nullptr;
    }

    // The answer of a "status" or "notjson" fault, which stands in for any.
    static std::optional<Reply> failedAnswer(const std::vector<Fault>& faults) {
        if (const Fault* f = find(faults, "status")) {
            auto colon = f->arg.find(':');
            int code = std::atoi(f->arg.substr(0, colon).c_str());
            Reply r = textReply(code, code == 204 ? "" : std::to_string(code) + ": fault\n");
            r.reason = colon == std::string::npos ? std::string(web::reasonPhrase(code))
                                                  : f->arg.substr(colon + 1);
            return r;
        }
        if (find(faults, "notjson")) {
            return textReply(200,
                             "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad "
                             "Gateway</h1><hr><center>nginx</center></body></html>\n",
                             "text/html");
        }
        return std::nullopt;
    }

    // GET /api/states (`id` absent): every sensor's state object, in the
    // order they were set up; GET /api/states/<id>: that sensor's, or 404.
    // The faults slow, hang, status, notjson, truncate and reset apply here
    // too (@ENTITY: the one asked for), and entities:N adds N made-up
    // entities to the list (a large home); the others belong to the history.
    Reply states(const bhttp::request<bhttp::string_body>& req,
                 const std::optional<std::string>& id) {
        std::vector<Fault> faults =
            takeFaults(id ? std::vector<std::string>{*id} : std::vector<std::string>{});
        Reply r;
        for (const auto& f : faults) {
            if (f.kind == "slow") r.delay += std::chrono::milliseconds(std::atoi(f.arg.c_str()));
        }
        r.hang = find(faults, "hang") != nullptr;
        if (auto failed = failedAnswer(faults)) {
            failed->delay = r.delay;
            failed->hang = r.hang;
            return *failed;
        }
        clocks::Instant current = now();
        auto body = std::make_shared<std::string>();
        {
            std::lock_guard lock(mutex_);
            if (!id) *body += '[';
            bool found = false;
            for (auto& s : sensors_) {
                if (id && s.entityId() != *id) continue;
                s.extendTo(current);
                if (found) *body += ',';
                fakeha::appendStateObject(*body, s, current);
                found = true;
                if (id) break;
            }
            if (const Fault* f = find(faults, "entities"); f && !id) {
                appendMadeUpStates(*body, std::strtoull(f->arg.c_str(), nullptr, 10), found,
                                   current);
            }
            if (!id) *body += ']';
            if (id && !found) {
                Reply missing = jsonMessage(404, "Entity not found.");
                missing.delay = r.delay;
                missing.hang = r.hang;
                return missing;
            }
        }
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        compress(req, r, false);
        if (find(faults, "truncate")) r.ending = Reply::Ending::Truncate;
        if (find(faults, "reset")) r.ending = Reply::Ending::Reset;
        return r;
    }

    // `count` state objects of a large home, after the sensors (`any`: the
    // list holds one already): sensor.made_up_<i>, in turn a share in % and a
    // meter total in kWh, each with a name and a few attributes.
    static void appendMadeUpStates(std::string& out, std::uint64_t count, bool any,
                                   clocks::Instant current) {
        const std::string when = fakeha::haTime(current);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (any || i) out += ',';
            const std::string n = std::to_string(i);
            const bool share = i % 2 == 0;
            out += "{\"entity_id\":\"sensor.made_up_" + n + "\",\"state\":\"" + n +
                   ".5\",\"attributes\":{\"state_class\":\"" +
                   (share ? "measurement" : "total_increasing") + "\",\"unit_of_measurement\":\"" +
                   (share ? "%" : "kWh") + "\",\"friendly_name\":\"Made-up sensor " + n +
                   " of a large home\",\"icon\":\"mdi:flash\"},\"last_changed\":\"" + when +
                   "\",\"last_updated\":\"" + when +
                   "\",\"context\":{\"id\":\"01HQ0000000000000000000000\",\"parent_id\":null,"
                   "\"user_id\":null}}";
        }
    }

    // The entity ids of filter_entity_id: split at commas, lowered, trimmed.
    static std::vector<std::string> entityIds(const std::string& ids) {
        std::vector<std::string> entities;
        std::string lower = text::asciiLower(ids);
        std::size_t start = 0;
        while (start <= lower.size()) {
            auto comma = lower.find(',', start);
            if (comma == std::string::npos) comma = lower.size();
            std::string id = lower.substr(start, comma - start);
            while (!id.empty() && id.front() == ' ') id.erase(0, 1);
            while (!id.empty() && id.back() == ' ') id.pop_back();
            entities.push_back(id);
            start = comma + 1;
        }
        return entities;
    }

    // The redirect fault: a 302 to the same target with the next redirect_hop,
    // until the fault's number of hops is reached (then nullopt).
    static std::optional<Reply> redirectHop(
        const Fault& fault, const std::string& target,
        const std::vector<std::pair<std::string, std::string>>& query) {
        int hops = std::atoi(fault.arg.c_str());
        int hop = std::atoi(queryValue(query, "redirect_hop").value_or("0").c_str());
        if (hop >= hops) return std::nullopt;
        std::string next = target;
        std::string mark = "redirect_hop=" + std::to_string(hop);
        if (auto at = next.find(mark); at != std::string::npos) {
            next.replace(at, mark.size(), "redirect_hop=" + std::to_string(hop + 1));
        } else {
            next += (next.find('?') == std::string::npos ? "?" : "&");
            next += "redirect_hop=1";
        }
        Reply r = textReply(302, "");
        r.headers.emplace_back("Location", next);
        return r;
    }

    Reply history(const bhttp::request<bhttp::string_body>& req, const std::string& target,
                  const std::string& startText,
                  const std::vector<std::pair<std::string, std::string>>& query) {
        auto ids = queryValue(query, "filter_entity_id");
        const std::vector<std::string> entities =
            ids ? entityIds(*ids) : std::vector<std::string>{};
        std::vector<Fault> faults = takeFaults(entities);
        std::chrono::milliseconds delay{0};
        for (const auto& f : faults) {
            if (f.kind == "slow") delay += std::chrono::milliseconds(std::atoi(f.arg.c_str()));
        }
        auto finish = [&](Reply r) {
            r.delay = delay;
            if (find(faults, "hang")) r.hang = true;
            return r;
        };
        if (const Fault* f = find(faults, "redirect")) {
            if (auto r = redirectHop(*f, target, query)) return finish(*r);
        }
        if (auto r = failedAnswer(faults)) return finish(*r);

        clocks::Instant current = now();
        std::optional<clocks::Instant> start = startText.empty()
                                                   ? std::optional(current - std::chrono::days{1})
                                                   : parseHaTime(startText);
        if (!start) return finish(jsonMessage(400, "Invalid datetime"));
        std::optional<clocks::Instant> end = *start + std::chrono::days{1};
        if (auto e = queryValue(query, "end_time")) {
            end = parseHaTime(*e);
            if (!end) return finish(jsonMessage(400, "Invalid end_time"));
        }
        if (!ids) return finish(jsonMessage(400, "filter_entity_id is missing"));
        for (const auto& id : entities) {
            if (!fakeha::validEntityId(id)) {
                return finish(jsonMessage(400, "Invalid filter_entity_id"));
            }
        }

        fakeha::RowForm form{find(faults, "numstate") != nullptr, find(faults, "nozone") != nullptr,
                             find(faults, "unavailable") != nullptr};
        std::shared_ptr<std::string> body = std::make_shared<std::string>();
        std::shared_ptr<const std::string> kept;  // a large answer built before
        if (find(faults, "null")) {
            *body = "null";
        } else if (find(faults, "empty")) {
            *body = "[]";
        } else if (const Fault* f = find(faults, "rows")) {
            kept = manyRows(entities, *start, std::min(*end, current),
                            std::strtoull(f->arg.c_str(), nullptr, 10), form);
        } else {
            std::lock_guard lock(mutex_);
            *body += '[';
            bool any = false;
            for (const auto& id : entities) {
                for (auto& s : sensors_) {
                    if (s.entityId() != id) continue;
                    s.extendTo(current);
                    std::string list;
                    if (!fakeha::appendHistory(list, s, *start, *end, current, form)) continue;
                    if (any) *body += ',';
                    *body += list;
                    any = true;
                }
            }
            *body += ']';
        }
        if (find(faults, "cutjson")) body->resize(body->size() / 2);

        Reply r;
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = kept ? kept : body;
        compress(req, r, kept != nullptr);
        if (find(faults, "truncate")) r.ending = Reply::Ending::Truncate;
        if (find(faults, "reset")) r.ending = Reply::Ending::Reset;
        return finish(r);
    }

    // A large answer: the same body is kept for repeated identical requests.
    std::shared_ptr<const std::string> manyRows(const std::vector<std::string>& entities,
                                                clocks::Instant start, clocks::Instant end,
                                                std::uint64_t count, const fakeha::RowForm& form) {
        std::string key = std::to_string(start.time_since_epoch().count()) + "/" +
                          std::to_string(end.time_since_epoch().count()) + "/" +
                          std::to_string(count) + "/" + std::to_string(form.numericState) +
                          std::to_string(form.unavailable) + std::to_string(form.zonelessTimes);
        for (const auto& e : entities) key += "/" + e;
        std::lock_guard lock(mutex_);
        if (key == manyKey_) return manyBody_;
        std::string body = "[";
        bool any = false;
        for (const auto& id : entities) {
            for (const auto& s : sensors_) {
                if (s.entityId() != id) continue;
                if (any) body += ',';
                fakeha::appendManyRows(body, s, start, end, count, form);
                any = true;
            }
        }
        body += ']';
        manyKey_ = key;
        manyBody_ = std::make_shared<std::string>(std::move(body));
        manyPacked_.clear();
        return manyBody_;
    }

    static Reply jsonMessage(int status, std::string_view message) {
        std::string body = "{\"message\":";
        json::appendString(body, message);
        body += "}";
        return textReply(status, body, "application/json");
    }

    // Compresses the body as Home Assistant does; `keep` keeps the result for
    // the next identical large answer.
    void compress(const bhttp::request<bhttp::string_body>& req, Reply& r, bool keep) {
        std::string mode;
        {
            std::lock_guard lock(mutex_);
            mode = options_.compress;
        }
        if (mode == "off" || r.body->size() <= kCompressAbove) return;
        auto it = req.find(bhttp::field::accept_encoding);
        if (it == req.end()) return;
        std::string_view offered = it->value();
        int bits = 0;
        std::string coding;
        if (mode == "ha" && offers(offered, "deflate")) {
            bits = 15;  // zlib-wrapped, as aiohttp writes it
            coding = "deflate";
        } else if (offers(offered, "gzip")) {
            bits = 31;
            coding = "gzip";
        }
        if (bits == 0) return;
        r.headers.emplace_back("Content-Encoding", coding);
        if (keep) {
            std::lock_guard lock(mutex_);
            auto& packed = manyPacked_[coding];
            if (!packed) packed = std::make_shared<std::string>(compressed(*r.body, bits));
            r.body = packed;
            return;
        }
        r.body = std::make_shared<std::string>(compressed(*r.body, bits));
    }

    Options options_;
    std::mutex mutex_;
    std::condition_variable hangs_;
    std::optional<clocks::Instant> fixedNow_;
    std::vector<fakeha::Sensor> sensors_;
    std::vector<Fault> faults_;
    std::vector<std::string> requests_;
    std::string manyKey_;
    std::shared_ptr<const std::string> manyBody_;
    std::map<std::string, std::shared_ptr<const std::string>> manyPacked_;
    std::FILE* log_ = nullptr;
};

std::atomic<int> liveConnections{0};

void writeAll(tcp::socket& socket, std::string_view bytes, beast::error_code& ec) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

void serve(FakeHomeAssistant& fake, tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        bhttp::read(socket, buffer, parser, ec);
        if (ec) break;
        auto req = parser.release();
        Reply r = fake.handle(req);
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        if (r.hang) {
            fake.hang();
            break;
        }
        if (r.reason.empty()) r.reason = web::reasonPhrase(r.status);
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        bool bodyless = r.status == 204 || r.status == 304;
        if (!bodyless) head += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
        bool keepAlive = req.keep_alive() && r.ending == Reply::Ending::Whole;
        if (!keepAlive) head += "Connection: close\r\n";
        head += "\r\n";
        writeAll(socket, head, ec);
        if (ec) break;
        std::string_view body = bodyless ? std::string_view{} : std::string_view(*r.body);
        if (req.method() == bhttp::verb::head) body = {};
        if (r.ending != Reply::Ending::Whole) body = body.substr(0, body.size() / 2);
        writeAll(socket, body, ec);
        if (ec) break;
        if (r.ending == Reply::Ending::Reset) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            break;
        }
        if (!keepAlive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (auto eq = a.find('='); eq != std::string::npos && a.starts_with("--")) {
                return a.substr(eq + 1);
            }
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        std::string name = a.substr(0, a.find('='));
        if (name == "--help" || name == "-h") {
            usage();
            std::exit(0);
        } else if (name == "--verbose") {
            o.verbose = true;
            continue;
        }
        auto v = value();
        if (!v) {
            std::fprintf(stderr, "fake-home-assistant: %s needs a value\n", name.c_str());
            return false;
        }
        if (name == "--port") {
            o.port = std::atoi(v->c_str());
        } else if (name == "--host") {
            o.host = *v;
        } else if (name == "--token") {
            o.token = *v;
        } else if (name == "--supervisor-token") {
            o.supervisorToken = *v;
        } else if (setRoleOption(o.roles, name, *v)) {
            // a sensor's id or attribute
        } else if (name == "--seed") {
            o.seed = std::strtoull(v->c_str(), nullptr, 10);
        } else if (name == "--now") {
            auto t = clocks::parseRfc3339(*v);
            if (!t) {
                std::fprintf(stderr, "fake-home-assistant: --now: %s\n", t.error().c_str());
                return false;
            }
            o.now = t->instant;
        } else if (name == "--compress") {
            o.compress = *v;
        } else if (name == "--fault") {
            auto f = parseFault(*v);
            if (!f) {
                std::fprintf(stderr, "fake-home-assistant: unknown fault %s\n", v->c_str());
                return false;
            }
            o.faults.push_back(*f);
        } else if (name == "--log") {
            o.logFile = *v;
        } else {
            std::fprintf(stderr, "fake-home-assistant: unknown option %s\n", name.c_str());
            usage();
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseArgs(argc, argv, options)) return 2;

    asio::io_context io;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(options.host, ec),
                           static_cast<unsigned short>(options.port));
    if (ec) {
        std::fprintf(stderr, "fake-home-assistant: bad --host %s\n", options.host.c_str());
        return 2;
    }
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "fake-home-assistant: listen %s:%d: %s\n", options.host.c_str(),
                     options.port, ec.message().c_str());
        return 1;
    }
    FakeHomeAssistant fake(options);
    auto bound = acceptor.local_endpoint();
    std::printf("listening on %s:%u\n", bound.address().to_string().c_str(), bound.port());
    std::fflush(stdout);

    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        if (liveConnections.load() >= kMaxConnections) continue;  // closed by the destructor
        socket.set_option(tcp::no_delay(true), ec);
        ++liveConnections;
        std::thread([&fake, s = std::move(socket)]() mutable {
            serve(fake, std::move(s));
            --liveConnections;
        }).detach();
    }
}
