/*
 * Decides by unit which sensors suit each setting, in two ways. checkUnit() judges one entity and
 * words the error for a wrong unit. SensorChoices gathers candidates through add(), and fossil(),
 * meter() and json() sort and trim copies of them at each call, leaving the gathered lists as they
 * are. The two ways differ on a missing or empty unit: checkUnit() lets it pass, while add()
 * leaves the sensor out.
 */
#include "src/sensors.h"

#include <algorithm>
#include <array>

#include "lib/json/json.h"
#include "lib/text/text.h"

namespace solvik {
namespace {

// Matched byte for byte, since case carries meaning: mWh and MWh are two units, and KWH is none.
constexpr std::array<std::string_view, 14> kEnergyUnits = {
    "Wh", "kWh", "MWh", "GWh", "TWh", "mWh", "J", "kJ", "MJ", "GJ", "cal", "kcal", "Mcal", "Gcal"};
constexpr std::array<std::string_view, 7> kPowerUnits = {"mW", "W",  "kW",   "MW",
                                                         "GW", "TW", "BTU/h"};

// Reads *s.Unit unchecked, so a caller must first rule out a missing unit, as checkUnit() does.
std::string reports(const EntityState& s, std::string_view wanted) {
    return text::escapeControls(s.EntityId) + " reports " + text::escapeControls(*s.Unit) +
           ", not " + std::string(wanted) + ": ";
}

// `text` cut to at most `limit` bytes, at the start of a UTF-8 character.
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Steps back over UTF-8 continuation bytes. With limit 255 and a two-byte character at bytes
    // 254 and 255, text[255] is a continuation byte, so end drops to 254 and the character goes as
    // a whole.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string lower(std::string_view s) {
    return text::asciiLower(s);
}

bool namesFossil(const EntityState& s) {
    // The space keeps a word from matching across the end of the id and the start of the name.
    const std::string all = lower(s.EntityId) + " " + lower(s.FriendlyName);
    for (std::string_view word : {"fossil", "carbon", "co2"}) {
        if (all.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string shownName(const EntityState& s) {
    return s.FriendlyName.empty() ? s.EntityId : s.FriendlyName;
}

// The best `kMaxSensorChoices` of `all` by `first` (true sorts first), then
// name and id.
template <class First>
std::vector<EntityState> best(std::vector<EntityState> all, First first) {
    // This sort does not keep the order of equal elements, so the id settles ties between like
    // names and the result is the same at each call.
    std::ranges::sort(all, [&](const EntityState& a, const EntityState& b) {
        const bool fa = first(a), fb = first(b);
        if (fa != fb) return fa;
        const std::string na = lower(shownName(a)), nb = lower(shownName(b));
        if (na != nb) return na < nb;
        return a.EntityId < b.EntityId;
    });
    // Cut only after the sort; otherwise a preferred sensor that was added late could be lost.
    if (all.size() > kMaxSensorChoices) all.resize(kMaxSensorChoices);
    return all;
}

void appendList(std::string& out, const std::vector<EntityState>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        const EntityState& s = list[i];
        if (i) out += ',';
        out += "{\"entity_id\":";
        json::appendString(out, s.EntityId);
        out += ",\"name\":";
        json::appendString(out, shownName(s));
        out += ",\"state\":";
        json::appendString(out, s.State);
        out += ",\"unit\":";
        json::appendString(out, s.Unit.value_or(""));
        out += '}';
    }
    out += ']';
}

}  // namespace

bool isEnergyUnit(std::string_view unit) {
    return std::ranges::find(kEnergyUnits, unit) != kEnergyUnits.end();
}

bool isPowerUnit(std::string_view unit) {
    return std::ranges::find(kPowerUnits, unit) != kPowerUnits.end();
}

bool isEntityId(std::string_view id) {
    const std::size_t dot = id.find('.');
    // Refuses a leading dot, no dot at all (also the empty id) and a trailing dot.
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == id.size()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Only the first dot passes, by its position; a second one, as in sensor.a.b, fails like
        // any other character.
        const bool ok = (i == dot) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<void, std::string> checkUnit(SensorRole role, const EntityState& state) {
    if (!state.Unit || state.Unit->empty()) return {};
    const std::string& unit = *state.Unit;
    if (role == SensorRole::FossilShare) {
        if (unit == "%") return {};
        // An energy unit here points to the meter having been picked for the share; the "%" case
        // for the meter further down is its mirror.
        if (isEnergyUnit(unit))
            return std::unexpected(reports(state, "%") + "is it the energy meter?");
        return std::unexpected(reports(state, "%") +
                               "pick the sensor of the grid's fossil-fuel share");
    }
    if (unit == "kWh") return {};
    if (isPowerUnit(unit)) {
        return std::unexpected(reports(state, "kWh") + "pick the energy meter, not a power sensor");
    }
    // Only these two units get the advice on kWh; other energy units, such as GWh or GJ, fall
    // through to the general message at the end.
    if (unit == "Wh" || unit == "MWh") {
        return std::unexpected(reports(state, "kWh") +
                               "add a kWh sensor for this meter in Home Assistant, or set its "
                               "unit to kWh in its entity settings");
    }
    if (unit == "%") return std::unexpected(reports(state, "kWh") + "is it the fossil share?");
    return std::unexpected(reports(state, "kWh") + "pick the energy meter, a total in kWh");
}

void SensorChoices::add(const EntityState& state) {
    // An overlong id is refused, not cut like the other texts, because a cut id would no longer
    // name the same entity.
    if (!state.Unit || state.EntityId.size() > kMaxChoiceText || !isEntityId(state.EntityId)) {
        return;
    }
    std::vector<EntityState>* list = nullptr;
    if (*state.Unit == "%") {
        list = &fossil_;
    } else if (isEnergyUnit(*state.Unit) &&
               (state.StateClass == "total" || state.StateClass == "total_increasing")) {
        // A Wh total is listed too, although checkUnit() refuses it for the meter; meter() sorts
        // it after those in kWh.
        list = &meter_;
    }
    // The limit holds for each list by itself, and the first to arrive are kept, whatever their
    // rank.
    if (list == nullptr || list->size() >= kMaxSensorCandidates) return;
    // Kept cut, so that a candidate costs a few hundred bytes at most.
    EntityState kept;
    // The id and the unit need no cut: the id's length was checked above, and the unit is "%" or
    // one of kEnergyUnits.
    kept.EntityId = state.EntityId;
    kept.State = cut(state.State, kMaxChoiceText);
    kept.Unit = state.Unit;
    kept.StateClass = cut(state.StateClass, kMaxChoiceText);
    kept.DeviceClass = cut(state.DeviceClass, kMaxChoiceText);
    kept.FriendlyName = cut(state.FriendlyName, kMaxChoiceText);
    list->push_back(std::move(kept));
}

std::vector<EntityState> SensorChoices::fossil() const {
    return best(fossil_, namesFossil);
}

std::vector<EntityState> SensorChoices::meter() const {
    return best(meter_, [](const EntityState& s) { return s.Unit == "kWh"; });
}

std::string SensorChoices::json() const {
    std::string out = "{\"fossil\":";
    appendList(out, fossil());
    out += ",\"meter\":";
    appendList(out, meter());
    out += '}';
    return out;
}

}  // namespace solvik
