#pragma once
// Reading one field of a foreign mapping (YAML or JSON, both read into
// nlohmann values), the same way in every converter.

#include <nlohmann/json.hpp>
#include <string>

#include "QVProviderPayloadConverter.h"

namespace qvimport {

using Json = nlohmann::json;

// The field, or nothing when the value is no mapping or lacks the key.
inline const Json* field(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Present means there and not null.
inline bool present(const Json& object, const char* key) {
    const Json* value = field(object, key);
    return value && !value->is_null();
}

// The field read as one line of text (see QVProviderPayloadConverter::stringValue).
inline std::string text(const Json& object, const char* key) {
    return QVProviderPayloadConverter::stringValue(field(object, key));
}

inline bool truthy(const Json& object, const char* key) {
    return QVProviderPayloadConverter::isTruthy(field(object, key));
}

}  // namespace qvimport
