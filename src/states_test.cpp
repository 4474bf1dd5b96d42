// Home Assistant's states answers: the streaming decoder as a table of
// bodies, and the two queries against the project's fake Home Assistant.

#include "src/states.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_home_assistant.h"
#include "tests/support/process.h"

namespace solvik {

// GoogleTest finds PrintTo() by argument-dependent lookup, so it stands in solvik beside
// EntityState; in the unnamed namespace below, the lookup would miss it.
void PrintTo(const EntityState& e, std::ostream* os) {
    *os << "{" << e.EntityId << ", " << e.State << ", " << e.Unit.value_or("(no unit)") << ", "
        << e.StateClass << ", " << e.DeviceClass << ", " << e.FriendlyName << "}";
}

namespace {

// The first item of kList as it should decode, with every field filled.
EntityState meter() {
    return EntityState{"sensor.energy_meter", "10234.512", "kWh",
                       "total_increasing",    "energy",    "Energy meter"};
}

// A list as Home Assistant writes it: the members in its order, a context,
// attributes of every JSON type.
constexpr const char* kList =
    R"( [{"entity_id":"sensor.energy_meter","state":"10234.512","attributes":)"
    R"({"state_class":"total_increasing","unit_of_measurement":"kWh","device_class":"energy",)"
    R"("friendly_name":"Energy meter","options":[1,{"a":"b"}],"precision":3,"hidden":false},)"
    R"("last_changed":"2024-03-09T10:00:00+00:00","last_updated":"2024-03-09T10:00:00+00:00",)"
    R"("context":{"id":"01H","parent_id":null,"user_id":null}},)"
    R"({"entity_id":"sun.sun","state":"above_horizon","attributes":{"elevation":12.5}},)"
    R"(null,{"entity_id":"light.x","state":"on"}] )";

// The same entities must come out however the network cuts the body: 1 byte at a time splits every
// key and text inside, 7 cuts at shifting places, and SIZE_MAX feeds all at once.
TEST(StatesDecoder, KeepsWhatSolvikReadsInEveryPieceSize) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
        SCOPED_TRACE(piece);
        auto states = decodeStates(kList, StatesShape::List, piece);
        ASSERT_TRUE(states) << states.error();
        // The list has four items; the null one is skipped and not counted.
        ASSERT_EQ(states->size(), 3u);
        EXPECT_EQ((*states)[0], meter());
        // elevation is not among the attributes read, so sun.sun keeps only its id and state. Its
        // Unit is nullopt, which is not equal to an empty text.
        EXPECT_EQ((*states)[1],
                  (EntityState{"sun.sun", "above_horizon", std::nullopt, "", "", ""}));
        EXPECT_EQ((*states)[2], (EntityState{"light.x", "on", std::nullopt, "", "", ""}));
    }
}

