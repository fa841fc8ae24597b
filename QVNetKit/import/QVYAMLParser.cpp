#include "QVYAMLParser.h"

#include <yaml.h>

#include <algorithm>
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

// How many values each node expands into (aliases counted once per use) and
// how deep it nests, memoised per node, so an alias bomb or a deep chain of
// aliases is measured without being built. Refused (with the node) past the
// bounds or on a cycle.
class SizeCheck {
public:
    explicit SizeCheck(yaml_document_t* document)
        : document_(document), measures_(size_t(document->nodes.top - document->nodes.start) + 1) {}

    bool fits(int index) { return measure(index, 0).size <= kMaximumValues && !refusedAt_; }
    yaml_node_t* refusedAt() const { return refusedAt_; }

private:
    struct Measure {
        uint64_t size = 0;  // 0: not measured yet
        int height = 0;
        bool inProgress = false;
    };
    static constexpr Measure kRefused{kMaximumValues + 1, kMaximumDepth + 1, false};

    Measure measure(int index, int depth) {
        yaml_node_t* node = yaml_document_get_node(document_, index);
        if (!node) return {1, 1, false};
        Measure& memo = measures_[size_t(index)];
        if (memo.inProgress) return refuse(node);
        if (memo.size == 0) {
            memo.inProgress = true;
            Measure total{1, 1, false};
            auto add = [&](int child) {
                const Measure m = measure(child, depth + 1);
                total.size = std::min<uint64_t>(total.size + m.size, kRefused.size);
                total.height = std::max(total.height, m.height + 1);
            };
            if (node->type == YAML_SEQUENCE_NODE) {
                for (auto* item = node->data.sequence.items.start;
                     item < node->data.sequence.items.top && !refusedAt_; ++item)
                    add(*item);
            } else if (node->type == YAML_MAPPING_NODE) {
                for (auto* pair = node->data.mapping.pairs.start;
                     pair < node->data.mapping.pairs.top && !refusedAt_; ++pair) {
                    add(pair->key);
                    add(pair->value);
                }
            }
            memo = total;
        }
        if (refusedAt_ || memo.size > kMaximumValues || depth + memo.height > kMaximumDepth)
            return refuse(node);
        return memo;
    }

    Measure refuse(yaml_node_t* node) {
        if (!refusedAt_) refusedAt_ = node;
        return kRefused;
    }

    yaml_document_t* document_;
    std::vector<Measure> measures_;
    yaml_node_t* refusedAt_ = nullptr;
};

// Builds the plain values of a document that passed the size check.
class Converter {
public:
    explicit Converter(yaml_document_t* document) : document_(document) {}

    void convert(yaml_node_t* node, nlohmann::json& out) {
        if (!node) {
            out = nullptr;
            return;
        }
        switch (node->type) {
            case YAML_SCALAR_NODE:
                out = scalarValue(*node);
                return;
            case YAML_SEQUENCE_NODE:
                out = nlohmann::json::array();
                for (auto* item = node->data.sequence.items.start;
                     item < node->data.sequence.items.top; ++item) {
                    nlohmann::json value;
                    convert(yaml_document_get_node(document_, *item), value);
                    out.push_back(std::move(value));
                }
                return;
            case YAML_MAPPING_NODE:
                convertMapping(node, out);
                return;
            default:
                out = nullptr;
        }
    }

private:
    void convertMapping(yaml_node_t* node, nlohmann::json& out) {
        out = nlohmann::json::object();
        std::vector<nlohmann::json> merged;
        for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
             ++pair) {
            nlohmann::json key, value;
            convert(yaml_document_get_node(document_, pair->key), key);
            convert(yaml_document_get_node(document_, pair->value), value);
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
    }

    yaml_document_t* document_;
};

}  // namespace

std::optional<nlohmann::json> QVYAMLParser::parseYAMLString(std::string_view text, QVError* error) {
    auto fail = [error](QVError e) -> std::optional<nlohmann::json> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    if (!qv::detail::isValidUTF8(text)) return fail(yamlError(2, "YAML input is not valid UTF-8"));
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        return fail(yamlError(3, "Failed to initialize YAML parser"));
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
    std::optional<QVError> refused;
    SizeCheck check(&document);
    if (!yaml_document_get_root_node(&document) || check.fits(1)) {
        Converter(&document).convert(yaml_document_get_root_node(&document), root);
    } else {
        const auto& mark = check.refusedAt()->start_mark;
        refused = yamlError(
            4, qv::detail::format("YAML document nests or expands too far at "
                                  "line %lu, column %lu",
                                  (unsigned long)mark.line + 1, (unsigned long)mark.column + 1));
    }
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
    if (refused) return fail(std::move(*refused));
    return root;
}
