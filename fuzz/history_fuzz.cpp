// Home Assistant's history answer: any bytes decode or give an error, never a crash.
#include "src/history_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)solvik::decodeHistory(body);
    return 0;
}
