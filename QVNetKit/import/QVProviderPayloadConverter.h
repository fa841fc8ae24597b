#pragma once
// Provider payloads in foreign formats become native lines.
//
// Proxy providers: native policy lines, or a Clash/Mihomo YAML document with
// a "proxies" or "payload" list, become validated native policy lines and
// their parsed policies. One foreign proxy definition
// becomes one native line; whatever cannot be carried over is dropped with a
// warning naming its source path ("proxies[3].ws-opts.max-early-data: ...").
//
// Rule providers (QVRuleProviderPayloads.cpp): the YAML rule-provider form (a
// top-level "payload" list, read by the provider's behaviour: domain, ipcidr
// or classical) and the JSON source rule-set form of sing-box (a top-level
// object with a "rules" list of headless rules; comments allowed) become
// native rule-set lines. A payload that cannot be read as a whole gives one
// error and no lines; a single entry that cannot be expressed is dropped with
// a warning and the others are converted.
//
// Stateless: every operation may run on any thread.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QVPolicy;

struct QVProviderPayloadResult {
    std::vector<std::string> convertedLines;
    std::vector<std::shared_ptr<QVPolicy>> convertedObjects;  // one per line
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // the payload as a whole was refused
    // A result without errors is usable; its lines may still be empty.
    bool usable() const { return errors.empty(); }
};

// One matcher group of a sing-box headless rule. Its alternatives are native
// rule bodies without a policy ("IP-CIDR,10.0.0.0/8,no-resolve"), any of
// which satisfies the group. The unsafe pair is the first value of the group
// holding "(", ")" or ",", which a plain line can carry but a combined
// (AND/OR/NOT) rule cannot.
struct QVSingBoxRuleCondition {
    std::string group;
    std::vector<std::string> alternatives;
    std::optional<std::string> unsafeKey;
    std::optional<std::string> unsafeValue;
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

    // The option groups of a proxy line, each appended to `parts` with its
    // warnings ("<sourcePath>.<field>: ...").
    static void appendTLSOptionsFromProxy(const nlohmann::json& proxy,
                                          std::vector<std::string>& parts,
                                          const std::string& sourcePath,
                                          std::vector<std::string>& warnings);
    static void appendNetworkOptionsFromProxy(const nlohmann::json& proxy,
                                              std::vector<std::string>& parts,
                                              const std::string& sourcePath,
                                              std::vector<std::string>& warnings);
    static void appendRealityOptionsFromProxy(const nlohmann::json& proxy,
                                              std::vector<std::string>& parts,
                                              const std::string& sourcePath,
                                              std::vector<std::string>& warnings);
    static void appendCommonOptionsFromProxy(const nlohmann::json& proxy,
                                             std::vector<std::string>& parts,
                                             const std::string& sourcePath,
                                             std::vector<std::string>& warnings);
    // TLS, network, REALITY and common groups, in that order.
    static void appendTransportOptionsFromProxy(const nlohmann::json& proxy,
                                                std::vector<std::string>& parts,
                                                const std::string& sourcePath,
                                                std::vector<std::string>& warnings);
    static void appendShadowsocksPluginFromProxy(const nlohmann::json& proxy,
                                                 std::vector<std::string>& parts,
                                                 const std::string& sourcePath,
                                                 std::vector<std::string>& warnings);
    // The WebSocket mode of the v2ray plugin as line parts; nothing, with the
    // mode stored in `unusableMode`, for any other mode. Options without an
    // equivalent are added to `droppedKeys`.
    static std::optional<std::vector<std::string>> v2rayPluginPartsFromOptions(
        const nlohmann::json& options, std::string& unusableMode,
        std::vector<std::string>& droppedKeys);

    // ---- Rule providers ----------------------------------------------------
    static QVProviderPayloadResult convertMihomoRuleProviderYAML(std::string_view payload,
                                                                 std::string_view behavior,
                                                                 std::string_view providerName);
    static QVProviderPayloadResult convertSingBoxRuleSetSourceJSON(std::string_view payload,
                                                                   std::string_view providerName);
    // One entry of a YAML payload as a native line; nothing when the entry
    // cannot be stored (the reason is appended to `warnings`). Classical
    // entries lose their policy field.
    static std::optional<std::string> ruleProviderLineForLine(std::string_view entry,
                                                              std::string_view behavior,
                                                              std::string_view sourcePath,
                                                              std::vector<std::string>& warnings);
    // The rule-set lines of one sing-box headless rule: the alternatives of
    // its single matcher group; nothing, after one warning, for a logical,
    // inverted or matcher-less rule or one whose matchers fall into several
    // groups. With `validate`, values the rule grammar refuses are dropped.
    static std::optional<std::vector<std::string>> singBoxPayloadLinesForHeadlessRule(
        const nlohmann::json& rule, bool validate,
        const std::function<void(const std::string&)>& warning);
    // The matcher groups of one rule in the order they first appear, keys in
    // `ignoredKeys` aside; nothing when a group is left without any native
    // alternative (the rule must be dropped).
    static std::optional<std::vector<QVSingBoxRuleCondition>> singBoxConditionsForRule(
        const nlohmann::json& rule, const std::set<std::string>& ignoredKeys, bool validate,
        const std::function<void(const std::string&)>& warning);
    // A sing-box port or port range ("1000:2000", ":80", "8080:") in native
    // form ("1000-2000", "<=80", ">=8080").
    static std::string singBoxKernelPortValue(std::string_view text);
};
