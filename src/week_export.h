#pragma once
// The week as downloads: CSV (RFC 4180) and JSON. Pure functions of the Week,
// safe from any thread.
//
// Numbers are the dashboard's 32-bit figures in the cache file's number form
// (numbers::jsonForm: the shortest digits that read back as the same float,
// "12.5", "0.000001", "1e+21"). A figure with no such form (an infinity from an
// overflowing green amount) is written "NaN", "+Inf" or "-Inf" in the CSV and
// null in the JSON.

#include <string>

#include "src/week.h"

namespace solvik {

// The CSV's header row: its five columns.
inline constexpr const char* kWeekCsvHeader =
    "date,consumption_kwh,green_share_percent,green_kwh,partial";

// The header row, then one row per day, oldest first, every row ending in
// CRLF: "2026-12-20,4.2,90,3.78,true". The date is the one text cell: one
// that begins with =, +, -, @, TAB or CR gets a leading ' (a spreadsheet
// would run it as a formula), and one holding a comma, a quote, CR or LF is
// quoted, its quotes doubled. Numbers are written as they are, signs and all.
std::string weekCsv(const Week& week);

// The download's file name: "solvik-week-2026-12-20.csv" after the last day's
// date (characters other than letters, digits and "-" become "-"), or
// "solvik-week.csv" for a week without days.
std::string weekCsvFileName(const Week& week);

// One compact JSON object:
// {"updated_at":"2026-12-20T10:15:30+01:00","time_zone":"Europe/Oslo",
//  "days":[{"date":"2026-12-13","label":"13/12","consumption_kwh":10,
//           "green_share_percent":60,"green_kwh":6,"partial":false},...],
//  "averages":{"consumption_kwh":10.85,"green_share_percent":60.42}}
// The averages are the dashboard's (over the finished days, cut down to
// hundredths).
std::string weekJson(const Week& week);

}  // namespace solvik
