#pragma once
// Proxy-provider payloads (native policy lines, or a Clash/Mihomo YAML
// document with a "proxies" or "payload" list) become validated native
// policy lines and their parsed policies. One foreign proxy definition
// becomes one native line; whatever cannot be carried over is dropped with a
// warning naming its source path ("proxies[3].ws-opts.max-early-data: ...").
// Stateless: every operation may run on any thread.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVPolicy;

struct QVProviderPayloadResult {
    std::vector<std::string> convertedLines;
    std::vector<std::shared_ptr<QVPolicy>> convertedObjects;  // one per line
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // the payload as a whole was refused
};

class QVProviderPayloadConverter {
public:
    QVProviderPayloadConverter() = delete;

    // At least one line looks like "name = type, ..." and such lines are at
    // least as many as the others (comments, blanks and a [Proxy] header
    // aside; another section header ends the list).
    static bool payloadLooksLikeNativePolicyList(std::string_view text);
    // Every line the policy grammar accepts; an error when none is.
    static QVProviderPayloadResult convertNativeProxyProviderText(std::string_view text,
                                                                  std::string_view providerName);
    // Every convertible entry of the document's list; no error for an empty outcome.
    static QVProviderPayloadResult convertMihomoProxyProviderYAML(std::string_view text,
                                                                  std::string_view providerName);

    // One Mihomo proxy mapping as a native policy line; nothing (with a
    // warning) when the entry cannot be expressed.
    static std::optional<std::string> proxyLineForMihomoProxy(const nlohmann::json& proxy,
                                                              const std::string& sourcePath,
                                                              std::vector<std::string>& warnings);
    // Loose readings of YAML values: null, lists and mappings read as the
    // empty text; numbers as their decimal text; line breaks fold to spaces.
    static std::string stringValue(const nlohmann::json* value);
    // True for non-zero numbers and for "true", "yes", "1" in any letter case.
    static bool isTruthy(const nlohmann::json* value);
};