TEST(StatesDecoder, ReadsMembersByNameAndKind) {
    struct Case {
        const char* name;
        std::string body;
        EntityState want;
    };
    // Each body is one object. In the null case set() first stores "kWh" and then nullopt over it;
    // in the array case inAttributes stays false, so "kWh" is never taken for a unit.
    const Case cases[] = {
        {"keys without regard to case, the later one winning",
         R"({"Entity_ID":"sensor.a","entity_id":"sensor.b","ENTITY_ID":"sensor.c","State":"1",)"
         R"("ATTRIBUTES":{"Unit_Of_Measurement":"%"}})",
         {"sensor.c", "1", "%", "", "", ""}},
        {"the later member wins",
         R"({"entity_id":"sensor.a","state":"1","state":"2","attributes":)"
         R"({"unit_of_measurement":"W","unit_of_measurement":"kWh"}})",
         {"sensor.a", "2", "kWh", "", "", ""}},
        {"a unit that is null, or not a text, is no unit",
         R"({"entity_id":"sensor.a","attributes":{"unit_of_measurement":"kWh",)"
         R"("unit_of_measurement":null,"friendly_name":7}})",
         {"sensor.a", "", std::nullopt, "", "", ""}},
        {"an empty unit is a unit",
         R"({"entity_id":"sensor.a","attributes":{"unit_of_measurement":""}})",
         {"sensor.a", "", "", "", "", ""}},
        {"attributes of another kind are none",
         R"({"entity_id":"sensor.a","attributes":["unit_of_measurement","kWh"]})",
         {"sensor.a", "", std::nullopt, "", "", ""}},
        {"a nested object's members are not the entity's",
         R"({"entity_id":"sensor.a","context":{"entity_id":"sensor.b","state":"x",)"
         R"("attributes":{"unit_of_measurement":"W"}},"attributes":{"x":{"friendly_name":"n"}}})",
         {"sensor.a", "", std::nullopt, "", "", ""}},
        {"bad UTF-8 reads as U+FFFD",
         "{\"entity_id\":\"sensor.a\",\"attributes\":{\"friendly_name\":\"K\xfc"
         "che\"}}",
         {"sensor.a", "", std::nullopt, "", "",
          "K\xef\xbf\xbd"
          "che"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto one = decodeStates(c.body, StatesShape::One);
        ASSERT_TRUE(one) << one.error();
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ(one->front(), c.want);
    }
}

TEST(StatesDecoder, RefusesBodiesOfAnotherShape) {
    struct Case {
        const char* name;
        StatesShape shape;
        std::string body;
        std::string error;  // empty: decodes, to `entities`
        std::size_t entities = 0;
    };
    // Exactly kMaxKeptText, 65,536 bytes: accepted as it is, refused with one more x.
    const std::string big(64 * 1024, 'x');
    // The wrong shapes are caught by begin() for containers and by scalar() for other values, the
    // long texts by keep(). Messages are compared word for word, so a change of wording there
    // shows up here.
    const Case cases[] = {
        {"an empty list", StatesShape::List, "[]", "", 0},
        {"a null list", StatesShape::List, "null", "", 0},
        {"an object where the list belongs", StatesShape::List, R"({"entity_id":"a"})",
         "json: cannot read object into state list (want array)"},
        {"a text in the list", StatesShape::List, R"(["sensor.a"])",
         "json: cannot read string into state object (want object)"},
        {"a number in the list", StatesShape::List, "[12.5]",
         "json: cannot read number 12.5 into state object (want object)"},
        {"a list where the object belongs", StatesShape::One, "[]",
         "json: cannot read array into state object (want object)"},
        {"null where the object belongs", StatesShape::One, "null",
         "json: cannot read null into state object (want object)"},
        {"a proxy's page", StatesShape::List, "<html>",
         "invalid character '<' (syntax error) at offset 0"},
        {"cut short", StatesShape::List, R"([{"entity_id":"sensor.a")",
         "unexpected end of JSON input"},
        {"something after it", StatesShape::One, R"({} x)",
         "invalid character 'x' after top-level value at offset 3"},
        {"a kept text of 64 KiB", StatesShape::One, R"({"state":")" + big + R"("})", "", 1},
        {"a kept text beyond 64 KiB", StatesShape::One, R"({"state":")" + big + R"(x"})",
         "state longer than 64 KiB"},
        {"an attribute beyond 64 KiB", StatesShape::One,
         R"({"attributes":{"friendly_name":")" + big + R"(x"}})",
         "friendly_name longer than 64 KiB"},
        {"an unread text of 8 MiB", StatesShape::List,
         R"([{"attributes":{"note":")" + std::string(std::size_t{8} << 20, 'n') + R"("}}])", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 4096 bytes spread a 64 KiB text over 17 pieces, so the limit is tested on the
        // sum in `text` rather than on one part. The 8 MiB text passes because keeps() is false
        // for its key.
        auto r = decodeStates(c.body, c.shape, 4096);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), c.entities);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The fake Home Assistant with its four simulated sensors.
class StatesQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so runs side by side do not collide; the real
        // one is read from the output below.
        ha_ = std::make_unique<testsupport::ChildProcess>(testsupport::ProcessOptions{
            testsupport::buildDir() / "fake-home-assistant",
            {"--port", "0", "--token", "tok", "--now", "2024-03-09T10:15:30Z"},
            dir_.path(),
            {}});
        // The port is known only once the first line is out; without this wait the search below
        // could work on an empty text.
        ASSERT_TRUE(ha_->waitForStdout("\n")) << ha_->stderrText();
        const std::string out = ha_->stdoutText();
        // Takes what stands between the last colon and the first newline: ":40123" and a newline
        // give "40123". The colon is searched from the end, so no other may follow that line.
        config_.HomeAssistant.BaseURL =
            "http://127.0.0.1:" +
            out.substr(out.rfind(':') + 1, out.find('\n') - out.rfind(':') - 1);
        // Has to equal the --token above; another key gets the 401 tested below.
        config_.HomeAssistant.ApiKey = "tok";
    }
    // Declared before ha_ and so destroyed after it: the directory given to the child process
    // outlives the object that runs it.
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> ha_;
    Config config_;
};

TEST_F(StatesQuery, ListsEveryEntityAndReadsOne) {
    std::vector<EntityState> all;
    auto count = fetchStates(config_, [&](EntityState&& e) { all.push_back(std::move(e)); });
    ASSERT_TRUE(count) << count.error();
    // Checked apart from the size of `all`, since the count comes from the decoder's own counter
    // and the entities from the handler calls.
    EXPECT_EQ(*count, 4u);
    ASSERT_EQ(all.size(), 4u);
    std::vector<std::string> units;
    for (const EntityState& e : all) units.push_back(e.Unit.value_or("-"));
    // Pins the order of the answer too, which the checks of all[1] rely on.
    EXPECT_EQ(units, (std::vector<std::string>{"%", "kWh", "W", "Wh"}));
    EXPECT_EQ(all[1].EntityId, "sensor.energy_meter");
    EXPECT_EQ(all[1].StateClass, "total_increasing");
    EXPECT_EQ(all[1].DeviceClass, "energy");
    // The reading is simulated, so only its presence is checked, not its value.
    EXPECT_FALSE(all[1].State.empty());

    // Takes the other path, a single object under StatesShape::One, where Unit is compared as an
    // optional: nullopt would fail too.
    auto one = fetchState(config_, "sensor.house_power");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->Unit, "W");
    EXPECT_EQ(one->StateClass, "measurement");
}

