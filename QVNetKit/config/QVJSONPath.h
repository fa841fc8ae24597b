#pragma once
// Reads and sets values inside a parsed JSON document by a small path
// language: "$", then ".key" members ("*" every member), "[n]" elements and
// "[*]" every element, e.g. $.a.b[0] or $.list[*].id. Parsing never refuses
// a path: it stops at the first character that starts no segment. Stateless;
// any thread may call.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVJSONPath {
public:
    // One step of a parsed path. An index of -1 is the array wildcard.
    struct Segment {
        bool isKey = false;
        std::string key;
        int64_t index = 0;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    // Not empty, begins with "$", and is "$" alone, begins with "$." or has
    // "[" as its second character.
    static bool isValidPath(std::string_view path);
    // The value the path names; nullopt for an invalid path or when nothing
    // is there. A wildcard gathers what its branches found into an array.
    static std::optional<nlohmann::json> valueAtPath(std::string_view path,
                                                     const nlohmann::json& document);
    // A copy of the document with the value set at every place the path
    // names; `value` nullptr or a JSON null removes those places instead.
    // Nothing is created on the way, and an array never grows. nullopt for
    // an invalid path; "$" gives the value itself (the document without one).
    static std::optional<nlohmann::json> setValue(const nlohmann::json* value,
                                                  std::string_view path,
                                                  const nlohmann::json& document);

    static std::vector<Segment> parseSegments(std::string_view path);
};
