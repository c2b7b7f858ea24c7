#include "pemrok/Json.hpp"

namespace pemrok {

std::string encodeJson(const nlohmann::json& value) {
    const std::string compact =
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Outside strings, JSON text never holds a slash, so every slash here is inside a string.
    std::string escaped;
    escaped.reserve(compact.size() + 8);
    for (char c : compact) {
        if (c == '/') {
            escaped += "\\/";
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::optional<nlohmann::json> parseJson(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

const nlohmann::json* StrictReader::find(std::string_view key) const {
    if (!json_.is_object()) {
        return nullptr;
    }
    auto it = json_.find(key);
    return it == json_.end() ? nullptr : &*it;
}

} // namespace pemrok
