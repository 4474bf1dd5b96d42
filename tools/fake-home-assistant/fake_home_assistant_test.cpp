// fake-home-assistant as its clients meet it: the real binary on loopback,
// asked over real sockets. The states endpoints with the sensors' attributes
// as the command line sets them, and the Supervisor's proxy under /core/api/
// with the Supervisor's token only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HttpResponse;

// The two tokens differ so that a test can tell which paths accept which. kNow is passed as --now
// and is also where kHistory's window ends, so the history runs up to the moment the states are
// asked for.
constexpr const char* kToken = "long-lived-token";
constexpr const char* kSupervisorToken = "supervisor-token";
constexpr const char* kNow = "2024-03-09T10:15:30Z";
constexpr const char* kHistory =
    "/api/history/period/2024-03-09T00:00:00Z?filter_entity_id=sensor.meter"
    "&end_time=2024-03-09T10:15:30Z";

// One fake on a free port with these arguments after the common ones.
class Fake {
  public:
    // Starts the server and learns its port from what it prints: port 0 asks the system for a free
    // one. port() stays 0 when no line arrives in time or the child ends early, so each test
    // checks it first and shows stderrText() as the reason.
    explicit Fake(std::vector<std::string> args) {
        std::vector<std::string> all = {"--port", "0", "--token", kToken, "--now", kNow};
        all.insert(all.end(), args.begin(), args.end());
        process_ = std::make_unique<ChildProcess>(testsupport::ProcessOptions{
            testsupport::buildDir() / "fake-home-assistant", all, {}, {}});
        if (!process_->waitForStdout("\n")) return;
        std::string out = process_->stdoutText();
        // The port is what follows the last colon, and atoi stops at the line end: output ending
        // in ":41873" and a newline gives 41873.
        port_ = std::atoi(out.substr(out.rfind(':') + 1).c_str());
    }
    int port() const { return port_; }
    std::string stderrText() const { return process_->stderrText(); }

    // An empty token sends no Authorization header at all, which is how the no-token case is
    // asked. When fetch yields nothing the caller gets a default HttpResponse, so there is no null
    // to check.
    HttpResponse get(const std::string& target, const std::string& token,
                     const std::string& method = "GET") const {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        auto r = testsupport::fetch(port_, {method, target, headers, {}});
        return r ? *r : HttpResponse{};
    }

  private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// Returns the first member of that name, or null. The pointer reaches into `object`, so the parsed
// document must outlive it.
const json::Value* member(const json::Value& object, std::string_view name) {
    for (const auto& m : object.members) {
        if (m.name == name) return &m.value;
    }
    return nullptr;
}

// An absent member and one that is not a string both read as "(none)", which lets a table of
// expected values state that an attribute is missing.
std::string text(const json::Value& object, std::string_view name) {
    const json::Value* v = member(object, name);
    return v && v->kind == json::Kind::String ? v->text : "(none)";
}

// Keeps the document's order, so comparing the result checks the order of the keys as well as
// their presence.
std::vector<std::string> names(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& m : object.members) out.push_back(m.name);
    return out;
}

// The sensors of a household and the mistakes its picker must see: the
// meter in MWh under a name of the household's, a power sensor without a
// state class, a meter without any unit, the Wh meter left out.
const std::vector<std::string> kSensorArgs = {
    "--fossil",
    "sensor.fossil",
    "--meter",
    "sensor.meter",
    "--meter-unit",
    "MWh",
    "--meter-name",
    "Main meter & more",
    "--power",
    "sensor.draw",
    "--power-state-class",
    "",
    "--meter-wh",
    "",
    "--seed",
    "3",
};

