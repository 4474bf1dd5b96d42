// Home Assistant's history answer: any bytes decode or give an error, never a
// crash; and the answer's outcome never depends on how the body was cut into
// pieces (the normalizer holds escapes and exponents across a cut), nor does
// the normalizer change the text's length.
#include <cstdlib>
#include <string>

#include "lib/json/json.h"
#include "src/history_decoder.h"

namespace {

std::string outcome(const std::expected<solvik::HistoryResult, std::string>& r) {
    if (!r) return "error: " + r.error();
    std::string s;
    for (const auto& list : *r) {
        s += "[";
        for (const auto& record : list)
            s += record.State + "|" +
                 std::to_string(record.LastUpdated.instant.time_since_epoch().count()) + ",";
        s += "]";
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string whole = outcome(solvik::decodeHistory(body));
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}}) {
        if (outcome(solvik::decodeHistory(body, piece)) != whole) std::abort();
    }
    std::string normalized[2];
    for (std::size_t k : {0u, 1u}) {
        json::StreamNormalizer n;
        auto sink = [&](std::string_view s) {
            normalized[k].append(s);
            return true;
        };
        std::size_t piece = k == 0 ? body.size() + 1 : 3;
        for (std::size_t at = 0; at < body.size(); at += piece)
            n.feed(body.substr(at, piece), sink);
        n.finish(sink);
    }
    if (normalized[0].size() != body.size() || normalized[1] != normalized[0]) std::abort();
    return 0;
}
