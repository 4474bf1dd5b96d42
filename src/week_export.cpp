#include "src/week_export.h"

#include <string_view>

#include "lib/json/json.h"
#include "lib/numbers/numbers.h"

namespace solvik {
namespace {

// A figure's text in the CSV: the cache's form, or the name of a value that
// has none.
std::string csvNumber(float v) {
    auto text = numbers::jsonForm(v);
    return text ? std::move(*text) : numbers::shortForm(v);
}

// A JSON number, or null for a value that JSON cannot hold.
void appendJsonNumber(std::string& out, float v) {
    auto text = numbers::jsonForm(v);
    out += text ? *text : "null";
}

// A text cell that a spreadsheet would take for a formula begins with one of these.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

// A text cell: a leading ' where it would start a formula, then quoted where
// it holds a comma, a quote, CR or LF.
void appendCsvText(std::string& out, std::string_view field) {
    const bool formula =
        !field.empty() && kFormulaStarts.find(field.front()) != std::string_view::npos;
    const std::string_view mark = formula ? "'" : "";
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += mark;
        out += field;
        return;
    }
    out += '"';
    out += mark;
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string weekCsv(const Week& week) {
    std::string out = kWeekCsvHeader;
    out += "\r\n";
    for (const WeekDay& day : week.days) {
        appendCsvText(out, day.date);
        out += ',';
        out += csvNumber(day.consumption);
        out += ',';
        out += csvNumber(day.greenSharePercent);
        out += ',';
        out += csvNumber(day.greenAmount);
        out += ',';
        out += day.partial ? "true" : "false";
        out += "\r\n";
    }
    return out;
}

std::string weekCsvFileName(const Week& week) {
    if (week.days.empty()) return "solvik-week.csv";
    std::string name = "solvik-week-";
    for (char c : week.days.back().date) {
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        name += plain ? c : '-';
    }
    return name + ".csv";
}

std::string weekJson(const Week& week) {
    std::string out = "{\"updated_at\":";
    json::appendString(out, week.updatedAtText);
    out += ",\"time_zone\":";
    json::appendString(out, week.timeZone);
    out += ",\"days\":[";
    bool first = true;
    for (const WeekDay& day : week.days) {
        if (!first) out += ',';
        first = false;
        out += "{\"date\":";
        json::appendString(out, day.date);
        out += ",\"label\":";
        json::appendString(out, day.label);
        out += ",\"consumption_kwh\":";
        appendJsonNumber(out, day.consumption);
        out += ",\"green_share_percent\":";
        appendJsonNumber(out, day.greenSharePercent);
        out += ",\"green_kwh\":";
        appendJsonNumber(out, day.greenAmount);
        out += ",\"partial\":";
        out += day.partial ? "true" : "false";
        out += '}';
    }
    out += "],\"averages\":{\"consumption_kwh\":";
    appendJsonNumber(out, week.perDayUsage);
    out += ",\"green_share_percent\":";
    appendJsonNumber(out, week.greenEnergyPercent);
    out += "}}";
    return out;
}

}  // namespace solvik
