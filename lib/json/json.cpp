#include "lib/json/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/text/text.h"

namespace json {
namespace {

// Deep enough for any file of ours, shallow enough to bound the parser's stack.
constexpr std::size_t kMaxDepth = 1000;

// Builds a Value tree from Boost.JSON's parser events.
struct TreeBuilder {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<Value> stack;       // open arrays and objects
    std::vector<std::string> keys;  // the pending key of each open object
    std::string part;               // string, key or number being read
    Value root;

    void attach(Value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().kind == Kind::Array) {
            stack.back().items.push_back(std::move(v));
        } else {
            stack.back().members.push_back({std::move(keys.back()), std::move(v)});
        }
    }
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) {
        stack.push_back(Value{Kind::Array});
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        Value v = std::move(stack.back());
        stack.pop_back();
        attach(std::move(v));
        return true;
    }
    bool on_object_begin(boost::system::error_code&) {
        stack.push_back(Value{Kind::Object});
        keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        Value v = std::move(stack.back());
        stack.pop_back();
        keys.pop_back();
        attach(std::move(v));
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part.append(s.data(), s.size());
        Value v{Kind::String};
        v.text = toValidUtf8(part);
        part.clear();
        attach(std::move(v));
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part.append(s.data(), s.size());
        keys.back() = toValidUtf8(part);
        part.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool number(boost::json::string_view s) {
        part.append(s.data(), s.size());
        Value v{Kind::Number};
        v.text = std::move(part);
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
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

std::string quoteChar(unsigned char c) {
    if (c >= 0x20 && c < 0x7f && c != '\'') return std::string("'") + static_cast<char>(c) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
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
    return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = kMaxDepth;
    boost::json::basic_parser<TreeBuilder> p(opts);
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n == text.size()) return std::move(p.handler().root);
    if (!ec) ec = boost::json::error::extra_data;  // write_some stops after the value
    if (ec == boost::json::error::incomplete || n >= text.size()) {
        return std::unexpected(std::string("unexpected end of JSON input"));
    }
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
    return "value";
}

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
    if (ec == std::errc() && ptr == literal.data() + literal.size()) return f;
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both ends of the range; only overflow is an error.
        std::string s(literal);
        double d = std::strtod(s.c_str(), nullptr);
        if (std::fabs(d) < 1.0) return std::signbit(d) ? -0.0f : 0.0f;
    }
    return std::unexpected("number " + std::string(literal) + " is out of the 32-bit float range");
}

std::expected<void, std::string> readFloat32(const Value& v, float& out, std::string_view where) {
    if (v.kind == Kind::Null) return {};
    if (v.kind != Kind::Number) return std::unexpected(typeError(v, where, "number"));
    auto f = numberToFloat32(v.text);
    if (!f) return std::unexpected(typeError(v, where, "32-bit float"));
    out = *f;
    return {};
}

std::string toValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8Length(bytes, i);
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
