/*
 * Parses JSON text into a Value tree, reads typed results out of Values, and writes strings back
 * as JSON. parse() first sends the text through StreamNormalizer, which rewrites lone surrogate
 * escapes and huge exponents that Boost's parser would refuse, without changing the text's length.
 * The parser's events then drive TreeBuilder, which assembles the tree on a stack of open
 * containers. The normalizer carries its state from piece to piece, so one object serves one text:
 * feed() for each piece in order, then finish() once to release what is still held. Text that is
 * not valid UTF-8 is repaired with U+FFFD rather than rejected.
 */
#include "lib/json/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/text/text.h"

namespace json {
namespace {

// Containers nested deeper than this are checked but kept empty: no file of
// ours is read that deep, and a shallow tree is cheap to build and to free.
constexpr std::size_t kKeptDepth = 64;

// Builds a Value tree from Boost.JSON's parser events.
struct TreeBuilder {
    // The parser requires its handler to define these four. The largest size_t sets no practical
    // limit, so nesting depth is the bound that parse() itself imposes.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Holds at most 65 entries: the 64 levels kept in full and the one kept empty.
    std::vector<Value> stack;       // open arrays and objects
    // Arrays add nothing here, so keys.back() still belongs to the innermost open object after an
    // array inside it has come and gone.
    std::vector<std::string> keys;  // the pending key of each open object
    std::string part;               // string, key or number being read
    Value root;
    // Levels open inside a container kept empty (one at kKeptDepth + 1):
    // their content is checked by the parser and dropped here.
    std::size_t dropping = 0;

    // Opens a container; false when it lies inside one kept empty.
    bool open() {
        // With 64 containers open, the 65th sets `dropping` to 1 and is still pushed; a 66th
        // inside it makes that 2 and is not. close() counts back the same way, so both give the
        // same answer for one container and the stack pops exactly what was pushed.
        if (dropping > 0 || stack.size() == kKeptDepth) {
            ++dropping;
            return dropping == 1;  // the container kept empty is itself kept
        }
        return true;
    }
    // Closes a container; false when it lies inside one kept empty.
    bool close() {
        if (dropping == 0) return true;
        --dropping;
        return dropping == 0;
    }

    // Hands a finished value to the innermost open container, or makes it the root when none is
    // open. Containers arrive here when they close, so they are complete before their parent
    // receives them. Discarding values while `dropping` is above zero is what leaves the container
    // at the limit empty.
    void attach(Value v) {
        if (dropping > 0) return;
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().kind == Kind::Array) {
            stack.back().items.push_back(std::move(v));
        } else {
            // Members keep the order of the text, and a repeated key adds another member instead
            // of replacing the first. The key can be moved out because on_key() sets it anew
            // before the next value.
            stack.back().members.push_back({std::move(keys.back()), std::move(v)});
        }
    }
    // The handlers all return true, which tells the parser to go on; finding syntax errors is left
    // to the parser.
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) {
        if (open()) stack.push_back(Value{Kind::Array});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (!close()) return true;
        // The container must leave the stack before attach() runs, because attach() takes the top
        // of the stack as the parent.
        Value v = std::move(stack.back());
        stack.pop_back();
        attach(std::move(v));
        return true;
    }
    bool on_object_begin(boost::system::error_code&) {
        if (!open()) return true;
        stack.push_back(Value{Kind::Object});
        keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (!close()) return true;
        Value v = std::move(stack.back());
        stack.pop_back();
        // This object's key slot has to go before attach(): when the parent is an object too,
        // attach() reads keys.back() as the name under which this one is stored.
        keys.pop_back();
        attach(std::move(v));
        return true;
    }
    // The parser may deliver one string in several parts, with on_string() bringing the last, so
    // the pieces gather in `part` until then.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (dropping == 0) part.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (dropping > 0) return true;
        part.append(s.data(), s.size());
        Value v{Kind::String};
        // The repair waits for the joined text: a multi-byte character split between two parts
        // would look broken in both.
        v.text = toValidUtf8(part);
        part.clear();
        attach(std::move(v));
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (dropping == 0) part.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (dropping > 0) return true;
        part.append(s.data(), s.size());
        keys.back() = toValidUtf8(part);
        part.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        if (dropping == 0) part.append(s.data(), s.size());
        return true;
    }
    // All three numeric events end here. The literal is kept and the parser's converted value
    // ignored, so no digits are lost before a reader such as readFloat32() chooses the type.
    bool number(boost::json::string_view s) {
        if (dropping > 0) return true;
        part.append(s.data(), s.size());
        Value v{Kind::Number};
        v.text = std::move(part);
        // A moved-from string has unspecified content, so it is emptied before the next token
        // appends to it.
        part.clear();
        attach(std::move(v));
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
        return number(s);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
        return number(s);
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
        return number(s);
    }
    bool on_bool(bool b, boost::system::error_code&) {
        Value v{Kind::Bool};
        v.boolean = b;
        attach(std::move(v));
        return true;
    }
    bool on_null(boost::system::error_code&) {
        attach(Value{Kind::Null});
        return true;
    }
    // The parser type needs the comment handlers to exist, but parse() leaves comments switched
    // off, so they have nothing to store.
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// Shows one byte for an error message: 'a' for printable ASCII, '\x0a' for a newline. The quote
// itself becomes '\x27', so it cannot be confused with the surrounding quotes.
std::string quoteChar(unsigned char c) {
    if (c >= 0x20 && c < 0x7f && c != '\'') return std::string("'") + static_cast<char>(c) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    // `i` must lie inside `s`. Later bytes are read only after cont() has checked the bounds, so a
    // sequence cut off at the end gives 0.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    // Reached by stray continuation bytes, by 0xC0 and 0xC1, and by leads above 0xF4, which would
    // encode past U+10FFFF.
    return 0;
}

