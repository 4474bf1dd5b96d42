/*
 * Settles whether an answer may go out as gzip and makes the gzip bytes with zlib. `acceptsGzip`
 * cuts the header at commas, `parseElement` splits each piece into a coding and its parameters,
 * and `parseWeight` turns a q value into whole thousandths, so weights compare exactly without
 * floating point. The three public functions do not call one another and keep no state between
 * calls. The parsed views point into the caller's header text, which must stay alive while they
 * are used.
 */
#include "lib/web/encoding.h"

#include <zlib.h>

#include <climits>

#include "lib/text/text.h"

namespace web {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A qvalue (RFC 9110 12.4.2): "0" or "1" with up to three decimals, as
// thousandths; nullopt for anything else.
std::optional<int> parseWeight(std::string_view s) {
    if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
    int value = (s[0] - '0') * 1000;
    if (s.size() == 1) return value;
    if (s[1] != '.' || s.size() > 5) return std::nullopt;
    // Worth 100, 10 and 1 in turn; the length check above stops before a fourth decimal. "0.25"
    // gives 0 + 2 * 100 + 5 * 10 = 250.
    int scale = 100;
    for (char c : s.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        value += (c - '0') * scale;
        scale /= 10;
    }
    // A leading 1 allows only zeros after it: "1.000" passes, "1.001" makes 1001 and is refused.
    if (value > 1000) return std::nullopt;
    return value;
}

// The weight of one list element ("gzip;q=0.5"): its coding and weight, or
// nullopt when its parameters are malformed.
struct Weighted {
    std::string_view coding;
    int weight = 1000;
};
std::optional<Weighted> parseElement(std::string_view element) {
    const std::size_t semicolon = element.find(';');
    // Without a semicolon, `substr(0, npos)` takes the whole element, and the weight keeps its
    // default of 1000.
    Weighted out{trim(element.substr(0, semicolon))};
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
    while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = trim(param.substr(0, eq));
        // Other parameters are ignored but must still have a "=": "gzip;level=9" keeps weight
        // 1000, while "gzip;level" is malformed.
        if (!text::equalsIgnoreCase(name, "q")) continue;
        auto weight = parseWeight(trim(param.substr(eq + 1)));
        if (!weight) return std::nullopt;
        out.weight = *weight;
    }
    return out;
}

}  // namespace

bool isCompressibleType(std::string_view contentType) {
    std::string_view type = trim(contentType.substr(0, contentType.find(';')));
    const std::string lower = text::asciiLower(type);
    if (lower.starts_with("text/")) return true;
    if (lower.ends_with("+json") || lower.ends_with("+xml")) return true;
    return lower == "application/json" || lower == "application/javascript" ||
           lower == "application/xml" || lower == "application/x-javascript";
}

std::optional<std::string> gzipText(std::string_view data) {
    z_stream stream{};
    // 15 window bits, plus 16: a gzip header and trailer around the data.
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 9;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    // zlib counts input in a `uInt`, so a longer text would be cut short by the cast below.
    bool ok = data.size() <= UINT_MAX;
    if (ok) {
        // With room for the worst case, one `deflate` call can finish the stream; the bound
        // depends on the settings given to `deflateInit2`, so it comes after it.
        out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        ok = deflate(&stream, Z_FINISH) == Z_STREAM_END;
        out.resize(stream.total_out);
    }
    // Reached on success and failure alike, to free what `deflateInit2` allocated.
    deflateEnd(&stream);
    if (!ok) return std::nullopt;
    return out;
}

bool acceptsGzip(std::optional<std::string_view> acceptEncoding) {
    if (!acceptEncoding) return false;
    // Unset means not named, which differs from weight 0: in "gzip;q=0, *" the explicit 0 wins
    // over the wildcard's 1000.
    std::optional<int> gzip, identity, any;
    std::string_view list = *acceptEncoding;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        auto parsed = parseElement(element);
        if (!parsed || parsed->coding.empty()) continue;
        if (text::equalsIgnoreCase(parsed->coding, "gzip") ||
            text::equalsIgnoreCase(parsed->coding, "x-gzip")) {
            gzip = parsed->weight;
        } else if (text::equalsIgnoreCase(parsed->coding, "identity")) {
            identity = parsed->weight;
        } else if (parsed->coding == "*") {
            any = parsed->weight;
        }
    }
    const int gzipWeight = gzip.value_or(any.value_or(0));
    // A tie goes to gzip. "gzip;q=0.5, identity" compares 500 with 1000 and declines; an unnamed
    // identity counts as 0, even beside "*".
    return gzipWeight > 0 && gzipWeight >= identity.value_or(0);
}

}  // namespace web
