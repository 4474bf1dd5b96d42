// config.json's reader: any bytes give a Config or an error, and a Config read
// back from its written form is the same Config.
#include <cstdlib>

#include "src/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = solvik::parseConfig(text);
    if (!config) return 0;
    std::string written = solvik::configToJson(*config);
    auto again = solvik::parseConfig(written);
    if (!again || !(*again == *config) || solvik::configToJson(*again) != written) std::abort();
    return 0;
}
