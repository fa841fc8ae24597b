#include "QVYAMLParser.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "QVLineText.h"
#include "qv_config_text.h"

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

// The longest leading decimal number (sign, fraction, exponent) after white
// space; hex, inf and nan are not decimal numbers and read as 0. A number
// beyond the double range gives the largest double of its sign.
double taggedDouble(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    auto digits = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const bool negative = i > start && text[start] == '-';
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return 0.0;
    const size_t beforeExponent = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) i = beforeExponent;
    }
    // from_chars takes no leading '+'.
    const size_t from = text[start] == '+' ? start + 1 : start;
    double value = 0.0;
    const auto result = std::from_chars(text.data() + from, text.data() + i, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow or underflow, told apart by the decimal exponent of the
        // first significant digit.
        const std::string_view number = text.substr(from, i - from);
        int64_t scale = 0;
        bool significant = false, point = false;
        size_t k = 0;
        for (; k < number.size() && number[k] != 'e' && number[k] != 'E'; ++k) {
            if (number[k] == '.') {
                point = true;
            } else if (!significant && number[k] == '0') {
                if (point) --scale;
            } else {
                significant = true;
                if (!point) ++scale;
            }
        }
        // The digits before the exponent are at most the text's length, far
        // inside this clamp, so the sum cannot overflow.
        constexpr int64_t kExponentClamp = int64_t(1) << 40;
        if (k < number.size())
            scale +=
                std::clamp(taggedInteger(number.substr(k + 1)), -kExponentClamp, kExponentClamp);
        const double magnitude = scale > 0 ? std::numeric_limits<double>::max() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return result.ec == std::errc() ? value : 0.0;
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

// A mapping or sequence used as a key becomes its JSON text. Each level of
// such keys inside keys escapes the quotes of the level below again, so the
// text can double per level: past this many bytes the document is refused.
constexpr size_t kMaximumKeyText = 64 * 1024;

// An upper bound of a value's JSON text (every byte escaped as \u00XX), or
// more than `budget` as soon as it is known to pass it.
size_t boundedTextSize(const nlohmann::json& value, size_t budget) {
    if (value.is_string()) return 6 * value.get_ref<const std::string&>().size() + 2;
    if (!value.is_structured()) return 32;
    size_t size = 2;
    for (const auto& [key, element] : value.items()) {
        size += 6 * key.size() + 4 + boundedTextSize(element, budget - std::min(size, budget));
        if (size > budget) return size;
    }
    return size;
}

std::optional<std::string> keyText(const nlohmann::json& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_number_integer()) return std::to_string(key.get<int64_t>());
    if (key.is_number()) return key.dump();
    if (key.is_null()) return "null";
    if (boundedTextSize(key, kMaximumKeyText) > kMaximumKeyText) return std::nullopt;
    return key.dump();
}

// How many values each node expands into (aliases counted once per use) and
// how many levels of sequences and mappings it holds, memoised per node, so
// an alias bomb or a deep chain of aliases is measured without being built.
// The walk stops at the first node past the bounds or on a cycle, before the
// depth can grow the stack.
class SizeCheck {
public:
    explicit SizeCheck(yaml_document_t* document)
        : document_(document), measures_(size_t(document->nodes.top - document->nodes.start) + 1) {}

    bool fits(int index) { return measure(index, 0).size <= kMaximumValues && !refusedAt_; }
    yaml_node_t* refusedAt() const { return refusedAt_; }

private:
    struct Measure {
        uint64_t size = 0;  // 0: not measured yet
        int height = 0;     // 0 for a scalar
        bool inProgress = false;
    };
    static constexpr Measure kRefused{kMaximumValues + 1, kMaximumDepth + 1, false};

