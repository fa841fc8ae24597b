#include "QVJSONPath.h"

#include <limits>

using json = nlohmann::json;

namespace {

constexpr int64_t kArrayWildcard = -1;

// Index digits past what 64 bits hold name no element: they saturate, and
// a saturated index is out of range of every array.
int64_t readIndexDigits(std::string_view path, size_t* i) {
    int64_t value = 0;
    while (*i < path.size() && path[*i] >= '0' && path[*i] <= '9') {
        const int digit = path[*i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            value = std::numeric_limits<int64_t>::max();
        else
            value = value * 10 + digit;
        ++*i;
    }
    return value;
}

bool inArray(const json& array, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < array.size();
}

std::optional<json> valueAt(const std::vector<QVJSONPath::Segment>& segments, size_t i,
                            const json& current) {
    if (i >= segments.size()) return current;
    const auto& segment = segments[i];
    auto gather = [&](bool overObjects) -> std::optional<json> {
        if (!(current.is_array() || (overObjects && current.is_object()))) return std::nullopt;
        json found = json::array();
        for (const auto& element : current)
            if (auto v = valueAt(segments, i + 1, element)) found.push_back(std::move(*v));
        return found;
    };
    if (segment.isKey) {
        if (segment.key == "*") return gather(true);
        if (!current.is_object()) return std::nullopt;
        auto it = current.find(segment.key);
        if (it == current.end()) return std::nullopt;
        return valueAt(segments, i + 1, *it);
    }
    if (segment.index == kArrayWildcard) return gather(false);
    if (!current.is_array() || !inArray(current, segment.index)) return std::nullopt;
    return valueAt(segments, i + 1, current[static_cast<size_t>(segment.index)]);
}

void setAt(const json* value, const std::vector<QVJSONPath::Segment>& segments, size_t i,
           json& current) {
    const auto& segment = segments[i];
    const bool last = i + 1 == segments.size();
    const bool removes = !value || value->is_null();
    if (segment.isKey && segment.key == "*") {
        if (last) {
            if (!current.is_object()) return;
            if (removes) {
                current = json::object();
            } else {
                for (auto& member : current.items()) member.value() = *value;
            }
            return;
        }
        if (current.is_object() || current.is_array())
            for (auto& member : current) setAt(value, segments, i + 1, member);
        return;
    }
    if (segment.isKey) {
        if (!current.is_object()) return;
        if (last) {
            if (removes)
                current.erase(segment.key);
            else
                current[segment.key] = *value;
            return;
        }
        auto it = current.find(segment.key);
        if (it != current.end()) setAt(value, segments, i + 1, *it);
        return;
    }
    if (!current.is_array()) return;
    if (segment.index == kArrayWildcard) {
        if (last) {
            if (removes) {
                current = json::array();
            } else {
                for (auto& element : current) element = *value;
            }
            return;
        }
        for (auto& element : current) setAt(value, segments, i + 1, element);
        return;
    }
    if (!inArray(current, segment.index)) return;
    const auto index = static_cast<size_t>(segment.index);
    if (!last) {
        setAt(value, segments, i + 1, current[index]);
    } else if (removes) {
        current.erase(index);
    } else {
        current[index] = *value;
    }
}

}  // namespace

bool QVJSONPath::isValidPath(std::string_view path) {
    if (path.empty() || path[0] != '$') return false;
    return path.size() == 1 || path[1] == '.' || path[1] == '[';
}

std::vector<QVJSONPath::Segment> QVJSONPath::parseSegments(std::string_view path) {
    std::vector<Segment> segments;
    size_t i = path.empty() || path[0] != '$' ? path.size() : 1;
    while (i < path.size()) {
        const char c = path[i];
        if (c != '[' && c != '.') break;
        ++i;
        if (i >= path.size()) break;
        if (c == '.') {
            const size_t start = i;
            while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
            if (i > start) segments.push_back({true, std::string(path.substr(start, i - start)), 0});
            continue;
        }
        if (path[i] == '*') {
            ++i;
            if (i < path.size() && path[i] == ']') ++i;
            segments.push_back({false, {}, kArrayWildcard});
            continue;
        }
        const bool negative = path[i] == '-';
        if (negative) ++i;
        int64_t index = readIndexDigits(path, &i);
        if (i < path.size() && path[i] == ']') ++i;
        segments.push_back({false, {}, negative ? -index : index});
    }
    return segments;
}

std::optional<json> QVJSONPath::valueAtPath(std::string_view path, const json& document) {
    if (!isValidPath(path)) return std::nullopt;
    if (path == "$") return document;
    auto segments = parseSegments(path);
    if (segments.empty()) return std::nullopt;
    return valueAt(segments, 0, document);
}

std::optional<json> QVJSONPath::setValue(const json* value, std::string_view path,
                                         const json& document) {
    if (!isValidPath(path)) return std::nullopt;
    if (path == "$") return value ? *value : document;
    json copy = document;
    auto segments = parseSegments(path);
    if (!segments.empty()) setAt(value, segments, 0, copy);
    return copy;
}
