#include "lib/numbers/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace numbers {
namespace {

// Room for "-d.ddddddddde-XX": a float's shortest digits never exceed nine.
constexpr int kScientificBufferSize = 32;

// The shortest digits of a finite, non-zero float and the power of ten of its
// first digit: value = 0.d1d2... x 10^(exponent + 1).
struct Decimal {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros
    int exponent = 0;    // power of ten of the first digit
};

Decimal shortest(float value) {
    char buf[kScientificBufferSize];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // the buffer always suffices
    Decimal d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') d.digits += *p;
    }
    ++p;  // the 'e'
    bool negativeExponent = *p == '-';
    ++p;
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    d.exponent = negativeExponent ? -e : e;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string plain(const Decimal& d) {
    std::string out;
    if (d.negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    const int before = d.exponent + 1;  // digits ahead of the point
    if (before <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-before), '0');
        out += d.digits;
    } else if (before >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(before - n), '0');
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(before));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(before));
    }
    return out;
}

std::string exponential(const Decimal& d, int minExponentDigits) {
    std::string out;
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    std::string e = std::to_string(std::abs(d.exponent));
    if (static_cast<int>(e.size()) < minExponentDigits) {
        out.append(static_cast<std::size_t>(minExponentDigits) - e.size(), '0');
    }
    out += e;
    return out;
}

// NaN and the infinities as templates print them.
std::string special(float value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Inf" : "+Inf";
}

std::string zero(float value) {
    return std::signbit(value) ? "-0" : "0";
}

}  // namespace

std::expected<std::string, std::string> jsonForm(float value) {
    if (!std::isfinite(value)) return std::unexpected("json: unsupported value: " + special(value));
    if (value == 0) return zero(value);
    // The bounds are compared as 32-bit floats: 1e-6f is 9.99999997e-7.
    const float a = std::fabs(value);
    if (a < 1e-6f || a >= 1e21f) return exponential(shortest(value), 1);
    return plain(shortest(value));
}

std::string shortForm(float value) {
    if (!std::isfinite(value)) return special(value);
    if (value == 0) return zero(value);
    Decimal d = shortest(value);
    if (d.exponent < -4 || d.exponent > 5) return exponential(d, 2);
    return plain(d);
}

std::string plainForm(float value) {
    if (!std::isfinite(value)) return special(value);
    if (value == 0) return zero(value);
    return plain(shortest(value));
}

}  // namespace numbers