    // depth: the sequences and mappings that hold the node.
    Measure measure(int index, int depth) {
        yaml_node_t* node = yaml_document_get_node(document_, index);
        if (!node) return {1, 0, false};
        const bool collection = node->type == YAML_SEQUENCE_NODE || node->type == YAML_MAPPING_NODE;
        if (collection && depth >= kMaximumDepth) return refuse(node);
        Measure& memo = measures_[size_t(index)];
        if (memo.inProgress) return refuse(node);
        if (memo.size == 0) {
            memo.inProgress = true;
            Measure total{1, collection ? 1 : 0, false};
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

// Feeds the text to the library in small pieces and stops at the first piece
// that finds the nesting past the bound: the library's scanner walks every
// open flow level ([ and {) for each token, so a text of a million "[" would
// otherwise take hours before the size check could refuse it, and a million
// block levels ("- - - ...") would build a node tree of a million levels.
// One level of slack: the size check applies the exact bound.
struct FlowBoundedInput {
    static constexpr size_t kPieceBytes = 1024;

    yaml_parser_t* parser;
    std::string_view rest;
    bool tooDeep = false;

    static int read(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
        auto* input = static_cast<FlowBoundedInput*>(data);
        const yaml_parser_t& parser = *input->parser;
        const auto blockLevels = parser.indents.top - parser.indents.start;
        if (parser.flow_level + blockLevels > kMaximumDepth + 1) {
            input->tooDeep = true;
            return 0;
        }
        const size_t n = std::min({size, kPieceBytes, input->rest.size()});
        std::copy_n(input->rest.data(), n, buffer);
        input->rest.remove_prefix(n);
        *sizeRead = n;
        return 1;
    }
};

// Builds the plain values of a document that passed the size check.
class Converter {
public:
    explicit Converter(yaml_document_t* document) : document_(document) {}

    // Set when a key's text would pass kMaximumKeyText; the value is then partial.
    bool keyTooLong = false;

    void convert(yaml_node_t* node, nlohmann::json& out) {
        if (!node || keyTooLong) {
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
            auto keyTextOrNone = keyText(key);
            if (!keyTextOrNone) {
                keyTooLong = true;
                return;
            }
            std::string text = std::move(*keyTextOrNone);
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

std::optional<nlohmann::json> QVYAMLParser::parseYAMLString(const char* text, QVError* error) {
    if (!text) {
        if (error) *error = yamlError(1, "YAML input is nil");
        return std::nullopt;
    }
    return parseYAMLString(std::string_view(text), error);
}

std::optional<nlohmann::json> QVYAMLParser::parseYAMLString(std::string_view text, QVError* error) {
    auto fail = [error](QVError e) -> std::optional<nlohmann::json> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    // The library's node tree takes many times the text's size, so a text
    // larger than any profile is refused before it is loaded.
    if (text.size() > QVConfigurationMaxFileBytes)
        return fail(yamlError(
            4, qv::detail::format("YAML input is larger than %llu MB",
                                  (unsigned long long)(QVConfigurationMaxFileBytes >> 20))));
    if (!qv::detail::isValidUTF8(text)) return fail(yamlError(2, "YAML input is not valid UTF-8"));
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        return fail(yamlError(3, "Failed to initialize YAML parser"));
    FlowBoundedInput input{&parser, text};
    yaml_parser_set_input(&parser, &FlowBoundedInput::read, &input);
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
        const bool tooDeep = input.tooDeep;
        const std::string problem = tooDeep          ? "YAML document nests or expands too far"
                                    : parser.problem ? parser.problem
                                                     : "Unknown YAML parse error";
        const yaml_mark_t& mark = tooDeep ? parser.mark : parser.problem_mark;
        auto e = yamlError(
            4, qv::detail::format("%s at line %lu, column %lu", problem.c_str(),
                                  (unsigned long)mark.line + 1, (unsigned long)mark.column + 1));
        yaml_parser_delete(&parser);
        return fail(std::move(e));
    }
    nlohmann::json root;
    std::optional<QVError> refused;
    SizeCheck check(&document);
    if (!yaml_document_get_root_node(&document) || check.fits(1)) {
        Converter converter(&document);
        converter.convert(yaml_document_get_root_node(&document), root);
        if (converter.keyTooLong)
            refused = yamlError(4, "YAML mapping key is too long");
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

nlohmann::json QVYAMLParser::objectForNode(yaml_node_s* node, yaml_document_s* document) {
    if (!node || !document || node < document->nodes.start || node >= document->nodes.top)
        return nullptr;
    // The same bounds as a whole document, measured from this node.
    if (!SizeCheck(document).fits(int(node - document->nodes.start) + 1)) return nullptr;
    nlohmann::json value;
    Converter(document).convert(node, value);
    return value;
}

nlohmann::json QVYAMLParser::objectForScalarNode(const yaml_node_s* node) {
    if (!node || node->type != YAML_SCALAR_NODE) return nullptr;
    return scalarValue(*node);
}
