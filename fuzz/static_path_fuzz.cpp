// The static route's path rules: whatever the request path, the file it names
// lies below the assets folder.
#include <cstdlib>
#include <string>

#include "lib/web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    auto rel = web::staticRelativePath(path, 7);
    if (!rel) return 0;
    const std::string& r = *rel;
    if (!r.empty() && r[0] != '/') std::abort();
    if (r.find('\0') != std::string::npos) std::abort();
    // No segment may climb out of the folder.
    std::size_t start = 0;
    while (start <= r.size()) {
        std::size_t end = r.find('/', start);
        if (end == std::string::npos) end = r.size();
        std::string_view seg(r.data() + start, end - start);
        if (seg == "..") std::abort();
        start = end + 1;
    }
    return 0;
}