// Sensors are compared by position, so the test also fixes their order in the list. The Wh meter,
// given an empty id, must not appear.
TEST(FakeHomeAssistant, StatesListEverySensorWithTheAttributesItWasGiven) {
    Fake fake(kSensorArgs);
    ASSERT_NE(fake.port(), 0) << fake.stderrText();
    HttpResponse list = fake.get("/api/states", kToken);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.header("Content-Type"), "application/json");
    auto parsed = json::parse(list.body);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->kind, json::Kind::Array);

    struct Expected {
        std::string entity;
        std::vector<std::string> attributeNames;
        std::string unit, stateClass, deviceClass, name;
    };
    // Values that kSensorArgs does not set, such as the unit W or the name "House power", are the
    // server's defaults. The empty --power-state-class must remove the key itself, not write an
    // empty text.
    const std::vector<Expected> expected = {
        {"sensor.fossil",
         {"state_class", "country_code", "unit_of_measurement", "friendly_name"},
         "%",
         "measurement",
         "(none)",
         "Grid fossil fuel percentage"},
        {"sensor.meter",
         {"state_class", "unit_of_measurement", "device_class", "friendly_name"},
         "MWh",
         "total_increasing",
         "energy",
         "Main meter & more"},
        {"sensor.draw",
         {"unit_of_measurement", "device_class", "friendly_name"},
         "W",
         "(none)",
         "power",
         "House power"},
    };
    ASSERT_EQ(parsed->items.size(), expected.size()) << list.body;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const json::Value& state = parsed->items[i];
        SCOPED_TRACE(e.entity);
        EXPECT_EQ(names(state),
                  (std::vector<std::string>{"entity_id", "state", "attributes", "last_changed",
                                            "last_updated", "context"}));
        EXPECT_EQ(text(state, "entity_id"), e.entity);
        const json::Value* value = member(state, "state");
        ASSERT_TRUE(value && value->kind == json::Kind::String);
        char* end = nullptr;
        // strtod must consume the whole text: for "unavailable" `end` stays at the first letter.
        // An empty text would also leave `end` on the terminator, hence the separate check for it.
        std::strtod(value->text.c_str(), &end);
        EXPECT_TRUE(!value->text.empty() && *end == '\0') << value->text;
        EXPECT_EQ(text(state, "last_changed"), text(state, "last_updated"));
        // Two missing times would both read "(none)" and compare equal above; the suffix rules
        // that out.
        EXPECT_TRUE(text(state, "last_changed").ends_with("+00:00"));
        const json::Value& attributes = *member(state, "attributes");
        EXPECT_EQ(names(attributes), e.attributeNames);
        EXPECT_EQ(text(attributes, "unit_of_measurement"), e.unit);
        EXPECT_EQ(text(attributes, "state_class"), e.stateClass);
        EXPECT_EQ(text(attributes, "device_class"), e.deviceClass);
        EXPECT_EQ(text(attributes, "friendly_name"), e.name);
        EXPECT_EQ(names(*member(state, "context")),
                  (std::vector<std::string>{"id", "parent_id", "user_id"}));
    }

    // A meter in MWh writes MWh: a household's few thousand kWh, six decimals.
    const std::string& mwh = member(parsed->items[1], "state")->text;
    // The simulation starts a meter between 4000 and 16000 kWh, about 4 to 16 in MWh, so a value
    // left unscaled would be far above this bound.
    EXPECT_LT(std::strtod(mwh.c_str(), nullptr), 100.0) << mwh;
    // The point and six decimals make 7 characters: "8.123250" has size 8 and its point at index
    // 1.
    EXPECT_EQ(mwh.size() - mwh.find('.'), 7u) << mwh;
}

