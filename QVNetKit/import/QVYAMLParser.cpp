#include "QVYAMLParser.h"

#include <yaml.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "QVLineText.h"

namespace {

constexpr int kMaximumDepth = 128;
constexpr size_t kMaximumValues = 1000000;

QVError yamlError(int64_t code, std::string message) {
    return QVError{QVYAMLParserErrorDomain, code, std::move(message)};
}

std::string_view scalarText(const yaml_node_t& node) {
    return {reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length};
}

bool hasTag(const yaml_node_t& node, const char* tag) {
    return node.tag && std::string_view(reinterpret_cast<const char*>(node.tag)) == tag;
}

// The integer reading of an explicitly tagged scalar: white space, a sign,
// then decimal digits up to the first other character; saturates.
int64_t taggedInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (!negative && value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::numeric_limits<int64_t>::max();
        if (negative && value < (std::numeric_limits<int64_t>::min() + digit) / 10)
            return std::numeric_limits<int64_t>::min();
        value = negative ? value * 10 - digit : value * 10 + digit;
    }
    return value;
}

double taggedDouble(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() ? 0.0 : value;
}

nlohmann::json scalarValue(const yaml_node_t& node) {
    std::string_view bytes = scalarText(node);
    std::string text = qv::detail::isValidUTF8(bytes) ? std::string(bytes) : std::string();
    if (hasTag(node, YAML_NULL_TAG) || text == "~" || qv::detail::toLowerASCII(text) == "null")
        return nullptr;
    if (hasTag(node, YAML_BOOL_TAG)) {
        const std::string lower = qv::detail::toLowerASCII(text);
        return int64_t(lower == "true" || lower == "yes" || lower == "on" ? 1 : 0);
    }
    if (hasTag(node, YAML_INT_TAG)) return taggedInteger(text);
    if (hasTag(node, YAML_FLOAT_TAG)) return taggedDouble(text);
    return text;
}

std::string keyText(const nlohmann::json& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_number_integer()) return std::to_string(key.get<int64_t>());
    if (key.is_number()) return key.dump();
    if (key.is_null()) return "null";
    return key.dump();
}

class Converter {
public:
    explicit Converter(yaml_document_t* document) : document_(document) {}

    // False when the document nests or expands too far; `refusedAt` is the node.
    bool convert(yaml_node_t* node, int depth, nlohmann::json& out) {
        if (!node) {
            out = nullptr;
            return true;
        }
        if (depth > kMaximumDepth || ++values_ > kMaximumValues) {
            refusedAt_ = node;
            return false;
        }
        switch (node->type) {
            case YAML_SCALAR_NODE:
                out = scalarValue(*node);
                return true;
            case YAML_SEQUENCE_NODE: {
                out = nlohmann::json::array();
                for (auto* item = node->data.sequence.items.start;
                     item < node->data.sequence.items.top; ++item) {
                    nlohmann::json value;
                    if (!convert(yaml_document_get_node(document_, *item), depth + 1, value))
                        return false;
                    out.push_back(std::move(value));
                }
                return true;
            }
            case YAML_MAPPING_NODE:
                return convertMapping(node, depth, out);
            default:
                out = nullptr;
                return true;
        }
    }

    yaml_node_t* refusedAt() const { return refusedAt_; }

private:
    bool convertMapping(yaml_node_t* node, int depth, nlohmann::json& out) {
        out = nlohmann::json::object();
        std::vector<nlohmann::json> merged;
        for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
             ++pair) {
            nlohmann::json key, value;
            if (!convert(yaml_document_get_node(document_, pair->key), depth + 1, key) ||
                !convert(yaml_document_get_node(document_, pair->value), depth + 1, value))
                return false;
            std::string text = keyText(key);
            if (text == "<<") {
                if (value.is_array()) {
                    for (auto& element : value) merged.push_back(std::move(element));
                } else {
                    merged.push_back(std::move(value));
                }
                continue;
            }
            out[text] = std::move(value);
        }
        // Explicit keys win wherever they stand; among merged mappings the earlier one.
        for (const auto& mapping : merged) {
            if (!mapping.is_object()) continue;
            for (const auto& [key, value] : mapping.items())
                if (!out.contains(key)) out[key] = value;
        }
        return true;
    }

    yaml_document_t* document_;
    size_t values_ = 0;
    yaml_node_t* refusedAt_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> QVYAMLParser::parseYAMLString(std::string_view text, QVError* error) {
    auto fail = [error](QVError e) -> std::optional<nlohmann::json> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    if (!qv::detail::isValidUTF8(text)) return fail(yamlError(2, "YAML input is not valid UTF-8"));
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail(yamlError(3, "Failed to initialize YAML parser"));
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
        const std::string problem = parser.problem ? parser.problem : "Unknown YAML parse error";
        auto e = yamlError(4, qv::detail::format("%s at line %lu, column %lu", problem.c_str(),
                                                 (unsigned long)parser.problem_mark.line + 1,
                                                 (unsigned long)parser.problem_mark.column + 1));
        yaml_parser_delete(&parser);
        return fail(std::move(e));
    }
    nlohmann::json root;
    Converter converter(&document);
    const bool converted = converter.convert(yaml_document_get_root_node(&document), 0, root);
    std::optional<QVError> refused;
    if (!converted) {
        const auto& mark = converter.refusedAt()->start_mark;
        refused = yamlError(4, qv::detail::format("YAML document nests or expands too far at "
                                                  "line %lu, column %lu",
                                                  (unsigned long)mark.line + 1,
                                                  (unsigned long)mark.column + 1));
    }
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
    if (refused) return fail(std::move(*refused));
    return root;
}
