#pragma once
// Reading members of the records' JSON objects. A missing member, or one of
// another JSON type than expected, gives the fallback: decoding never fails
// on a member. Only the records' sources include this (it pulls in
// nlohmann/json).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::records {

inline int64_t jsonInteger(const nlohmann::json& object, const char* key, int64_t fallback = 0) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        double value = it->get<double>();
        // Out-of-range floats have no integer meaning.
        if (value >= -9.2e18 && value <= 9.2e18) return static_cast<int64_t>(value);
        return fallback;
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return fallback;
}

inline double jsonDouble(const nlohmann::json& object, const char* key, double fallback = 0) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

inline bool jsonBool(const nlohmann::json& object, const char* key, bool fallback = false) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return fallback;
}

inline std::string jsonString(const nlohmann::json& object, const char* key,
                              const std::string& fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Pretty-printed text; invalid UTF-8 inside a text is replaced rather than
// failing the whole record.
inline std::string jsonPrettyText(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses without exceptions; a discarded value when the text is not JSON.
inline nlohmann::json jsonParse(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace qv::records
