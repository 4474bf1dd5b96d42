// The unit each setting needs, and the sensors offered for each.

#include "src/sensors.h"

#include <gtest/gtest.h>

#include <string>

namespace solvik {
namespace {

// Makes an entity from the few values a case is about; the rest have defaults. The values go into
// EntityState by position and in another order than the parameters: the state comes before the
// unit, and the name is last.
EntityState sensor(std::string id, std::optional<std::string> unit, std::string stateClass = "",
                   std::string name = "", std::string state = "1") {
    return EntityState{std::move(id),  std::move(state), std::move(unit), std::move(stateClass), "",
                       std::move(name)};
}

TEST(SensorUnit, EachRoleTakesItsOwnUnitAndNamesTheMistake) {
    struct Case {
        SensorRole role;
        std::optional<std::string> unit;
        std::string error;  // empty: passes
    };
    // The errors are compared in full, so a change of wording in checkUnit() has to be made here
    // too. The cases reach each of its six messages. KWH shows that case counts, and the unit with
    // a line break shows both that the match is exact and that control bytes are escaped in the
    // error.
    const Case cases[] = {
        {SensorRole::FossilShare, "%", ""},
        {SensorRole::FossilShare, std::nullopt, ""},
        {SensorRole::FossilShare, "", ""},
        {SensorRole::FossilShare, "kWh", "sensor.x reports kWh, not %: is it the energy meter?"},
        {SensorRole::FossilShare, "Wh", "sensor.x reports Wh, not %: is it the energy meter?"},
        {SensorRole::FossilShare, "gCO2eq/kWh",
         "sensor.x reports gCO2eq/kWh, not %: pick the sensor of the grid's fossil-fuel share"},
        {SensorRole::FossilShare, "W",
         "sensor.x reports W, not %: pick the sensor of the grid's fossil-fuel share"},
        {SensorRole::Meter, "kWh", ""},
        {SensorRole::Meter, std::nullopt, ""},
        {SensorRole::Meter, "W",
         "sensor.x reports W, not kWh: pick the energy meter, not a power sensor"},
        {SensorRole::Meter, "kW",
         "sensor.x reports kW, not kWh: pick the energy meter, not a power sensor"},
        {SensorRole::Meter, "Wh",
         "sensor.x reports Wh, not kWh: add a kWh sensor for this meter in Home Assistant, or set "
         "its unit to kWh in its entity settings"},
        {SensorRole::Meter, "MWh",
         "sensor.x reports MWh, not kWh: add a kWh sensor for this meter in Home Assistant, or set "
         "its unit to kWh in its entity settings"},
        {SensorRole::Meter, "%", "sensor.x reports %, not kWh: is it the fossil share?"},
        {SensorRole::Meter, "KWH",
         "sensor.x reports KWH, not kWh: pick the energy meter, a total in kWh"},
        {SensorRole::Meter, "m\xc2\xb3",
         "sensor.x reports m\xc2\xb3, not kWh: pick the energy meter, a total in kWh"},
        {SensorRole::Meter, "kWh\n",
         "sensor.x reports kWh\\x0a, not kWh: pick the energy meter, a total in kWh"},
    };
    for (const Case& c : cases) {
        // Names the role and unit of a failing case, which the line number alone cannot tell
        // inside a loop.
        SCOPED_TRACE((c.role == SensorRole::Meter ? "meter in " : "fossil share in ") +
                     c.unit.value_or("(none)"));
        auto r = checkUnit(c.role, sensor("sensor.x", c.unit));
        if (c.error.empty()) {
            // The streamed r.error() is evaluated only when the check fails, which is when there
            // is an error to read.
            EXPECT_TRUE(r) << r.error();
        } else {
            // ASSERT, not EXPECT: error() must not be read from a result that holds none, so the
            // test has to stop here.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SensorChoices, OffersPercentForTheShareAndEnergyTotalsForTheMeter) {
    SensorChoices choices;
    // Five of these thirteen are to be left out: the power sensor in W, the kWh sensor whose state
    // class is measurement, the one without a unit, the id with capitals and the id longer than
    // kMaxChoiceText.
    for (const EntityState& s : {
             sensor("sensor.humidity", "%", "measurement", "Bathroom humidity"),
             sensor("sensor.grid_fossil_fuel_percentage", "%", "measurement",
                    "Grid fossil fuel percentage"),
             sensor("sensor.battery", "%", "", ""),
             sensor("sensor.co2_signal", "%", "measurement", "CO2 intensity share"),
             sensor("sensor.house_power", "W", "measurement", "House power"),
             sensor("sensor.energy_today", "kWh", "measurement", "Energy today"),
             sensor("sensor.meter_wh", "Wh", "total_increasing", "A meter in Wh"),
             sensor("sensor.meter", "kWh", "total_increasing", "Main meter"),
             sensor("sensor.solar", "kWh", "total", "Solar yield"),
             sensor("sensor.no_unit", std::nullopt, "total_increasing", "No unit"),
             sensor("Sensor.Upper", "%", "", "Upper case id"),
             sensor("sensor.x", "%", "", std::string(254, 'z') + "\u00e9zz", std::string(300, 'a')),
             sensor("sensor.long_" + std::string(300, 'i'), "%", "", "Long id"),
         }) {
        choices.add(s);
    }
    // Reduces a list to its ids, so that one comparison checks both which sensors are offered and
    // their order. In the share list, "Bathroom humidity" comes before the nameless
    // sensor.battery, which sorts by its id, and the name made of z comes last.
    auto ids = [](const std::vector<EntityState>& list) {
        std::vector<std::string> out;
        for (const EntityState& s : list) out.push_back(s.EntityId);
        return out;
    };
    // Sensors that name fossil, carbon or CO2 first, then by name (the id
    // standing for a missing name).
    EXPECT_EQ(ids(choices.fossil()),
              (std::vector<std::string>{"sensor.co2_signal", "sensor.grid_fossil_fuel_percentage",
                                        "sensor.humidity", "sensor.battery", "sensor.x"}));
    // kWh first.
    EXPECT_EQ(ids(choices.meter()),
              (std::vector<std::string>{"sensor.meter", "sensor.solar", "sensor.meter_wh"}));
    // The last entry is sensor.x. Its state of 300 bytes is cut to exactly 255, but its name of
    // 258 bytes only to 254, because the two-byte character that starts at byte 254 would be
    // split.
    EXPECT_EQ(choices.fossil().back().State.size(), kMaxChoiceText);
    // Cut where a character starts.
    EXPECT_EQ(choices.fossil().back().FriendlyName, std::string(254, 'z'));

    // A small set of its own to check the JSON text: angle brackets and quotes in a name come out
    // escaped, and the meter without a name shows its entity id instead.
    SensorChoices small;
    small.add(sensor("sensor.share", "%", "measurement", "Share <b>\"x\"</b>", "12.5"));
    small.add(sensor("sensor.meter", "kWh", "total_increasing", "", "10234.5"));
    EXPECT_EQ(
        small.json(),
        R"({"fossil":[{"entity_id":"sensor.share","name":"Share \u003cb\u003e\"x\"\u003c/b\u003e",)"
        R"("state":"12.5","unit":"%"}],"meter":[{"entity_id":"sensor.meter",)"
        R"("name":"sensor.meter","state":"10234.5","unit":"kWh"}]})");
    // With no sensors both keys are still there, each with an empty list.
    EXPECT_EQ(SensorChoices{}.json(), R"({"fossil":[],"meter":[]})");
}

TEST(SensorChoices, OffersAtMostItsLimitOfAHomeWithThousands) {
    SensorChoices choices;
    // Adds 5050 sensors of each kind, 50 more than a list keeps, so both the limit on candidates
    // and the limit of 200 on choices come into play.
    for (std::size_t i = 0; i < kMaxSensorCandidates + 50; ++i) {
        choices.add(sensor("sensor.s" + std::to_string(i), "%", "", ""));
        choices.add(sensor("sensor.m" + std::to_string(i), "kWh", "total", ""));
    }
    EXPECT_EQ(choices.fossil().size(), kMaxSensorChoices);
    EXPECT_EQ(choices.meter().size(), kMaxSensorChoices);
    // Names compare as text, not as numbers: sensor.s0 and sensor.s1 lead, and sensor.s10 would
    // come before sensor.s2.
    EXPECT_EQ(choices.fossil().front().EntityId, "sensor.s0");
    EXPECT_EQ(choices.fossil()[1].EntityId, "sensor.s1");
    // Beyond the candidates kept, even a sensor that would sort first is
    // not kept: what a list holds stays bounded.
    choices.add(sensor("sensor.grid_fossil_late", "%", "", "Fossil share"));
    EXPECT_EQ(choices.fossil().front().EntityId, "sensor.s0");
}

TEST(EntityIds, AreDomainDotObjectOfLowercaseDigitsAndUnderscores) {
    for (const char* good : {"sensor.a", "sensor.grid_fossil_fuel_percentage", "a1.b_2"}) {
        EXPECT_TRUE(isEntityId(good)) << good;
    }
    // Each breaks the form in one way: empty, no dot, nothing after the dot, nothing before it, a
    // capital, a hyphen, a space, a second dot.
    for (const char* bad :
         {"", "sensor", "sensor.", ".a", "Sensor.a", "sensor.a-b", "sensor.a b", "sensor.a.b"}) {
        EXPECT_FALSE(isEntityId(bad)) << bad;
    }
}

}  // namespace
}  // namespace solvik