// U+FFFD as raw UTF-8, for text already decoded; the escape below is for JSON source, where the
// length has to stay the same.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The escape that stands for U+FFFD, as long as any "\uXXXX".
constexpr std::string_view kReplacementEscape = "\\ufffd";
// An exponent of up to nine significant digits (999,999,999) stays within
// the parser's int range even beside the bias of a 256 MiB mantissa.
constexpr std::size_t kExponentDigitsKept = 9;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The UTF-16 code unit of the "\uXXXX" escape at `s`, or -1 when `s` does
// not start with one.
long codeUnit(std::string_view s) {
    if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
    long u = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        char c = s[k];
        int d = isDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return -1;
        u = u * 16 + d;
    }
    return u;
}

// The -1 that codeUnit() gives for a malformed escape is in neither surrogate range, so such an
// escape passes through unchanged and the parser rejects it.
bool isHighSurrogate(long u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(long u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Emits `count` zeros.
bool emitZeros(std::uint64_t count, const StreamNormalizer::Sink& emit) {
    // One shared block serves every call, so a very long run needs no buffer of its own size:
    // 70,000 zeros go out as 65,536 and then 4,464. A count of zero emits nothing.
    static const std::string kZeros(64 * 1024, '0');
    while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
        if (!emit(std::string_view(kZeros).substr(0, n))) return false;
        count -= n;
    }
    return true;
}

}  // namespace

