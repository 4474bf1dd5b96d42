// The template language: any text parses or fails with an error; a template
// that parses and prepares soundly never writes a value unescaped, whatever
// the HTML context it lands in.
#include <cstdlib>
#include <string>

#include "lib/views/engine.h"

namespace {

// A value that no context may pass through as it is.
constexpr std::string_view kMarker = "\x01<zq\"'";

const views::Value& data() {
    static const views::Value d = views::Value::map({
        {"S", views::Value(std::string(kMarker))},
        {"N", views::Value(1.5f)},
        {"I", views::Value(std::int64_t{3})},
        {"B", views::Value(true)},
        {"L", views::Value::list({views::Value("a"), views::Value(std::string(kMarker))})},
        {"M", views::Value::map({{"K", views::Value(std::string(kMarker))}})},
    });
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    views::Engine engine("/nonexistent-theme", ".html");
    engine.addFunction(
        "divide", [](std::span<const views::Value>) -> std::expected<views::Value, std::string> {
            return views::Value(views::Markup{"1"});
        });
    if (!engine.parse("t", text)) return 0;
    if (!engine.check().empty()) return 0;
    auto out = engine.execute("t", data());
    if (!out) return 0;
    // The template's own text may hold the marker's letters; values may not.
    if (text.find("zq") == std::string_view::npos && out->find(kMarker) != std::string::npos) {
        std::abort();
    }
    return 0;
}
