// The page's language: Accept-Language by its weights, "?lang=", Norwegian,
// refused languages, and what is not a language at all.

#include "src/language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solvik {
namespace {

// The default theme's languages.
const std::vector<std::string> kTheme = {"da", "de", "en", "fr", "nb", "nl", "sv"};

// Runs each header list through negotiateLanguage() against the same seven languages. An empty
// `want` means that no range placed a language: turning that into English is left to
// chooseLanguage(), so "no header" expects the empty text here, not "en".
TEST(NegotiateLanguage, TakesTheHeaviestRangeThatTheThemeHas) {
    struct Case {
        const char* name;
        std::vector<std::string_view> headers;
        const char* want;
    };
    // The German browser's list shows the path: "de-DE" has weight 1 and comes first, the theme
    // has no such tag, and dropping the last subtag gives "de", which it has. In the skipped
    // elements a lighter, valid range follows the bad one, so a result such as "fr" at 0.1 proves
    // that only the bad element was dropped.
    const Case cases[] = {
        {"no header", {}, ""},
        {"an empty header", {""}, ""},
        {"a German browser", {"de-DE,de;q=0.9,en;q=0.8"}, "de"},
        {"a region falls back to its language", {"de-AT"}, "de"},
        {"letter case does not count", {"DE-at"}, "de"},
        {"English first stays English", {"en-US,en;q=0.9,de;q=0.8"}, "en"},
        {"the weight counts, not the order", {"fr;q=0.5, nl;q=0.8"}, "nl"},
        {"equal weights keep the order", {"fr;q=0.5, nl;q=0.5"}, "fr"},
        {"no weight is weight 1", {"sv;q=0.9, da"}, "da"},
        {"languages the theme lacks are passed over", {"pt-BR, pt;q=0.9, sv;q=0.1"}, "sv"},
        {"nothing the theme has", {"pt-BR, pt;q=0.9, es;q=0.8"}, ""},
        {"every header of the request", {"fr;q=0.4", "da;q=0.6"}, "da"},
        {"white space and empty elements", {" ,, de ;q=0.7 , ,"}, "de"},
        {"a capital Q", {"fr;Q=0.2, de;q=0.1"}, "fr"},
        {"1. and 1.000 are weight 1", {"nl;q=0.9, sv;q=1., da;q=1.000"}, "sv"},
        {"the smallest weight still counts", {"de;q=0.001"}, "de"},
        // Norwegian: every reader takes Bokmål.
        {"a Norwegian browser", {"nb-NO,nb;q=0.9,no;q=0.8,nn;q=0.7,en-US;q=0.6,en;q=0.5"}, "nb"},
        {"Norwegian as a whole", {"no"}, "nb"},
        {"Norwegian with its country", {"no-NO, en;q=0.5"}, "nb"},
        {"Nynorsk", {"nn-NO, en;q=0.5"}, "nb"},
        // q=0 refuses a language, also where another range falls back to it.
        {"a refused language is passed over", {"de;q=0, en;q=0.1"}, "en"},
        {"a refusal holds for the regions below it", {"de;q=0, de-AT, fr;q=0.5"}, "fr"},
        {"a refused region leaves the language", {"de-CH;q=0, de"}, "de"},
        {"refused Bokmål is not a Nynorsk fallback", {"nb;q=0, nn"}, ""},
        {"q=0.000 refuses too", {"fr;q=0.000, fr-BE"}, ""},
        // "*": any language, so the templates' own.
        {"anything", {"*"}, "en"},
        {"anything before a lighter language", {"fr;q=0.1, *"}, "en"},
        {"anything but English", {"en;q=0, *, de;q=0.5"}, "de"},
        {"nothing at all", {"*;q=0"}, ""},
        // Elements that are not a range and a weight are skipped, alone.
        {"a weight above 1", {"de;q=2, fr;q=0.1"}, "fr"},
        {"four decimals", {"de;q=0.5555, fr;q=0.1"}, "fr"},
        {"1 with a fraction", {"de;q=1.001, fr;q=0.1"}, "fr"},
        {"an empty weight", {"de;q=, sv;q=0.2"}, "sv"},
        {"another parameter", {"de;level=1, sv;q=0.2"}, "sv"},
        {"a subtag of nine", {"de-abcdefghi, sv;q=0.2"}, "sv"},
        {"a space inside", {"d e, sv;q=0.2"}, "sv"},
        {"an underscore", {"de_DE, sv;q=0.2"}, "sv"},
        {"a number", {"1.0, da;q=0.3"}, "da"},
        {"an empty subtag", {"de--at, da;q=0.3"}, "da"},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT_EQ, so a failure can be told apart only by this name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(negotiateLanguage(c.headers, kTheme), c.want);
    }
    // A theme with a regional catalogue: a refused language refuses it too.
    const std::vector<std::string> regional = {"en", "pt-br"};
    // "pt-BR" matches as a whole once its case is lowered; this theme has no plain "pt" to fall
    // back to.
    EXPECT_EQ(negotiateLanguage({{"pt-BR, en;q=0.1"}}, regional), "pt-br");
    // Here "pt-BR" has weight 1 and a catalogue of its own, yet the refusal of "pt" covers it, so
    // English wins with a weight of just 0.1.
    EXPECT_EQ(negotiateLanguage({{"pt;q=0, pt-BR, en;q=0.1"}}, regional), "en");
}

// Tests the matching of one range on its own, without weights or refusals. The list of languages
// changes from case to case, because the answer depends on which tags a theme lacks.
TEST(MatchLanguage, FindsTheTagItsLanguageOrANorwegianSibling) {
    struct Case {
        std::vector<std::string> available;
        const char* range;
        const char* want;
    };
    // No plain "pt" or "zh" on purpose. Matching shortens the range and never lengthens it:
    // "zh-Hant-TW" loses "TW" and finds "zh-hant", while "pt" does not find "pt-br".
    const std::vector<std::string> regional = {"en", "pt-br", "zh-hant"};
    // Only the general tag "no" is here, so "nb-NO" first shrinks to "nb", then tries its
    // siblings; "nn" tries "nb" before it reaches "no".
    const std::vector<std::string> norwegian = {"en", "no"};
    // "sv-FI-x-private" needs three cuts before "sv" is left. Text that is no language tag, such
    // as "de.", must give the empty text and not be trimmed to "de".
    const Case cases[] = {
        {kTheme, "de", "de"},
        {kTheme, "FR-ca", "fr"},
        {kTheme, "sv-FI-x-private", "sv"},
        {kTheme, "xx", ""},
        {kTheme, "", ""},
        {kTheme, "<script>", ""},
        {kTheme, "de.", ""},
        {regional, "pt-BR", "pt-br"},
        {regional, "pt", ""},
        {regional, "zh-Hant-TW", "zh-hant"},
        {norwegian, "nb-NO", "no"},
        {norwegian, "nn", "no"},
        {{"en", "nn"}, "no", "nn"},
        {{"en"}, "nb", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(matchLanguage(c.range, c.available), c.want);
    }
}

// Checks the order of the three sources together with the two flags that tell where the language
// came from.
TEST(ChooseLanguage, PrefersTheQueryThenTheHeaderThenEnglish) {
    struct Case {
        const char* name;
        std::vector<std::string> available;
        const char* query;
        std::vector<std::string_view> headers;
        // Filled by position: tag, fromQuery, variesWithHeader. A change in the order of the two
        // flags in PageLanguage would swap their meaning here without a compile error.
        PageLanguage want;
    };
    // An ignored query must leave no trace: "xx" with the header "de" expects fromQuery false and
    // variesWithHeader true, as if no query had come. Even when English is the last resort the
    // page varies, since another header could have chosen otherwise; with one language it could
    // not.
    const Case cases[] = {
        {"the query wins", kTheme, "fr", {"de"}, {"fr", true, false}},
        {"the query in any case and region", kTheme, "NL-be", {"de"}, {"nl", true, false}},
        {"Norwegian in the query", kTheme, "no", {}, {"nb", true, false}},
        {"English asked for", kTheme, "en", {"de"}, {"en", true, false}},
        {"an unknown query is ignored", kTheme, "xx", {"de"}, {"de", false, true}},
        {"a malformed query is ignored", kTheme, "de\"><b>", {"sv"}, {"sv", false, true}},
        {"the header without a query", kTheme, "", {"da-DK"}, {"da", false, true}},
        {"English when nothing fits", kTheme, "", {"pt"}, {"en", false, true}},
        {"English without anything", kTheme, "", {}, {"en", false, true}},
        {"a theme in English only does not vary", {"en"}, "", {"de"}, {"en", false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageLanguage got = chooseLanguage(c.query, c.headers, c.available);
        // Compared field by field, as PageLanguage defines no equality; a failure then also shows
        // which field is wrong.
        EXPECT_EQ(got.tag, c.want.tag);
        EXPECT_EQ(got.fromQuery, c.want.fromQuery);
        EXPECT_EQ(got.variesWithHeader, c.want.variesWithHeader);
    }
}

}  // namespace
}  // namespace solvik
