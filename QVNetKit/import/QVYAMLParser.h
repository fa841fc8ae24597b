#pragma once
// Reads one YAML document into plain values: mappings (JSON objects),
// sequences (arrays), texts, 64-bit integers and doubles, and null. Scalars
// stay text unless the document tags them explicitly (!!int, !!float,
// !!bool gives 1 or 0, !!null); "~" and "null" in any letter case are null.
// The merge key "<<" adds the merged mappings' entries for keys the mapping
// does not set itself. Only the first document of a stream is read.
//
// Aliases are expanded into independent copies; a text over 16 MB, or a
// document that nests deeper than 128 levels or expands into more than
// 1,000,000 values (alias bombs, cycles) is refused like a syntax error.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "QVError.h"

inline constexpr const char* QVYAMLParserErrorDomain = "com.qvnetkit.yaml-parser";

struct yaml_node_s;
struct yaml_document_s;

class QVYAMLParser {
public:
    QVYAMLParser() = delete;

    // The root value, or nothing with the error stored: 1 no text (a null
    // pointer), 2 the text is not UTF-8, 3 the parser cannot start, 4 the
    // document does not load ("<problem> at line L, column C", both from 1)
    // or is too large. A document without a root (empty, or comments only)
    // gives null.
    static std::optional<nlohmann::json> parseYAMLString(std::string_view text,
                                                         QVError* error = nullptr);
    static std::optional<nlohmann::json> parseYAMLString(const char* text,
                                                         QVError* error = nullptr);

    // One node of a loaded document with everything under it. Never fails: a
    // missing node, a node of another document or of no known kind, and a
    // node past the nesting and expansion bounds give null.
    static nlohmann::json objectForNode(yaml_node_s* node, yaml_document_s* document);
    // One scalar by the typing above; anything that is not a scalar gives null.
    static nlohmann::json objectForScalarNode(const yaml_node_s* node);
};