// Walks the piece with a state machine and emits unchanged stretches as slices of `in`, copying
// only escapes and exponent digits. Pieces may be cut anywhere, even inside an escape or a number,
// because state_ and the held data outlive the call. When the sink returns false, the work stops
// at once and false is returned.
bool StreamNormalizer::feed(std::string_view in, const Sink& emit) {
    std::size_t start = 0;  // the first byte of `in` neither emitted nor held
    auto passUpTo = [&](std::size_t end) {
        bool ok = end <= start || emit(in.substr(start, end - start));
        start = end;
        return ok;
    };
    std::size_t i = 0;
    // Searched again only once `i` has passed it, so a text with many short strings is not scanned
    // to its end for each of them.
    std::size_t backslash = in.find('\\');  // the next backslash at or after i
    while (i < in.size()) {
        const char c = in[i];
        switch (state_) {
            case State::Outside:
                if (c == '"') {
                    state_ = State::String;
                } else if (c == '-' || isDigit(c)) {
                    state_ = State::Mantissa;
                }
                ++i;
                break;
            case State::String: {
                // Most of a text is string content: skip to its end or to the
                // next escape with memchr.
                if (backslash < i) backslash = in.find('\\', i);
                std::size_t limit = std::min(backslash, in.size());
                // At a backslash the length is 0 and memchr finds nothing, so control falls
                // through to the escape below. A quote beyond the backslash is out of reach here,
                // since it may be an escaped one.
                const void* quote = std::memchr(in.data() + i, '"', limit - i);
                if (quote != nullptr) {
                    i = static_cast<std::size_t>(static_cast<const char*>(quote) - in.data()) + 1;
                    state_ = State::Outside;
                    break;
                }
                i = limit;
                if (i == in.size()) break;
                // Everything before the backslash goes out first, because escape() emits its own
                // bytes and the order must hold. `i` stays on the backslash, which escape() reads
                // as its first byte.
                if (!passUpTo(i)) return false;
                state_ = State::Escape;
                held_.clear();
                break;
            }
            case State::Escape:
                if (!escape(in, i, emit)) return false;
                // escape() has emitted or held all it consumed, so those bytes must not be passed
                // on again from `in`.
                start = i;
                break;
            case State::Mantissa:
                // Deliberately loose: something like "1-2" stays one run here and is left for the
                // parser to refuse.
                if (isDigit(c) || c == '.' || c == '-' || c == '+') {
                    ++i;
                } else if (c == 'e' || c == 'E') {
                    state_ = State::ExponentStart;
                    ++i;
                } else {
                    state_ = State::Outside;  // the number ended: look at `c` again
                }
                break;
            case State::ExponentStart:
                if (c == '+' || c == '-') {
                    state_ = State::ExponentSign;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case State::ExponentSign:
                // An "e" without digits is malformed; it goes through as it stands for the parser
                // to report.
                if (!isDigit(c)) {
                    state_ = State::Outside;
                    break;
                }
                // Mantissa, "e" and sign go out now, as only the exponent's digits can change. `i`
                // does not move, so the first digit is counted in the Exponent state.
                if (!passUpTo(i)) return false;
                state_ = State::Exponent;
                exponentDigits_ = 0;
                leadingZeros_ = 0;
                significant_.clear();
                break;
            case State::Exponent:
                if (isDigit(c)) {
                    ++exponentDigits_;
                    if (c == '0' && significant_.empty()) {
                        ++leadingZeros_;
                    } else if (significant_.size() <= kExponentDigitsKept) {
                        significant_ += c;
                    }
                    start = ++i;  // held: only counted
                    break;
                }
                if (!flushExponent(emit)) return false;
                state_ = State::Outside;
                break;
        }
    }
    // In these two states all that came before has been emitted and the rest is held, so nothing
    // of `in` is left to pass on.
    if (state_ == State::Escape || state_ == State::Exponent) return true;
    return passUpTo(in.size());
}

// Reads an escape into held_ from in[i] on, until it is known whether it is a
// lone surrogate; then emits it, rewritten or not, and goes back to the string.
bool StreamNormalizer::escape(std::string_view in, std::size_t& i, const Sink& emit) {
    bool decided = false;
    while (!decided && i < in.size()) {
        held_ += in[i++];
        const std::size_t n = held_.size();
        if (n == 2) {
            decided = held_[1] != 'u';  // \n, \" and the like
        } else if (n == 6) {
            long u = codeUnit(held_);
            // A low surrogate that begins an escape has no high one before it, so it is replaced
            // at once. A high one stays undecided until up to six more bytes show whether its
            // partner follows.
            if (isLowSurrogate(u)) held_ = kReplacementEscape;
            decided = !isHighSurrogate(u);
        } else if (n > 6) {
            // After a high surrogate, a low one must follow at once.
            bool broken = held_[6] != '\\' || (n > 7 && held_[7] != 'u') ||
                          (n == 12 && !isLowSurrogate(codeUnit(std::string_view(held_).substr(6))));
            if (broken) {
                // The high one reads as U+FFFD; what followed it is read again
                // as string text (it may start another escape or end the string).
                std::string rest = held_.substr(6);
                held_.clear();
                state_ = State::String;
                // `rest` is a copy because feed() may fill held_ again. It has at most six bytes,
                // and a break needs at least seven, so the recursion goes one level deep. It may
                // leave state_ at Escape, and the caller's loop carries on from there.
                return emit(kReplacementEscape) && feed(rest, emit);
            }
            decided = n == 12;
        }
    }
    if (!decided) return true;  // held until the next piece
    state_ = State::String;
    std::string out = std::move(held_);
    held_.clear();
    return emit(out);
}

// Writes as many digits as were read, so later offsets do not shift. The exponent 00012 comes out
// unchanged; 12345678901, with eleven digits, becomes 00999999999, still far too large or small
// for any float.
bool StreamNormalizer::flushExponent(const Sink& emit) {
    if (significant_.size() <= kExponentDigitsKept) {
        return emitZeros(leadingZeros_, emit) && emit(significant_);
    }
    return emitZeros(exponentDigits_ - kExponentDigitsKept, emit) &&
           emit(std::string(kExponentDigitsKept, '9'));
}

// Needed because a text such as "1e5" ends with its exponent still held. An escape cut off by the
// end goes out unrepaired, and the parser then reports the unfinished string.
bool StreamNormalizer::finish(const Sink& emit) {
    if (state_ == State::Exponent) {
        state_ = State::Outside;
        return flushExponent(emit);
    }
    if (state_ == State::Escape) {
        state_ = State::String;
        std::string out = std::move(held_);
        held_.clear();
        return out.empty() || emit(out);
    }
    return true;
}

std::expected<Value, std::string> parse(std::string_view original) {
    std::string normalized;
    normalized.reserve(original.size());
    StreamNormalizer normalizer;
    // This sink always accepts, so the results of feed() and finish() carry no news here.
    auto append = [&](std::string_view piece) {
        normalized.append(piece);
        return true;
    };
    normalizer.feed(original, append);
    normalizer.finish(append);
    std::string_view text = normalized;
    boost::json::parse_options opts;
    // Bad bytes must get past the parser, since TreeBuilder repairs them in strings and keys.
    opts.allow_invalid_utf8 = true;
    opts.max_depth = kMaxDepth;
    boost::json::basic_parser<TreeBuilder> p(opts);
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n == text.size()) return std::move(p.handler().root);
    if (!ec) ec = boost::json::error::extra_data;  // write_some stops after the value
    // Also covers empty input, and guarantees that `n` is a valid index for the text[n] below.
    if (ec == boost::json::error::incomplete || n >= text.size()) {
        return std::unexpected(std::string("unexpected end of JSON input"));
    }
    // The offset was measured in the normalized text but holds for the caller's text too, as
    // normalizing keeps the length.
    std::string at = " at offset " + std::to_string(n);
    std::string ch = quoteChar(static_cast<unsigned char>(text[n]));
    if (ec == boost::json::error::extra_data) {
        return std::unexpected("invalid character " + ch + " after top-level value" + at);
    }
    if (ec == boost::json::error::too_deep) {
        return std::unexpected("exceeded max depth" + at);
    }
    // The parser stops on the first byte that cannot continue the value.
    std::string what = ec.message();
    return std::unexpected("invalid character " + ch + " (" + what + ")" + at);
}