TEST_F(StatesQuery, FailsAsTheHistoryQueryDoes) {
    EXPECT_EQ(fetchState(config_, "sensor.nothing").error(),
              "got a non-200 status code. Check the correctness of sensors IDs -404 Not Found");
    // A copy, so that config_ keeps the right token for the query after this one.
    Config wrong = config_;
    wrong.HomeAssistant.ApiKey = "other";
    EXPECT_EQ(fetchStates(wrong, [](EntityState&&) {}).error(),
              "got a non-200 status code. Check the correctness of sensors IDs -401 Unauthorized");
    fetch::Options small;
    // Below the states limit, so fetchDecoded() leaves it alone and the message names 200 bytes
    // instead of 32 MiB.
    small.maxBodyBytes = 200;
    EXPECT_EQ(fetchStates(
                  config_, [](EntityState&&) {}, small)
                  .error(),
              "Get \"" + statesURL(config_) + "\": response body larger than 200 bytes");
}

// A large home's list (a few MB) is read whole while it streams in; a list
// beyond the states limit fails with the client's text however large the
// client's own cap.
TEST(StatesLimit, ReadsALargeHomeAndRefusesMoreThanTheLimit) {
    // At about 330 bytes each, 20,000 entities make 6.6 MB, well under the limit of 33,554,432
    // bytes; 120,000 make 39.6 MB, which is over it.
    const struct {
        const char* name;
        // A text because it is pasted into the --fault argument; std::stoul() turns it back into a
        // number for the count.
        std::string entities;  // about 330 bytes each
        bool whole;
    } cases[] = {
        {"twenty thousand sensors, about 7 MB", "20000", true},
        {"about 40 MB", "120000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of entities is a start argument, so each case runs a fake of its own.
        testsupport::FakeHomeAssistant ha("tok", "sensor.f", "sensor.m",
                                          {"--fault", "entities:" + c.entities});
        ASSERT_NE(ha.port(), 0);
        Config config;
        config.HomeAssistant.BaseURL = ha.url();
        config.HomeAssistant.ApiKey = "tok";
        std::size_t seen = 0;
        auto count = fetchStates(config, [&](EntityState&&) { ++seen; });
        if (c.whole) {
            ASSERT_TRUE(count) << count.error();
            // The fake's four sensors come on top of the generated ones: 20,004 in the first case.
            EXPECT_EQ(*count, std::stoul(c.entities) + 4);
            EXPECT_EQ(seen, *count);
        } else {
            // Entities already handed over do not soften the result: a body cut off at the limit
            // is an error, not a shorter list.
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error(),
                      "Get \"" + statesURL(config) + "\": response body larger than 32 MiB");
            EXPECT_GT(seen, 0u);  // decoded while it came in
        }
    }
}

TEST(StatesURL, EscapesTheEntityIdAsAPathSegment) {
    Config c;
    c.HomeAssistant.BaseURL = "http://ha.local:8123";
    EXPECT_EQ(statesURL(c), "http://ha.local:8123/api/states");
    EXPECT_EQ(stateURL(c, "sensor.a_1"), "http://ha.local:8123/api/states/sensor.a_1");
    // Left as they are, the slashes would add path segments, ? would begin a query and # a
    // fragment. The dots stay, being unreserved, but between two %2F they no longer form a segment
    // of their own.
    EXPECT_EQ(stateURL(c, "a/../b?c#d e"),
              "http://ha.local:8123/api/states/a%2F..%2Fb%3Fc%23d%20e");
}

}  // namespace
}  // namespace solvik
