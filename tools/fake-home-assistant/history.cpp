/*
 * Simulates sensors as seeded random processes and writes their recorded states as JSON. A Sensor
 * fixes its attributes text and starting value when built; extendTo then runs step until the next
 * reading lies past the wanted time, and push records a reading only if its text changed. The
 * writers search those events by time, which works because they are stored in ascending order.
 * They never generate states themselves, so a sensor must be extended far enough before it is
 * written. appendManyRows is the exception: it borrows only the id and attributes and makes up its
 * own readings.
 */
#include "tools/fake-home-assistant/history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include "lib/json/json.h"

namespace fakeha {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr double kPi = std::numbers::pi;
// A meter reading is written to the watt-hour, so tiny steps repeat the
// previous text and add no row.
constexpr int kMeterDecimals = 3;

// Every call advances the generator, so adding, removing or reordering calls changes all later
// values of a sensor for the same seed.
double uniform(std::mt19937_64& r, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(r);
}

double hourOfDay(clocks::Instant t) {
    auto sinceMidnight = t - std::chrono::floor<std::chrono::days>(t);
    return std::chrono::duration<double, std::ratio<3600>>(sinceMidnight).count();
}

std::int64_t dayIndex(clocks::Instant t) {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

namespace {

// A meter's and a power sensor's readings are simulated in kWh and kW and
// written in the sensor's unit, to its last watt-hour or tenth of a watt.
struct UnitForm {
    double scale;
    int decimals;
};

// A reading of 8123.25 kWh becomes "8123250" in Wh, "8123.250" in kWh and "8.123250" in MWh. An
// unlisted unit is written as kWh for a meter and as W for a power sensor.
UnitForm unitForm(SensorKind kind, std::string_view unit) {
    switch (kind) {
        case SensorKind::FossilShare:
            return {1, 2};
        case SensorKind::Meter:
            if (unit == "Wh") return {1000, 0};
            if (unit == "MWh") return {0.001, 6};
            return {1, kMeterDecimals};
        case SensorKind::Power:
            if (unit == "kW") return {1, 4};
            return {1000, 1};
    }
    return {1, 2};
}

// Expects `out` to begin with the opening brace alone: any length above 1 means an attribute is
// already there and a comma is due.
void appendAttribute(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (out.size() > 1) out += ',';
    json::appendString(out, key);
    out += ':';
    json::appendString(out, value);
}

}  // namespace

// The seed is multiplied before the salt is added, since a plain sum would give seed 1 with salt 1
// the same stream as seed 2 with salt 0. The product wraps, as unsigned arithmetic may. The first
// reading falls exactly on `origin`.
Sensor::Sensor(const SensorSpec& spec, std::uint64_t seed, clocks::Instant origin)
    : kind_(spec.kind),
      entityId_(spec.entityId),
      random_(seed * 0x9E3779B97F4A7C15ull + spec.salt),
      next_(origin) {
    // In the order the integrations write them.
    std::string attributes(1, '{');
    appendAttribute(attributes, "state_class", spec.stateClass);
    appendAttribute(attributes, "country_code", spec.countryCode);
    appendAttribute(attributes, "unit_of_measurement", spec.unit);
    appendAttribute(attributes, "device_class", spec.deviceClass);
    appendAttribute(attributes, "friendly_name", spec.friendlyName);
    attributes += '}';
    attributes_ = std::move(attributes);
    UnitForm form = unitForm(kind_, spec.unit);
    scale_ = form.scale;
    decimals_ = form.decimals;
    if (kind_ == SensorKind::FossilShare) {
        value_ = uniform(random_, 30, 50);
    } else if (kind_ == SensorKind::Meter) {
        value_ = std::floor(uniform(random_, 4000, 16000)) + 0.25;
    }
}

// Compares the rounded text, not the value: 0.3 kW over 10 seconds adds 0.0008 kWh, which can
// leave three decimals as they were. A run of "unavailable" likewise becomes one event.
void Sensor::push(clocks::Instant at, std::string state) {
    if (!events_.empty() && events_.back().state == state) return;  // no change, no row
    events_.push_back(Event{at, std::move(state)});
}

// Makes the reading due at next_ and moves next_ forward before any return; otherwise extendTo
// would not end. The value moves on during an outage too, so a meter comes back with the energy
// used meanwhile.
void Sensor::step() {
    clocks::Instant at = next_;
    if (dayIndex(at) != day_) {
        day_ = dayIndex(at);
        dayFactor_ = uniform(random_, kind_ == SensorKind::FossilShare ? 0.6 : 0.75,
                             kind_ == SensorKind::FossilShare ? 1.4 : 1.25);
    }
    double h = hourOfDay(at);
    // The household's draw in kW: a base load, a morning and an evening peak.
    auto draw = [&] {
        // At 19:00 this gives 0.22 + 1.7, about 1.92 kW, plus up to 0.15 of noise; the morning
        // term has faded to nothing by then.
        return 0.22 + 0.9 * std::exp(-std::pow((h - 7.5) / 1.1, 2)) +
               1.7 * std::exp(-std::pow((h - 19) / 2.0, 2)) + uniform(random_, 0, 0.15);
    };
    if (kind_ == SensorKind::FossilShare) {
        // Lowest around 13:00 (sun), highest at night; windy days run lower.
        double shape = 40 + 17 * std::cos(2 * kPi * (h - 1) / 24);
        // The shape runs from 57 at 01:00 down to 23 at 13:00. Each reading then goes 35% of the
        // way to the target: from 50 towards 30 gives 43, give or take 4.
        double target = shape * dayFactor_;
        value_ += 0.35 * (target - value_) + uniform(random_, -4, 4);
        value_ = std::clamp(value_, 9.0, 72.0);
        next_ =
            at + microseconds(static_cast<std::int64_t>(uniform(random_, 15 * 60, 60 * 60) * 1e6));
    } else if (kind_ == SensorKind::Meter) {
        double gap = uniform(random_, 10, 60);
        // The same gap sets the energy and the time to the next reading, so the two stay in step:
        // 1.8 kW for 40 seconds adds 0.02 kWh. No factor is negative, so the meter never falls.
        value_ += draw() * dayFactor_ * gap / 3600;
        next_ = at + microseconds(static_cast<std::int64_t>(gap * 1e6));
    } else {
        double gap = uniform(random_, 10, 60);
        value_ = draw() * dayFactor_;
        next_ = at + microseconds(static_cast<std::int64_t>(gap * 1e6));
    }
    // Now and then the integration loses its device for a few readings.
    if (unavailableLeft_ > 0) {
        --unavailableLeft_;
        push(at, "unavailable");
        return;
    }
    double outage = kind_ == SensorKind::FossilShare ? 0.015 : 0.0004;
    if (uniform(random_, 0, 1) < outage) {
        // Counts the readings still to be lost after this one: none for the fossil share, 2 to 29
        // for the others.
        unavailableLeft_ =
            kind_ == SensorKind::FossilShare ? 0 : static_cast<int>(uniform(random_, 2, 30));
        push(at, "unavailable");
        return;
    }
    push(at, fixed(value_ * scale_, decimals_));
}

void Sensor::extendTo(clocks::Instant until) {
    while (next_ <= until) step();
}

// An event exactly at `t` counts. The pointer goes into events_, so a later extendTo may
// invalidate it.
const Event* Sensor::stateAt(clocks::Instant t) const {
    auto after = std::upper_bound(events_.begin(), events_.end(), t,
                                  [](clocks::Instant at, const Event& e) { return at < e.at; });
    return after == events_.begin() ? nullptr : &*(after - 1);
}

std::string haTime(clocks::Instant t, bool zoneless) {
    clocks::CivilTime c = clocks::civil(clocks::Time{t, seconds{0}});
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", c.date.year,
                          c.date.month, c.date.day, c.hour, c.minute, c.second);
    if (c.microsecond != 0) {
        n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06d",
                           c.microsecond);
    }
    std::string out(buf, static_cast<std::size_t>(n));
    if (!zoneless) out += "+00:00";
    return out;
}

