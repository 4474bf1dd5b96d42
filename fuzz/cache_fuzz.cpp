// cache.json's reader: any bytes give entries or an error; the fast decoder
// and the tree reader agree wherever the fast one answers; entries that can be
// written read back unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/cache.h"

namespace {

// Same dates, and the same floats bit for bit (0 and -0 differ).
bool sameEntries(const solvik::CacheFile& a, const solvik::CacheFile& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Date != b[i].Date ||
            std::memcmp(&a[i].GreenEnergyPercentage, &b[i].GreenEnergyPercentage, sizeof(float)) !=
                0 ||
            std::memcmp(&a[i].PolledSmartEnergySummation, &b[i].PolledSmartEnergySummation,
                        sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "cache_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto direct = solvik::parseCacheDirect(text);
    auto tree = solvik::parseCacheTree(text);
    if (direct) {
        if (!tree) fail("the fast decoder took a text that the tree reader rejects");
        if (!sameEntries(*direct, *tree)) fail("the fast decoder and the tree reader disagree");
    }
    auto cache = solvik::parseCache(text);
    if (cache.has_value() != tree.has_value()) fail("parseCache and the tree reader disagree");
    if (!cache) {
        if (cache.error().empty()) fail("an error without a text");
        if (cache.error() != tree.error()) fail("parseCache words the error otherwise");
        return 0;
    }
    if (!sameEntries(*cache, *tree)) fail("parseCache and the tree reader give other entries");
    auto written = solvik::cacheToJson(*cache);
    if (!written) return 0;  // NaN cannot come from JSON, but a huge exponent may round
    auto again = solvik::parseCache(*written);
    if (!again || !sameEntries(*cache, *again)) fail("written entries read back otherwise");
    return 0;
}
