#pragma once
// A 32-bit float as its shortest decimal text, in the layouts that the program
// writes: the cache file's JSON numbers, the text that templates print and that
// "divide" cuts, and a plain decimal without exponent; and a sensor state's
// text read as a 32-bit float. All functions are pure and thread-safe.
//
// Digits are always the shortest string of significant digits that reads back
// as exactly the same float (the one nearest to the value when several of that
// length qualify), as std::to_chars produces them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace numbers {

// The JSON number form: "0" and "-0" for zeros; plain decimal (0.000001,
// 123456790, 100000000000000000000) for magnitudes from the float nearest 1e-6
// up to below the float nearest 1e21; otherwise the exponent form without
// leading exponent zeros (1e-7, 2.5e-8, 1e+21, 3.4028235e+38). NaN and the
// infinities have no JSON form: the error is "json: unsupported value: NaN"
// ("+Inf", "-Inf").
std::expected<std::string, std::string> jsonForm(float value);

// The short form that templates print: plain decimal when the first
// significant digit's power of ten lies in -4..5 (0.0001 <= |x| < 1e6),
// otherwise the exponent form with at least two exponent digits (1e+06,
// 1.5e-05); "NaN", "+Inf", "-Inf"; "0" and "-0".
std::string shortForm(float value);

// The shortest digits always in plain decimal, never an exponent
// (0.000015, 1000000, 340282350000000000000000000000000000000); "NaN",
// "+Inf", "-Inf"; "0" and "-0".
std::string plainForm(float value);

// A sensor state read as a number: decimal (12.5, -3, .5, 5., 2.5E-2),
// hexadecimal with a compulsory binary exponent (0x1p-2), underscores only
// between two digits (1_000), inf/infinity (any case, optional sign) and
// nan (any case, no sign); rounded to the nearest 32-bit float, beyond its
// range nullopt, below it zero. Anything else (blanks, "12,5", "5 kWh",
// "unavailable", "") is nullopt.
std::optional<float> parseStateNumber(std::string_view text);

}  // namespace numbers
