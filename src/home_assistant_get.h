#pragma once
// One GET of Home Assistant's API whose JSON answer streams into a decoder:
// the history and the states endpoints share it, with their error texts.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fetch/fetch.h"
#include "src/config.h"
#include "src/supervisor.h"

namespace solvik {

// The answer's text for a status other than 200, before its reason phrase.
inline constexpr std::string_view kNon200 =
    "got a non-200 status code. Check the correctness of sensors IDs -";
inline constexpr const char* kUserAgent = "Solvik";

// GETs `url` with the settings' bearer token (or the Supervisor's) and feeds
// the body to `decoder` as it comes (its feed, finish and overLimit). A
// status other than 200 is kNon200 with the reason phrase; a body the decoder
// refuses as too large reads like the fetch's own body cap, naming the
// address that answered. Gives the decoder's count.
template <class Decoder>
std::expected<std::size_t, std::string> getDecoded(const Config& config, const std::string& url,
                                                   Decoder& decoder, fetch::Options options) {
    std::vector<fetch::Header> headers{
        {"Authorization", "Bearer " + bearerToken(config, processSupervisor())}};
    if (options.userAgent.empty()) options.userAgent = kUserAgent;
    std::optional<std::string> statusError;
    std::string answeredBy = url;
    auto sent = fetch::get(
        url, headers,
        [&](const fetch::Head& head) {
            answeredBy = head.url;
            if (head.status == 200) return true;
            statusError = std::string(kNon200) + head.statusText;
            return false;
        },
        [&](std::string_view piece) { return decoder.feed(piece); }, options);
    if (!sent && !decoder.overLimit()) return std::unexpected(sent.error());
    if (sent && statusError) return std::unexpected(*statusError);
    auto count = sent ? decoder.finish()
                      : std::expected<std::size_t, std::string>(std::unexpect, sent.error());
    if (!count && decoder.overLimit()) {
        return std::unexpected("Get \"" + answeredBy + "\": " + count.error());
    }
    return count;
}

}  // namespace solvik
