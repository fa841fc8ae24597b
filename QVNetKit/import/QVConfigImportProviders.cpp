// Proxy and rule providers of a foreign profile as native provider lines, and
// the text form published beside a binary rule set.

#include <nlohmann/json.hpp>

#include "QVConfigImporter.h"
#include "QVNetworkUtils.h"
#include "QVStringExtensions.h"
#include "qv_policy.h"

namespace {

constexpr const char* kDefaultInterval = "86400";
constexpr const char* kDefaultFormat = "mihomo-yaml";

const nlohmann::json* field(const nlohmann::json& dictionary, const char* key) {
    if (!dictionary.is_object()) return nullptr;
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &*found;
}

std::string text(const nlohmann::json& dictionary, const char* key) {
    return QVConfigImporter::stringValue(field(dictionary, key));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string joinedLine(std::string_view name, const std::vector<std::string>& parts) {
    std::string line(name);
    line.append(" = ");
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) line.append(", ");
        line.append(parts[i]);
    }
    return line;
}

std::string subPath(std::string_view sourcePath, std::string_view key) {
    std::string path(sourcePath);
    path.append(".").append(key);
    return path;
}

// The native line splits its parts at every comma, quoted or not, so a value
// holding one would end early and its rest would be read as parts of their
// own ("url=https://a/?x, path=/elsewhere"). The key of the first such part,
// or nothing when every part fits.
std::optional<std::string> partHoldingComma(const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        if (part.find(',') == std::string::npos) continue;
        const std::string key = part.substr(0, part.find('='));
        // Named as the foreign profile names them.
        if (key == "policy") return "proxy";
        if (key == "underlying-proxy") return "override.dialer-proxy";
        return key;
    }
    return std::nullopt;
}

// What a provider's "proxy" (the policy its downloads go through) becomes.
void appendDownloadPolicy(const nlohmann::json& dictionary, const QVImportNameMap& nameMap,
                          std::vector<std::string>& parts) {
    const auto policy =
        QVConfigImporter::downloadPolicyReference(text(dictionary, "proxy"), nameMap);
    if (policy) parts.push_back("policy=" + qv_policy_quote_value(*policy));
}

// The checks both kinds share once the parts are built: a source to download
// or read, and parts the line can carry.
bool partsComplete(std::string_view kind, const std::string& type, const std::string& url,
                   const std::string& path, const std::vector<std::string>& parts,
                   std::string_view sourcePath, QVImportLines& warnings,
                   QVImportLines& unsupportedFields) {
    if (type == "http" && url.empty()) {
        QVConfigImporter::addWarning(warnings, unsupportedFields, subPath(sourcePath, "url"),
                                     "http " + std::string(kind) + " requires url");
        return false;
    }
    if (type == "file" && path.empty()) {
        QVConfigImporter::addWarning(warnings, unsupportedFields, subPath(sourcePath, "path"),
                                     "file " + std::string(kind) + " requires path");
        return false;
    }
    if (const auto key = partHoldingComma(parts)) {
        QVConfigImporter::addWarning(
            warnings, unsupportedFields, subPath(sourcePath, *key),
            std::string(kind) + " " + *key +
                " holds a comma, which a provider line cannot carry; the provider was dropped");
        return false;
    }
    return true;
}

// The name and type checks both kinds start with; the type, or nothing after a warning.
std::optional<std::string> checkedType(std::string_view kind, std::string_view name,
                                       const nlohmann::json& dictionary,
                                       std::string_view sourcePath, QVImportLines& warnings,
                                       QVImportLines& unsupportedFields) {
    if (name.empty()) {
        QVConfigImporter::addWarning(warnings, unsupportedFields, sourcePath,
                                     std::string(kind) + " name is empty");
        return std::nullopt;
    }
    if (!QVConfigImporter::nameFitsLineStart(name)) {
        QVConfigImporter::addWarning(
            warnings, unsupportedFields, sourcePath,
            std::string(kind) +
                " name holds a line break or '=', or begins like a comment or section header, "
                "which a provider line cannot carry; the provider was dropped");
        return std::nullopt;
    }
    std::string type = qv::detail::asciiLowercased(text(dictionary, "type"));
    if (type.empty()) type = "http";
    if (type != "http" && type != "file") {
        QVConfigImporter::addWarning(warnings, unsupportedFields, subPath(sourcePath, "type"),
                                     std::string(kind) + " type " + type + " is not supported");
        return std::nullopt;
    }
    return type;
}

}  // namespace

