// printf of the template language (also behind {{t}} with arguments): the
// verbs %v %s %d %x %X %f %e %g %q %t with flags, width and precision, and
// the %!verb(kind=value) marks for a value of the wrong kind.

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/numbers/numbers.h"
#include "lib/views/internal.h"

namespace views::detail {

namespace {

// The widest field and the longest precision a verb may ask for.
constexpr int kMaxWidth = 1000;
constexpr int kMaxPrecision = 100;

// One directive of a format: its verb, with what stands between the "%" and it.
struct Directive {
    std::string flags;  // of "-+# 0", as written
    int width = -1;     // -1: none
    int precision = -1;
    char verb = 0;

    bool has(char flag) const { return flags.find(flag) != std::string::npos; }
    bool left() const { return has('-'); }
    // The C conversion without its length and verb: "%-5.2".
    std::string conversion() const {
        std::string c = "%" + flags;
        if (width >= 0) c += std::to_string(width);
        if (precision >= 0) c += "." + std::to_string(precision);
        return c;
    }
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the flags, width and precision after a "%" from format[i]; leaves i
// at the verb. False when the format ends before one.
bool readDirective(std::string_view format, std::size_t& i, Directive& s) {
    while (i < format.size() &&
           std::string_view("-+# 0").find(format[i]) != std::string_view::npos) {
        s.flags += format[i++];
    }
    while (i < format.size() && isDigit(format[i])) {
        s.width = (s.width < 0 ? 0 : s.width * 10) + (format[i++] - '0');
        if (s.width > kMaxWidth) s.width = kMaxWidth;
    }
    if (i < format.size() && format[i] == '.') {
        ++i;
        s.precision = 0;
        while (i < format.size() && isDigit(format[i])) {
            s.precision = s.precision * 10 + (format[i++] - '0');
            if (s.precision > kMaxPrecision) s.precision = kMaxPrecision;
        }
    }
    if (i >= format.size()) return false;
    s.verb = format[i];
    return true;
}

void pad(std::string& out, std::string_view s, int width, bool left) {
    int n = width - static_cast<int>(s.size());
    if (n > 0 && !left) out.append(static_cast<std::size_t>(n), ' ');
    out += s;
    if (n > 0 && left) out.append(static_cast<std::size_t>(n), ' ');
}

void badVerb(std::string& out, char verb, const Value& v) {
    out += "%!";
    out += verb;
    out += '(';
    out += kindName(v);
    out += '=';
    appendText(out, v);
    out += ')';
}

// A C conversion of one number, as snprintf writes it into a field of at
// most 511 bytes.
template <class T>
void appendC(std::string& out, const std::string& conversion, T value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, conversion.c_str(), value);
    out += buf;
}

// %x or %X of a negative integer: a minus sign and the digits of its
// magnitude ("-ff"), as for any other number, not its two's complement.
void appendNegativeHex(std::string& out, std::int64_t v, const Directive& s) {
    unsigned long long magnitude = 0ULL - static_cast<unsigned long long>(v);
    char buf[32];
    std::snprintf(buf, sizeof buf, s.verb == 'x' ? "%llx" : "%llX", magnitude);
    std::string digits = buf;
    if (s.precision >= 0 && digits.size() < static_cast<std::size_t>(s.precision)) {
        digits.insert(0, static_cast<std::size_t>(s.precision) - digits.size(), '0');
    }
    std::string sign = "-";
    if (s.has('#')) sign += s.verb == 'x' ? "0x" : "0X";
    bool zero = s.has('0') && !s.left() && s.precision < 0;
    int fill = s.width - static_cast<int>(sign.size() + digits.size());
    if (zero && fill > 0) digits.insert(0, static_cast<std::size_t>(fill), '0');
    pad(out, sign + digits, s.width, s.left());
}

// %v and %s: the text form; %s cut to the precision.
void formatText(std::string& out, const Directive& s, const Value& v) {
    std::string t;
    appendText(t, v);
    if (s.precision >= 0 && s.verb == 's' && t.size() > static_cast<std::size_t>(s.precision)) {
        t.resize(static_cast<std::size_t>(s.precision));
    }
    pad(out, t, s.width, s.left());
}

// %d: integers only.
void formatDecimal(std::string& out, const Directive& s, const Value& v) {
    if (v.kind() != Value::Kind::Int) return badVerb(out, s.verb, v);
    appendC(out, s.conversion() + "lld", static_cast<long long>(v.asInt()));
}

// %x and %X: integers, and the bytes of a text.
void formatHex(std::string& out, const Directive& s, const Value& v) {
    if (v.kind() == Value::Kind::Int && v.asInt() < 0) {
        appendNegativeHex(out, v.asInt(), s);
    } else if (v.kind() == Value::Kind::Int) {
        appendC(out, s.conversion() + "ll" + s.verb, static_cast<long long>(v.asInt()));
    } else if (isText(v)) {
        std::string t;
        const char* digits = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        for (unsigned char b : textOf(v)) {
            t += digits[b >> 4];
            t += digits[b & 0xF];
        }
        pad(out, t, s.width, s.left());
    } else {
        badVerb(out, s.verb, v);
    }
}

// %f %F %e %E %g %G: numbers; %g of a float without a precision is its
// shortest form.
void formatFloat(std::string& out, const Directive& s, const Value& v) {
    if (!isNumber(v)) return badVerb(out, s.verb, v);
    if ((s.verb == 'g' || s.verb == 'G') && s.precision < 0 && v.kind() == Value::Kind::Float) {
        std::string t = numbers::shortForm(v.asFloat());
        if (s.has('+') && !t.starts_with('-') && !t.starts_with('+')) t.insert(0, "+");
        pad(out, t, s.width, s.left());
        return;
    }
    if (s.verb == 'f' && s.flags.empty() && s.width < 0 && std::isfinite(toDouble(v))) {
        // The common "%.2f": the same correctly rounded digits, faster.
        char buf[512];
        auto r = std::to_chars(buf, buf + sizeof buf, toDouble(v), std::chars_format::fixed,
                               s.precision < 0 ? 6 : s.precision);
        if (r.ec == std::errc()) {
            out.append(buf, r.ptr);
            return;
        }
    }
    appendC(out, s.conversion() + s.verb, toDouble(v));
}

void formatOne(std::string& out, const Directive& s, const Value& v) {
    switch (s.verb) {
        case 'v':
        case 's':
            return formatText(out, s, v);
        case 'd':
            return formatDecimal(out, s, v);
        case 'x':
        case 'X':
            return formatHex(out, s, v);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return formatFloat(out, s, v);
        case 'q':
            if (!isText(v)) return badVerb(out, s.verb, v);
            {
                std::string t;
                appendQuoted(t, textOf(v));
                pad(out, t, s.width, s.left());
            }
            return;
        case 't':
            if (v.kind() != Value::Kind::Bool) return badVerb(out, s.verb, v);
            return pad(out, v.asBool() ? "true" : "false", s.width, s.left());
        default:
            return badVerb(out, s.verb, v);
    }
}

// The arguments that no verb took: %!(EXTRA kind=value, …).
void appendExtra(std::string& out, const ArgList& args, std::size_t next) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
        if (k > next) out += ", ";
        out += kindName(args[k]);
        out += '=';
        appendText(out, args[k]);
    }
    out += ')';
}

}  // namespace

std::string sprintf(std::string_view format, const ArgList& args, std::size_t first) {
    std::string out;
    std::size_t next = first;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        Directive directive;
        if (!readDirective(format, ++i, directive)) {
            out += "%!(NOVERB)";
            break;
        }
        if (directive.verb == '%') {
            out += '%';
        } else if (next >= args.size()) {
            out += "%!";
            out += directive.verb;
            out += "(MISSING)";
        } else {
            formatOne(out, directive, args[next++]);
        }
    }
    if (next < args.size()) appendExtra(out, args, next);
    return out;
}

}  // namespace views::detail