// Finds the index of `name` in `fields`, or -1. An exact match anywhere beats one that differs in
// case: with the fields "ID" and "id", the name "id" gives 1, not 0.
int fieldIndex(std::string_view name, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (text::equalsIgnoreCase(fields[i], name)) return static_cast<int>(i);
    }
    return -1;
}

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    // Reached only by a number cast to Kind that is none of the enumerators.
    return "value";
}

// Builds, for example, "json: cannot read number 5 into port (want string)". Only a number's text
// is quoted; for other kinds the message gives just the kind.
std::string typeError(const Value& value, std::string_view where, std::string_view want) {
    std::string s = "json: cannot read ";
    s += kindName(value.kind);
    if (value.kind == Kind::Number) s += " " + value.text;
    s += " into ";
    s += where;
    s += " (want ";
    s += want;
    s += ")";
    return s;
}

// Null counts as success and leaves `out` as it was, so a default set by the caller survives; an
// error leaves it alone too. readBool() and readFloat32() follow the same rule.
std::expected<void, std::string> readString(const Value& v, std::string& out,
                                            std::string_view where) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::String) return std::unexpected(typeError(v, where, "string"));
    out = v.text;
    return {};
}

std::expected<void, std::string> readBool(const Value& v, bool& out, std::string_view where) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Bool) return std::unexpected(typeError(v, where, "bool"));
    out = v.boolean;
    return {};
}

std::expected<float, std::string> numberToFloat32(std::string_view literal) {
    float f = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), f);
    // The whole literal must be consumed; a number followed by leftovers is not accepted.
    if (ec == std::errc() && ptr == literal.data() + literal.size()) return f;
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both ends of the range; only overflow is an error.
        std::string s(literal);
        // strtod needs a terminated string, hence the copy. "1e-50" gives a tiny double and
        // becomes 0, "-1e-50" becomes -0, while "1e39" is above 1 and stays an error, as does
        // "1e400", which strtod turns into infinity.
        double d = std::strtod(s.c_str(), nullptr);
        if (std::fabs(d) < 1.0) return std::signbit(d) ? -0.0f : 0.0f;
    }
    return std::unexpected("number " + std::string(literal) + " is out of the 32-bit float range");
}

std::expected<void, std::string> readFloat32(const Value& v, float& out, std::string_view where) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Number) return std::unexpected(typeError(v, where, "number"));
    auto f = numberToFloat32(v.text);
    // The conversion's own message is dropped for one that names the destination.
    if (!f) return std::unexpected(typeError(v, where, "32-bit float"));
    out = *f;
    return {};
}

std::string toValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8Length(bytes, i);
        // Skips a single byte, so each bad byte gets its own U+FFFD and the next one is tried as a
        // fresh start: E2 82 41 becomes two replacements and "A". The result can thus be up to
        // three times as long as the input.
        if (n == 0) {
            out += kReplacement;
            i += 1;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Appends `s` to `out` as a quoted JSON string, keeping what `out` already holds. Bytes that are
// not valid UTF-8 become the escape for U+FFFD, so the output is valid whatever `s` contains.
void appendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, line separators that older JavaScript
            // did not allow inside string literals. They differ in the last bit alone, which the
            // mask above ignores; n == 3 ensures that all three bytes exist.
            out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            i += 3;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

}  // namespace json
