#pragma once
// Rule-provider payloads in foreign formats turned into native rule-set lines:
// the YAML rule-provider form (a top-level "payload" list, read by the
// provider's behaviour: domain, ipcidr or classical) and the JSON source
// rule-set form of sing-box (a top-level object with a "rules" list of
// headless rules; comments allowed). Stateless; safe on any thread.
//
// A payload that cannot be read as a whole gives a result with one error and
// no lines; a single entry that cannot be expressed is dropped with a
// warning and the others are converted.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QVLine;

struct QVProviderPayloadResult {
    std::vector<std::string> convertedLines;
    std::vector<std::shared_ptr<QVLine>> convertedObjects;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    // A result without errors is usable; its lines may still be empty.
    bool usable() const { return errors.empty(); }
};

class QVProviderPayloadConverter {
public:
    QVProviderPayloadConverter() = delete;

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
    // A sing-box port or port range ("1000:2000", ":80", "8080:") in native
    // form ("1000-2000", "<=80", ">=8080").
    static std::string singBoxKernelPortValue(std::string_view text);
};
