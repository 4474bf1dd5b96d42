// cache.json's reader: any bytes give entries or an error; entries that can be
// written read back unchanged.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "src/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cache = solvik::parseCache(text);
    if (!cache) {
        if (!cache.error().size()) std::abort();
        return 0;
    }
    auto written = solvik::cacheToJson(*cache);
    if (!written) return 0;  // NaN cannot come from JSON, but a huge exponent may round
    auto again = solvik::parseCache(*written);
    if (!again || again->size() != cache->size()) std::abort();
    for (std::size_t i = 0; i < cache->size(); ++i) {
        const auto& a = (*cache)[i];
        const auto& b = (*again)[i];
        if (a.Date != b.Date) std::abort();
        if (std::memcmp(&a.GreenEnergyPercentage, &b.GreenEnergyPercentage, sizeof(float)) != 0)
            std::abort();
        if (std::memcmp(&a.PolledSmartEnergySummation, &b.PolledSmartEnergySummation,
                        sizeof(float)) != 0)
            std::abort();
    }
    return 0;
}