void appendRow(std::string& out, const std::string& entityId, std::string_view state,
               const std::string& attributes, clocks::Instant t, const RowForm& form) {
    std::string when = haTime(t, form.zonelessTimes);
    if (form.unavailable) state = "unavailable";
    out += "{\"entity_id\":";
    json::appendString(out, entityId);
    out += ",\"state\":";
    // "unavailable" and an empty state stay quoted even with numericState, as neither is a JSON
    // number.
    bool numeric = form.numericState && !state.empty() &&
                   state.find_first_not_of("0123456789.-") == std::string_view::npos;
    if (numeric) {
        out += state;
    } else {
        json::appendString(out, state);
    }
    out += ",\"attributes\":";
    out += attributes;
    out += ",\"last_changed\":\"";
    out += when;
    out += "\",\"last_updated\":\"";
    out += when;
    out += "\"}";
}

bool appendHistory(std::string& out, const Sensor& sensor, clocks::Instant start,
                   clocks::Instant end, clocks::Instant now, const RowForm& form) {
    if (start > now) return false;  // nothing recorded yet
    const auto& events = sensor.events();
    // With events at 10, 20 and 30 and the window [25, 40), this finds 30: the state of 20 is
    // written first, stamped 25, and then 30 with its own time.
    auto after = std::upper_bound(events.begin(), events.end(), start,
                                  [](clocks::Instant t, const Event& e) { return t < e.at; });
    std::size_t mark = out.size();
    out += '[';
    bool any = false;
    auto row = [&](const Event& e, clocks::Instant t) {
        if (any) out += ',';
        appendRow(out, sensor.entityId(), e.state, sensor.attributes(), t, form);
        any = true;
    };
    if (after != events.begin()) row(*(after - 1), start);  // the state in force at the start
    for (auto it = after; it != events.end() && it->at < end && it->at <= now; ++it) {
        row(*it, it->at);
    }
    if (!any) {
        // Takes back the opening bracket, so the caller's text is as it was before the call.
        out.resize(mark);
        return false;
    }
    out += ']';
    return true;
}

