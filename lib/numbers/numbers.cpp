#include "lib/numbers/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "lib/text/text.h"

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

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A run of digits (hex or decimal) in which an underscore may stand only
// between two digits.
struct DigitRun {
    int digits = 0;
    int leadingZeros = 0;  // zeros before the first other digit
    bool underscores = false;
    bool ok = true;  // false for a misplaced underscore
};

DigitRun digitRun(std::string_view s, std::size_t& i, bool hex) {
    DigitRun run;
    auto digit = [&](char c) { return hex ? isHexDigit(c) : isDigit(c); };
    while (i < s.size()) {
        char c = s[i];
        if (digit(c)) {
            if (c == '0' && run.leadingZeros == run.digits) ++run.leadingZeros;
            ++run.digits;
            ++i;
        } else if (c == '_') {
            if (run.digits == 0 || i + 1 >= s.size() || !digit(s[i + 1])) {
                run.ok = false;
                return run;
            }
            run.underscores = true;
            ++i;
        } else {
            break;
        }
    }
    return run;
}

// Longest number text converted without a copy on the heap.
constexpr std::size_t kShortNumber = 64;

}  // namespace

std::optional<float> parseStateNumber(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    std::string_view rest = s.substr(i);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (!rest.empty() && (rest[0] == 'i' || rest[0] == 'I' || rest[0] == 'n' || rest[0] == 'N')) {
        if (text::equalsIgnoreCase(rest, "inf") || text::equalsIgnoreCase(rest, "infinity")) {
            return negative ? -kInf : kInf;
        }
        if (i == 0 && text::equalsIgnoreCase(rest, "nan")) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        return std::nullopt;
    }

    // Check the form and learn where the first significant digit stands.
    bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
    if (hex) i += 2;
    const std::size_t numberAt = i;
    DigitRun whole = digitRun(s, i, hex);
    if (!whole.ok) return std::nullopt;
    DigitRun fraction;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digitRun(s, i, hex);
        if (!fraction.ok) return std::nullopt;
    }
    if (whole.digits + fraction.digits == 0) return std::nullopt;
    long long exponent = 0;
    bool hasExponent = false;
    bool underscores = whole.underscores || fraction.underscores;
    if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
        hasExponent = true;
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
        std::size_t digitsAt = i;
        DigitRun e = digitRun(s, i, false);
        if (!e.ok || e.digits == 0) return std::nullopt;
        underscores |= e.underscores;
        for (std::size_t k = digitsAt; k < i; ++k) {
            if (s[k] != '_')
                exponent = std::min<long long>(exponent * 10 + (s[k] - '0'), 1'000'000'000);
        }
        if (minus) exponent = -exponent;
    }
    if (i != s.size() || (hex && !hasExponent)) return std::nullopt;

    // The digits for from_chars: without sign and prefix, and without
    // underscores when there are some.
    std::string_view digits = s.substr(numberAt);
    char small[kShortNumber];
    std::string large;
    if (underscores) {
        char* out = small;
        if (digits.size() > kShortNumber) {
            large.resize(digits.size());
            out = large.data();
        }
        std::size_t n = 0;
        for (char c : digits) {
            if (c != '_') out[n++] = c;
        }
        digits = std::string_view(out, n);
    }
    float value = 0;
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range in one direction or the other: the position
        // of the first significant digit tells which.
        long long lead = whole.digits > whole.leadingZeros
                             ? whole.digits - whole.leadingZeros
                             : -static_cast<long long>(fraction.leadingZeros);
        long long magnitude = (hex ? 4 * lead : lead) + exponent;
        if (magnitude > 0) return std::nullopt;
        return negative ? -0.0f : 0.0f;
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace numbers
