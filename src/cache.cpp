#include "src/cache.h"

#include <array>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "lib/files/files.h"
#include "lib/json/json.h"
#include "lib/numbers/numbers.h"

namespace solvik {
namespace {

using Result = std::expected<void, std::string>;

std::filesystem::path cachePath(const std::filesystem::path& folder) {
    return folder.empty() ? std::filesystem::path(kCacheFileName) : folder / kCacheFileName;
}

void appendEntry(std::string& out, const CacheEntry& e, const std::string& green,
                 const std::string& consumption) {
    out += "{\"date\":";
    json::appendString(out, e.Date);
    out += ",\"green_energy_percentage\":";
    out += green;
    out += ",\"polled_smart_energy_summation\":";
    out += consumption;
    out += '}';
}

// The members of an entry, in field order.
constexpr std::array<std::string_view, 3> kFields = {"date", "green_energy_percentage",
                                                     "polled_smart_energy_summation"};

Result readEntry(const json::Value& v, CacheEntry& entry, const std::string& where) {
    if (v.kind == json::Kind::Null) return {};
    if (v.kind != json::Kind::Object) return std::unexpected(json::typeError(v, where, "object"));
    for (const auto& m : v.members) {
        int i = json::fieldIndex(m.name, kFields);
        if (i < 0) continue;
        std::string path = where + "." + std::string(kFields[static_cast<std::size_t>(i)]);
        Result r = i == 0   ? json::readString(m.value, entry.Date, path)
                   : i == 1 ? json::readFloat32(m.value, entry.GreenEnergyPercentage, path)
                            : json::readFloat32(m.value, entry.PolledSmartEnergySummation, path);
        if (!r) return r;
    }
    return {};
}

// The direct decoder: one pass over the parser's events straight into the
// entries, without building a tree. It takes only the plain case, a file as
// the writer makes it or any reordering, spacing or casing of it; at the first
// thing it does not take (any kind of fault, invalid UTF-8, a member of the
// wrong type, nesting deeper than kDirectMaxDepth, and the valid forms that
// the JSON reader must rewrite for the parser: a lone surrogate escape, an
// exponent beyond the parser's range) it stops, and parseCacheTree decides
// and words the error. What it accepts it decodes exactly as parseCacheTree
// does. (So the plain file costs no copy of its text.)
class DirectDecoder {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    CacheFile cache;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code& ec) {
        if (skipping_ > 0 || (level_ == Level::Entry && field_ == kUnknown)) return enter();
        if (level_ != Level::Top) return decline(ec);
        level_ = Level::List;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skipping_ > 0) return leave();
        level_ = Level::Done;
        return true;
    }
    bool on_object_begin(boost::system::error_code& ec) {
        if (skipping_ > 0 || (level_ == Level::Entry && field_ == kUnknown)) return enter();
        if (level_ != Level::List) return decline(ec);
        cache.emplace_back();
        level_ = Level::Entry;
        field_ = kNone;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skipping_ > 0) return leave();
        level_ = Level::List;
        return true;
    }

    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipping_ == 0) part_.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipping_ > 0) return true;
        field_ = json::fieldIndex(whole(s), kFields);
        part_.clear();
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipping_ == 0 && field_ == kDate) part_.append(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (!memberValue()) return skipping_ > 0 || decline(ec);
        if (field_ == kUnknown) return true;
        if (field_ != kDate) return decline(ec);
        cache.back().Date = whole(s);
        part_.clear();
        return true;
    }

    bool on_number_part(std::string_view s, boost::system::error_code&) {
        if (skipping_ == 0 && (field_ == kGreen || field_ == kConsumption)) part_.append(s);
        return true;
    }
    bool on_int64(std::int64_t v, std::string_view s, boost::system::error_code& ec) {
        // Whole numbers up to 2^24 are floats exactly: the parser's value is
        // then the answer, with no second reading of the text. (Zero is left
        // to the text, which tells 0 from -0.)
        constexpr std::int64_t kExactInFloat = std::int64_t{1} << 24;
        if (v > 0 && v <= kExactInFloat) return number(s, ec, static_cast<float>(v));
        return number(s, ec);
    }
    bool on_uint64(std::uint64_t, std::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }
    bool on_double(double, std::string_view s, boost::system::error_code& ec) {
        return number(s, ec);
    }

    bool on_bool(bool, boost::system::error_code& ec) {
        if (!memberValue()) return skipping_ > 0 || decline(ec);
        return field_ == kUnknown || decline(ec);
    }
    bool on_null(boost::system::error_code& ec) {
        if (skipping_ > 0 || level_ == Level::Entry) return true;  // null leaves a field as it is
        if (level_ == Level::List) {
            cache.emplace_back();
            return true;
        }
        if (level_ != Level::Top) return decline(ec);
        level_ = Level::Done;
        return true;
    }

    bool on_comment_part(std::string_view, boost::system::error_code& ec) { return decline(ec); }
    bool on_comment(std::string_view, boost::system::error_code& ec) { return decline(ec); }

  private:
    enum class Level { Top, List, Entry, Done };
    static constexpr int kNone = -2;
    static constexpr int kUnknown = -1;
    static constexpr int kDate = 0;
    static constexpr int kGreen = 1;
    static constexpr int kConsumption = 2;

    // The whole key, string or number whose last part is `s`. The parser
    // reads the file in one piece, so there are no earlier parts but after an
    // escape: the text is then taken as it is, not copied.
    std::string_view whole(std::string_view s) {
        if (part_.empty()) return s;
        part_.append(s);
        return part_;
    }

    // A scalar at a member's place (not inside a skipped value, not an element).
    bool memberValue() const { return skipping_ == 0 && level_ == Level::Entry; }

    // `exact`: the number's value when the caller knows it already.
    bool number(std::string_view s, boost::system::error_code& ec,
                std::optional<float> exact = std::nullopt) {
        if (!memberValue()) return skipping_ > 0 || decline(ec);
        if (field_ == kUnknown) return true;
        if (field_ == kDate) return decline(ec);
        std::expected<float, std::string> f =
            exact ? std::expected<float, std::string>(*exact) : json::numberToFloat32(whole(s));
        part_.clear();
        if (!f) return decline(ec);
        (field_ == kGreen ? cache.back().GreenEnergyPercentage
                          : cache.back().PolledSmartEnergySummation) = *f;
        return true;
    }
    // A container inside the value of a member that no field takes.
    bool enter() {
        ++skipping_;
        return true;
    }
    bool leave() {
        --skipping_;
        return true;
    }
    static bool decline(boost::system::error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }

    Level level_ = Level::Top;
    int field_ = kNone;
    int skipping_ = 0;
    std::string part_;
};