std::optional<std::string> QVConfigImporter::proxyProviderLineForName(
    std::string_view name, const nlohmann::json& dictionary, std::string_view sourcePath,
    const QVImportNameMap& nameMap, QVImportLines& warnings, QVImportLines& unsupportedFields) {
    const auto type =
        checkedType("proxy-provider", name, dictionary, sourcePath, warnings, unsupportedFields);
    if (!type) return std::nullopt;

    const std::string url = text(dictionary, "url");
    const std::string path = text(dictionary, "path");
    std::string interval = text(dictionary, "interval");
    if (interval.empty()) interval = kDefaultInterval;
    std::string format = qv::detail::asciiLowercased(text(dictionary, "format"));
    if (format.empty()) format = kDefaultFormat;

    std::vector<std::string> parts{"type=" + *type};
    if (!url.empty()) parts.push_back("url=" + url);
    if (!path.empty()) parts.push_back("path=" + path);
    parts.push_back("interval=" + interval);
    parts.push_back("format=" + format);
    for (const char* key : {"filter", "exclude-filter"}) {
        if (std::string value = text(dictionary, key); !value.empty())
            parts.push_back(std::string(key) + "=" + value);
    }

    if (const auto* override = field(dictionary, "override"); override && override->is_object()) {
        for (const auto& [key, value] : override->items()) {
            if (key != "dialer-proxy") {
                addWarning(warnings, unsupportedFields, subPath(sourcePath, "override." + key),
                           "proxy-provider override '" + key +
                               "' has no QVNetKit equivalent and was dropped");
                continue;
            }
            const std::string reference = stringValue(&value);
            if (reference.empty()) continue;
            const std::string resolved = resolvedPolicyReference(reference, nameMap);
            if (!resolved.empty() && qv::detail::asciiLowercased(resolved) != "direct")
                parts.push_back("underlying-proxy=" + qv_policy_quote_value(resolved));
        }
    } else if (override && !override->is_null()) {
        addWarning(warnings, unsupportedFields, subPath(sourcePath, "override"),
                   "proxy-provider override is not a mapping and was ignored");
    }

    appendDownloadPolicy(dictionary, nameMap, parts);

    for (const char* key : {"header", "size-limit", "health-check", "dialer-proxy"}) {
        const auto* option = field(dictionary, key);
        if (!option || option->is_null()) continue;
        addWarning(warnings, unsupportedFields, subPath(sourcePath, key),
                   "proxy-provider option '" + std::string(key) +
                       "' has no QVNetKit equivalent and was dropped");
    }

    if (!partsComplete("proxy-provider", *type, url, path, parts, sourcePath, warnings,
                       unsupportedFields))
        return std::nullopt;
    return joinedLine(name, parts);
}

std::optional<std::string> QVConfigImporter::ruleProviderLineForName(
    std::string_view name, const nlohmann::json& dictionary, std::string_view sourcePath,
    const QVImportNameMap& nameMap, QVImportLines& warnings, QVImportLines& unsupportedFields) {
    const auto type =
        checkedType("rule-provider", name, dictionary, sourcePath, warnings, unsupportedFields);
    if (!type) return std::nullopt;

    std::string behavior = qv::detail::asciiLowercased(text(dictionary, "behavior"));
    if (behavior.empty()) behavior = "classical";
    if (behavior != "domain" && behavior != "ipcidr" && behavior != "classical") {
        addWarning(warnings, unsupportedFields, subPath(sourcePath, "behavior"),
                   "rule-provider behavior " + behavior + " is not supported");
        return std::nullopt;
    }

    const std::string foreignFormat = qv::detail::asciiLowercased(text(dictionary, "format"));
    std::string format = foreignFormat;
    if (format.empty() || format == "yaml")
        format = kDefaultFormat;
    else if (format == "text")
        format = "native";

    std::string url = text(dictionary, "url");
    const std::string urlBase = qv::detail::asciiLowercased(url.substr(0, url.find_first_of("?#")));
    if (foreignFormat == "mrs" || endsWith(urlBase, ".mrs")) {
        const auto textForm = textFormURLForBinaryURL(url, ".mrs", ".yaml");
        if (!textForm) {
            addWarning(warnings, unsupportedFields, subPath(sourcePath, "format"),
                       "the binary .mrs rule format cannot be read by QVNetKit; supply the "
                       "yaml/text form of this rule set instead");
            return std::nullopt;
        }
        addWarning(warnings, unsupportedFields, subPath(sourcePath, "format"),
                   "the binary .mrs rule format cannot be read by QVNetKit; the provider was "
                   "pointed at the yaml payload published beside it (" +
                       *textForm + ")");
        format = kDefaultFormat;
        url = *textForm;
    }

    const std::string path = text(dictionary, "path");
    std::string interval = text(dictionary, "interval");
    if (interval.empty()) interval = kDefaultInterval;

    std::vector<std::string> parts{"type=" + *type, "behavior=" + behavior};
    if (!url.empty()) parts.push_back("url=" + url);
    if (!path.empty()) parts.push_back("path=" + path);
    parts.push_back("interval=" + interval);
    parts.push_back("format=" + format);
    appendDownloadPolicy(dictionary, nameMap, parts);

    if (!partsComplete("rule-provider", *type, url, path, parts, sourcePath, warnings,
                       unsupportedFields))
        return std::nullopt;
    return joinedLine(name, parts);
}

std::optional<std::string> QVConfigImporter::textFormURLForBinaryURL(
    std::string_view url, std::string_view binaryExtension, std::string_view textExtension) {
    if (url.empty()) return std::nullopt;
    const std::string lower = qv::detail::asciiLowercased(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::nullopt;

    const size_t cut = std::min(url.find_first_of("?#"), url.size());
    const std::string_view base = url.substr(0, cut);
    const std::string_view tail = url.substr(cut);
    if (!endsWith(std::string_view(lower).substr(0, cut),
                  qv::detail::asciiLowercased(binaryExtension)))
        return std::nullopt;

    std::string result(base.substr(0, base.size() - binaryExtension.size()));
    result.append(textExtension).append(tail);
    return result;
}
