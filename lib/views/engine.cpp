#include "lib/views/engine.h"

// Placeholder bodies until the engine lands: every render fails.
namespace views {

Value Value::literal(Value number) {
    number.literal_ = true;
    return number;
}

Value& Value::set(std::string key, Value value) {
    if (isNil()) v_ = Map{};
    return asMap().insert_or_assign(std::move(key), std::move(value)).first->second;
}

Value& Value::push(Value value) {
    if (isNil()) v_ = List{};
    return asList().emplace_back(std::move(value));
}

const Value* Value::find(std::string_view key) const {
    if (kind() != Kind::Map) return nullptr;
    auto it = asMap().find(key);
    return it == asMap().end() ? nullptr : &it->second;
}

bool Value::truth() const {
    return false;
}
std::string Value::text() const {
    return {};
}

struct Engine::Impl {};

Engine::Engine(std::filesystem::path, std::string) : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;
void Engine::addFunction(std::string, Function) {}
std::expected<void, std::string> Engine::load() {
    return {};
}
std::expected<void, std::string> Engine::parse(std::string, std::string_view) {
    return {};
}
bool Engine::has(std::string_view) const {
    return false;
}
std::vector<std::string> Engine::names() const {
    return {};
}
std::vector<Problem> Engine::check() const {
    return {};
}
std::expected<std::string, std::string> Engine::render(std::string_view view, const Value&,
                                                       std::string_view) const {
    return std::unexpected("render: template " + std::string(view) + " does not exist");
}
std::expected<std::string, std::string> Engine::execute(std::string_view name, const Value&) const {
    return std::unexpected("render: template " + std::string(name) + " does not exist");
}

}  // namespace views