// Nesting the direct decoder takes; deeper files go to parseCacheTree.
constexpr std::size_t kDirectMaxDepth = 64;

}  // namespace

std::expected<std::string, std::string> cacheToJson(const CacheFile& cache) {
    if (cache.empty()) return "null";
    std::string out = "[";
    for (const CacheEntry& e : cache) {
        auto green = numbers::jsonForm(e.GreenEnergyPercentage);
        if (!green) return std::unexpected(green.error());
        auto consumption = numbers::jsonForm(e.PolledSmartEnergySummation);
        if (!consumption) return std::unexpected(consumption.error());
        if (out.size() > 1) out += ',';
        appendEntry(out, e, *green, *consumption);
    }
    out += ']';
    return out;
}

std::optional<CacheFile> parseCacheDirect(std::string_view text) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = false;
    opts.max_depth = kDirectMaxDepth;
    boost::json::basic_parser<DirectDecoder> p(opts);
    boost::system::error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec || n != text.size()) return std::nullopt;
    return std::move(p.handler().cache);
}

std::expected<CacheFile, std::string> parseCache(std::string_view text) {
    if (auto cache = parseCacheDirect(text)) return std::move(*cache);
    return parseCacheTree(text);
}

std::expected<CacheFile, std::string> parseCacheTree(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    if (value->kind == json::Kind::Null) return CacheFile{};
    if (value->kind != json::Kind::Array) {
        return std::unexpected(json::typeError(*value, kCacheFileName, "array"));
    }
    CacheFile cache(value->items.size());
    for (std::size_t i = 0; i < cache.size(); ++i) {
        std::string where = "[" + std::to_string(i) + "]";
        if (auto r = readEntry(value->items[i], cache[i], where); !r) {
            return std::unexpected(r.error());
        }
    }
    return cache;
}

std::expected<void, std::string> writeCacheFile(std::string_view text,
                                                const std::filesystem::path& folder) {
    return files::replaceFile(cachePath(folder), text,
                              {.newFileMode = 0666, .name = kCacheFileName});
}

std::expected<void, std::string> writeCache(const CacheFile& cache,
                                            const std::filesystem::path& folder) {
    auto text = cacheToJson(cache);
    if (!text) return std::unexpected(text.error());
    return writeCacheFile(*text, folder);
}

std::expected<CacheFile, std::string> readCache(const std::filesystem::path& folder) {
    auto text = files::readFile(cachePath(folder), kCacheFileName);
    if (!text) return std::unexpected(std::move(text.error().text));
    return parseCache(*text);
}

}  // namespace solvik