TEST(FakeHomeAssistant, OneStateIsTheLatestRowOfItsHistory) {
    Fake fake(kSensorArgs);
    ASSERT_NE(fake.port(), 0) << fake.stderrText();
    // The id is asked for in mixed case and must still find the sensor, which answers with its
    // lower-case id.
    HttpResponse one = fake.get("/api/states/Sensor.METER", kToken);
    ASSERT_EQ(one.status, 200) << one.body;
    auto state = json::parse(one.body);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(text(*state, "entity_id"), "sensor.meter");

    HttpResponse history = fake.get(kHistory, kToken);
    ASSERT_EQ(history.status, 200) << history.body;
    auto rows = json::parse(history.body);
    ASSERT_TRUE(rows && rows->items.size() == 1 && !rows->items[0].items.empty()) << history.body;
    const json::Value& last = rows->items[0].items.back();
    EXPECT_EQ(text(*state, "state"), text(last, "state"));
    // A meter reads every 10 to 60 seconds, so the last row of this ten-hour window is a change
    // with its own time, not the first row that was moved to the window's start.
    EXPECT_EQ(text(*state, "last_changed"), text(last, "last_changed"));
    EXPECT_EQ(names(*member(*state, "attributes")), names(*member(last, "attributes")));
}

// The fault names one entity after the "@": the last two cases show that it hits sensor.wh while
// the other meter still answers.
TEST(FakeHomeAssistant, StatesAnswerAsHomeAssistantDoesForWhatItDoesNotHave) {
    Fake fake({"--meter-wh", "sensor.wh", "--fault", "status:503@sensor.wh"});
    ASSERT_NE(fake.port(), 0) << fake.stderrText();
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    // Of these errors only the unknown entity has a JSON message; the others are plain text. A
    // null body is not compared.
    const Case cases[] = {
        {"an unknown entity", "GET", "/api/states/sensor.nothing", 404,
         R"({"message":"Entity not found."})"},
        {"no entity id", "GET", "/api/states/", 404, "404: Not Found"},
        {"another method", "POST", "/api/states/sensor.energy_meter", 405,
         "405: Method Not Allowed"},
        {"a fault for one entity", "GET", "/api/states/sensor.wh", 503, "503: fault\n"},
        {"the others meanwhile", "GET", "/api/states/sensor.energy_meter", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = fake.get(c.target, kToken, c.method);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// Each token opens its own paths and gets 401 on the other's. Without --supervisor-token the proxy
// paths do not exist, so even the API's valid token gets 404 there.
TEST(FakeHomeAssistant, TheSupervisorsProxyTakesOnlyTheSupervisorsToken) {
    Fake supervised({"--meter", "sensor.meter", "--supervisor-token", kSupervisorToken});
    Fake plain({"--meter", "sensor.meter"});
    ASSERT_NE(supervised.port(), 0) << supervised.stderrText();
    ASSERT_NE(plain.port(), 0) << plain.stderrText();
    const std::string history = kHistory;
    struct Case {
        const char* name;
        const Fake* fake;
        std::string target;
        std::string token;
        int status;
    };
    const Case cases[] = {
        {"the API, its own token", &supervised, "/api/states", kToken, 200},
        {"the API, the Supervisor's token", &supervised, "/api/states", kSupervisorToken, 401},
        {"the proxy, the Supervisor's token", &supervised, "/core/api/states", kSupervisorToken,
         200},
        {"the proxy, the API's own token", &supervised, "/core/api/states", kToken, 401},
        {"the proxy, no token", &supervised, "/core/api/states/sensor.meter", "", 401},
        {"the proxy's root", &supervised, "/core/api/", kSupervisorToken, 200},
        {"the proxy's history", &supervised, "/core" + history, kSupervisorToken, 200},
        {"the proxy's history, the API's token", &supervised, "/core" + history, kToken, 401},
        {"no Supervisor: no proxy", &plain, "/core/api/states", kSupervisorToken, 404},
        {"no Supervisor: not even with the API's token", &plain, "/core/api/states", kToken, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = c.fake->get(c.target, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "401: Unauthorized");
        }
    }
    // Through the proxy the answers are Home Assistant's own.
    EXPECT_EQ(supervised.get("/core" + history, kSupervisorToken).body,
              supervised.get(history, kToken).body);
    // The bodies can match to the byte because the context id is derived from the entity and its
    // time, not drawn at random.
    EXPECT_EQ(supervised.get("/core/api/states/sensor.meter", kSupervisorToken).body,
              supervised.get("/api/states/sensor.meter", kToken).body);
}

}  // namespace
