#pragma once
// The simulated sensors of fake-home-assistant, their state objects, and the
// history bodies built from them, in the form Home Assistant's history
// endpoint writes: compact
// JSON, one list per entity with rows, the five keys in order, string states,
// UTC times with "+00:00" and six fractional digits unless they are zero, the
// first row moved to the start of the window, a row only where the state
// changed. Not thread-safe: the server guards a Sensor with its own lock.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"

namespace fakeha {

enum class SensorKind {
    // A grid's fossil-fuel share in percent: drifts between about 10 and 70,
    // a new value every 15 to 60 minutes.
    FossilShare,
    // A cumulative energy meter: a new reading every 10 to 60 seconds, faster
    // in the morning and the evening; about 10 to 18 kWh a day, written in its
    // unit (kWh; Wh and MWh scaled).
    Meter,
    // The household's power draw, the common wrong pick for a meter: a new
    // reading every 10 to 60 seconds, in its unit (W; kW scaled).
    Power,
};

// How a simulated sensor presents itself: its entity id and the attributes
// that Home Assistant writes with each of its states. An empty text leaves
// that attribute out (a sensor without a unit, say).
struct SensorSpec {
    SensorKind kind = SensorKind::Meter;
    std::string entityId;
    std::string unit;          // unit_of_measurement
    std::string stateClass;    // state_class
    std::string deviceClass;   // device_class
    std::string friendlyName;  // friendly_name
    std::string countryCode;   // country_code, written by carbon-intensity integrations
    // Sets apart the random streams of sensors that share one seed.
    std::uint64_t salt = 0;
};

struct Event {
    clocks::Instant at;
    std::string state;
};

// One sensor's recorded states, generated from a seed: the same seed and
// origin always give the same states.
class Sensor {
  public:
    Sensor(const SensorSpec& spec, std::uint64_t seed, clocks::Instant origin);

    // Generates states up to and including `until` (no-op when done already).
    void extendTo(clocks::Instant until);

    const std::string& entityId() const { return entityId_; }
    SensorKind kind() const { return kind_; }
    const std::vector<Event>& events() const { return events_; }
    // The last state at or before `t`, or null when none is recorded.
    const Event* stateAt(clocks::Instant t) const;
    // The attributes object as compact JSON.
    const std::string& attributes() const { return attributes_; }

  private:
    void step();
    void push(clocks::Instant at, std::string state);

    SensorKind kind_;
    std::string entityId_;
    std::string attributes_;
    std::mt19937_64 random_;
    clocks::Instant next_;  // the moment of the next reading
    double value_ = 0;      // the fossil share, the meter's kWh, or the power in kW
    double scale_ = 1;      // from kWh or kW to the sensor's unit
    int decimals_ = 0;      // of a written state
    double dayFactor_ = 1;  // this day's weather or household habit
    std::int64_t day_ = -1;
    int unavailableLeft_ = 0;  // readings left of an outage
    std::vector<Event> events_;
};

// How rows are written: the faults that change a row's form.
struct RowForm {
    bool numericState = false;   // "state":38.55 instead of "state":"38.55"
    bool zonelessTimes = false;  // "2024-03-03T23:00:00.123456"
    bool unavailable = false;    // every state "unavailable": a sensor without usable readings
};

// Home Assistant's time form: 2024-03-03T23:00:00.123456+00:00, the fraction
// left out when it is zero.
std::string haTime(clocks::Instant t, bool zoneless = false);

// Appends one row.
void appendRow(std::string& out, const std::string& entityId, std::string_view state,
               const std::string& attributes, clocks::Instant t, const RowForm& form);

// The rows of `sensor` for the window [start, end) as seen at `now`: the
// state in force at `start` (moved to `start`) when one is kept, then every
// change strictly inside the window up to `now`. Appends the inner list,
// returns false (appending nothing) when there is no row.
bool appendHistory(std::string& out, const Sensor& sensor, clocks::Instant start,
                   clocks::Instant end, clocks::Instant now, const RowForm& form);

// Appends the state object that GET /api/states/<entity_id> answers: the
// state in force at `now` with its times, the attributes and a context.
void appendStateObject(std::string& out, const Sensor& sensor, clocks::Instant now);

// `count` rows of a meter whose reading changes at every row, spread evenly
// over [start, end): a large answer of full rows.
void appendManyRows(std::string& out, const Sensor& sensor, clocks::Instant start,
                    clocks::Instant end, std::uint64_t count, const RowForm& form);

// Home Assistant's rule for an entity id: "domain.object_id" of lower-case
// letters, digits and underscores, neither part starting or ending with "_",
// no "__" in the domain.
bool validEntityId(std::string_view id);

}  // namespace fakeha
