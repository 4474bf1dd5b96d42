// Sensor states read as numbers: any text is a float or rejected; an accepted
// plain decimal agrees with the C library's reading of it.
#include <cmath>
#include <cstdlib>
#include <string>

#include "lib/numbers/numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto value = numbers::parseStateNumber(text);
    if (!value) return 0;
    if (text.empty()) std::abort();
    bool plainDecimal = text.find_first_not_of("0123456789.eE+-") == std::string::npos &&
                        text.find("0x") == std::string::npos;
    if (plainDecimal && std::isfinite(*value)) {
        char* end = nullptr;
        float libc = std::strtof(text.c_str(), &end);
        if (end == text.c_str() + text.size() && libc != *value && !(libc == 0 && *value == 0))
            std::abort();
    }
    return 0;
}