void appendStateObject(std::string& out, const Sensor& sensor, clocks::Instant now) {
    const Event* e = sensor.stateAt(now);
    std::string state = e ? e->state : "unknown";
    std::string when = haTime(e ? e->at : now);
    // A context id is a ULID: 26 characters of Crockford's base 32, here
    // derived from the entity and the time so that it is the same every run.
    static constexpr char kBase32[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::uint64_t bits = std::hash<std::string>{}(sensor.entityId() + when);
    std::string id;
    for (int i = 0; i < 26; ++i) {
        // The product wraps at 64 bits, and the shift keeps the top five bits: an index from 0 to
        // 31 into the alphabet.
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        id += kBase32[bits >> 59];
    }
    out += "{\"entity_id\":";
    json::appendString(out, sensor.entityId());
    out += ",\"state\":";
    json::appendString(out, state);
    out += ",\"attributes\":";
    out += sensor.attributes();
    out += ",\"last_changed\":\"" + when + "\",\"last_updated\":\"" + when + "\"";
    out += ",\"context\":{\"id\":\"" + id + "\",\"parent_id\":null,\"user_id\":null}}";
}

void appendManyRows(std::string& out, const Sensor& sensor, clocks::Instant start,
                    clocks::Instant end, std::uint64_t count, const RowForm& form) {
    out += '[';
    auto span = std::max<std::int64_t>((end - start).count(), 1);
    double value = 10234.0;
    std::string state;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Computed in double because span times i could overflow 64-bit integers for a long window
        // and many rows.
        auto offset = static_cast<std::int64_t>(static_cast<double>(span) * static_cast<double>(i) /
                                                static_cast<double>(count));
        // The smallest step, 0.001, is one unit of the last written decimal, so no two
        // neighbouring rows share a text.
        value += 0.001 * static_cast<double>(1 + i % 7);  // every row a new reading
        if (i) out += ',';
        appendRow(out, sensor.entityId(), fixed(value, kMeterDecimals), sensor.attributes(),
                  start + microseconds(offset) + microseconds(i % 1000000 == 0 ? 0 : 123457), form);
    }
    out += ']';
}

// Splits at the first dot; a second one lands in the object id and fails there. "sensor.my__meter"
// passes, "my__sensor.meter" and "Sensor.meter" do not.
bool validEntityId(std::string_view id) {
    std::size_t dot = id.find('.');
    if (dot == std::string_view::npos) return false;
    auto part = [](std::string_view p, bool domain) {
        if (p.empty() || p.front() == '_' || p.back() == '_') return false;
        if (domain && p.find("__") != std::string_view::npos) return false;
        return std::all_of(p.begin(), p.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    };
    return part(id.substr(0, dot), true) && part(id.substr(dot + 1), false);
}

}  // namespace fakeha
