#include "QVProviderPayloadConverter.h"

#include <nlohmann/json.hpp>

#include "QVImportText.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVYAMLParser.h"

using qv::detail::format;
using qv::detail::toLowerASCII;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

// The native line walk: each policy candidate line with its piece number
// (from 1, empty pieces counted).
template <class Visit>
void walkNativeLines(std::string_view text, Visit visit) {
    size_t number = 0;
    qvForEachLine(text, QVLineBreaks::Text, [&](std::string_view line) {
        ++number;
        const auto piece = trimWhitespaceAndNewlines(line);
        if (piece.empty() || piece[0] == '#' || piece.rfind("//", 0) == 0 || piece[0] == ';')
            return true;
        if (piece[0] == '[') return toLowerASCII(qv::detail::removeAll(piece, ' ')) == "[proxy]";
        visit(piece, number);
        return true;
    });
}

bool isASCIISpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "^[^=,]+=\s*[A-Za-z][A-Za-z0-9-]*\s*(,|$)"
bool looksLikePolicyLine(std::string_view line) {
    const size_t equals = line.find_first_of("=,");
    if (equals == 0 || equals == std::string_view::npos || line[equals] != '=') return false;
    size_t i = equals + 1;
    while (i < line.size() && isASCIISpace(line[i])) ++i;
    if (i >= line.size() || !isASCIILetter(line[i])) return false;
    while (i < line.size() &&
           (isASCIILetter(line[i]) || (line[i] >= '0' && line[i] <= '9') || line[i] == '-'))
        ++i;
    while (i < line.size() && isASCIISpace(line[i])) ++i;
    return i == line.size() || line[i] == ',';
}

std::shared_ptr<QVPolicy> parsedPolicy(std::string_view line) {
    auto policy = std::make_shared<QVPolicy>();
    return policy->initWithString(line) ? policy : nullptr;
}

}  // namespace

bool QVProviderPayloadConverter::payloadLooksLikeNativePolicyList(std::string_view text) {
    if (text.empty()) return false;
    size_t matching = 0, other = 0;
    walkNativeLines(text, [&](std::string_view line, size_t) {
        ++(looksLikePolicyLine(line) ? matching : other);
    });
    return matching > 0 && matching >= other;
}

QVProviderPayloadResult QVProviderPayloadConverter::convertNativeProxyProviderText(
    std::string_view text, std::string_view providerName) {
    QVProviderPayloadResult result;
    walkNativeLines(text, [&](std::string_view line, size_t number) {
        if (auto policy = parsedPolicy(line)) {
            result.convertedLines.emplace_back(line);
            result.convertedObjects.push_back(std::move(policy));
        } else {
            result.warnings.push_back(
                format("line %lu: not accepted as a policy line", (unsigned long)number));
        }
    });
    if (result.convertedLines.empty())
        result.errors.push_back(format("proxy-provider %s payload has no policy line",
                                       std::string(providerName).c_str()));
    return result;
}

QVProviderPayloadResult QVProviderPayloadConverter::convertMihomoProxyProviderYAML(
    std::string_view text, std::string_view providerName) {
    QVProviderPayloadResult result;
    const std::string provider(providerName);
    QVError error;
    auto root = QVYAMLParser::parseYAMLString(text, &error);
    if (!root || !root->is_object()) {
        result.errors.push_back(format("proxy-provider %s YAML parse failed: %s", provider.c_str(),
                                       root ? "root is not a mapping" : error.message.c_str()));
        return result;
    }
    const nlohmann::json* list = nullptr;
    if (root->contains("proxies")) {
        list = &(*root)["proxies"];
    } else if (root->contains("payload")) {
        list = &(*root)["payload"];
    }
    if (!list || !list->is_array()) {
        result.errors.push_back(format(
            "proxy-provider %s proxies/payload is missing or not an array", provider.c_str()));
        return result;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const auto& entry = (*list)[i];
        if (!entry.is_object()) {
            result.warnings.push_back(
                format("proxies[%lu]: unsupported non-mapping proxy entry", (unsigned long)i));
            continue;
        }
        auto line = proxyLineForMihomoProxy(entry, format("proxies[%lu]", (unsigned long)i),
                                            result.warnings);
        if (!line) continue;
        if (auto policy = parsedPolicy(*line)) {
            result.convertedLines.push_back(std::move(*line));
            result.convertedObjects.push_back(std::move(policy));
        } else {
            result.warnings.push_back(
                format("proxies[%lu]: converted proxy line is not accepted by QVPolicy",
                       (unsigned long)i));
        }
    }
    return result;
}
