#pragma once
// What kind of sensor each setting wants: the fossil share in %, the meter
// as a total in kWh. The save's check of a sensor's unit, and the choice of
// sensors that the admin panel offers from Home Assistant's states. Pure
// functions; safe from any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/states.h"

namespace solvik {

// The two sensors of the settings.
enum class SensorRole { FossilShare, Meter };

// Units of energy and of power as Home Assistant writes them.
bool isEnergyUnit(std::string_view unit);
bool isPowerUnit(std::string_view unit);

// Whether `state` reports in the unit its role needs: % for the fossil share,
// kWh for the meter. A sensor without a unit (or with an empty one) passes.
// Otherwise the error names the entity, its unit and what to do:
//   "<id> reports kWh, not %: is it the energy meter?" (any energy unit)
//   "<id> reports °C, not %: pick the sensor of the grid's fossil-fuel share"
//   "<id> reports W, not kWh: pick the energy meter, not a power sensor"
//   "<id> reports Wh, not kWh: add a kWh sensor for this meter in Home
//    Assistant, or set its unit to kWh in its entity settings" (Wh, MWh)
//   "<id> reports %, not kWh: is it the fossil share?"
//   "<id> reports m³, not kWh: pick the energy meter, a total in kWh"
// (the entity id and unit with control bytes written as \xNN).
std::expected<void, std::string> checkUnit(SensorRole role, const EntityState& state);

// The most sensors offered for one setting.
inline constexpr std::size_t kMaxSensorChoices = 200;
// The most candidates kept for one setting while the states stream in; the
// best kMaxSensorChoices of them are offered.
inline constexpr std::size_t kMaxSensorCandidates = 5000;
// The longest name, state or unit offered, in bytes (cut at a character).
inline constexpr std::size_t kMaxChoiceText = 255;

// The sensors Home Assistant has for each setting, gathered from its states
// one by one: for the fossil share those whose unit is %; for the meter
// those whose unit is an energy unit and whose state_class is total or
// total_increasing. Entities whose id is not "<domain>.<object id>" of
// lowercase letters, digits and "_" (which the save refuses) are left out.
class SensorChoices {
  public:
    void add(const EntityState& state);
    // The choices, sorted: for the fossil share, sensors that name fossil,
    // carbon or CO2 first; for the meter, those in kWh first; then by name
    // (without regard to ASCII case) and id. At most kMaxSensorChoices each;
    // names and states cut to kMaxChoiceText (ids longer than that, and
    // units that are not the ones above, are never offered).
    std::vector<EntityState> fossil() const;
    std::vector<EntityState> meter() const;
    // {"fossil":[{"entity_id":…,"name":…,"state":…,"unit":…}],"meter":[…]}
    // where name is the friendly name, else the entity id.
    std::string json() const;

  private:
    std::vector<EntityState> fossil_, meter_;
};

// "<domain>.<object id>", each of lowercase letters, digits and "_".
bool isEntityId(std::string_view id);

}  // namespace solvik
