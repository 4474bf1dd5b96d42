#pragma once
// The language a page is written in: the best of the theme's languages for a
// request, from its "?lang=" (a choice the visitor made on purpose) or its
// Accept-Language headers (the browser's preferences), English when neither
// names one the theme has. Pure functions of their arguments, safe from any
// thread.

#include <span>
#include <string>
#include <string_view>

namespace solvik {

// The language of the templates' own texts, and of a page nothing else fits.
inline constexpr std::string_view kFallbackLanguage = "en";

// The theme's language that serves a reader of `range` (a language tag such
// as "de-AT", any letter case), or the empty text: the tag itself, then the
// tag with its last subtag dropped, again and again ("de-at", "de"); for
// Norwegian ("no", "nb", "nn") then the other two, Bokmål first, as every
// Norwegian reads Bokmål. `available` holds lower-case tags
// (views::Engine::languages()); the result is one of them.
std::string matchLanguage(std::string_view range, std::span<const std::string> available);

// The best of `available` for the Accept-Language header values `headers`
// (all of a request's, in order, read as one list): the ranges by their
// weight, highest first and in the order written among equal weights; the
// first that matchLanguage() places wins. A range weighted q=0 refuses its
// language and the tags below it ("de;q=0" refuses "de" and "de-at"), also
// where another range would fall back to them; "*" stands for English unless
// English is refused. Elements that are not a range with an optional weight
// are skipped. The empty text when no range places a language.
std::string negotiateLanguage(std::span<const std::string_view> headers,
                              std::span<const std::string> available);

// What a page is written in, and where that came from.
struct PageLanguage {
    std::string tag{kFallbackLanguage};  // one of the theme's languages
    // True when the request's "?lang=" chose it: the page's links keep that
    // choice, and the page does not depend on Accept-Language.
    bool fromQuery = false;
    // True when no "?lang=" chose and the theme has several languages: then
    // Accept-Language decides, and a page in this language varies with it.
    bool variesWithHeader = false;
};

// The page's language for a request: the "?lang=" value `query` when
// matchLanguage() places it (an empty, unknown or malformed value is
// ignored), else the Accept-Language choice, else English.
// variesWithHeader is set when the choice was not the query's and
// `available` holds more than one language.
PageLanguage chooseLanguage(std::string_view query, std::span<const std::string_view> headers,
                            std::span<const std::string> available);

}  // namespace solvik
