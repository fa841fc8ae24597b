#pragma once
// Provider lines of a profile:
//
//   [Rule Provider]   name = type=http, behavior=domain, url=..., interval=86400
//   [Proxy Provider]  name = type=http, url=..., filter=..., underlying-proxy=...
//
// and inline rule sets ("[Ruleset name]" sections whose body lists the rules).
// The consumers (rule-set manager, policy registry) read the fields and store
// each load's status back into the same objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"

class QVRuleProvider : public QVLine {
public:
    std::string name;
    std::string type = "http";
    std::string behavior = "classical";
    std::string url;
    std::string path;
    int64_t interval = 86400;
    std::string format = "mihomo-yaml";
    std::optional<std::string> downloadPolicy;
    std::vector<std::string> rules;
    double lastUpdated = 0;
    std::string lastError;
    std::string payloadFormat = "mihomo-yaml";
    std::string convertedCachePath;
    std::vector<std::string> conversionWarnings;
    std::vector<std::string> conversionErrors;
    bool isInlineSection = false;

    using QVLine::initWithLine;
    // Parses a provider line (its text as read and line number); false when
    // the line is unusable (the reason is logged).
    template <class Source>
    bool initWithLine(const Source& source) {
        if (!source) return false;
        return initWithProviderText(source->oriString.empty() ? source->string : source->oriString,
                                    int64_t(source->lineNum));
    }
    bool initWithProviderText(std::string_view text, int64_t lineNum);
    // nullptr for an empty name.
    static std::shared_ptr<QVRuleProvider> createInlineSection(
        std::string_view name, const std::optional<std::vector<std::string>>& lines,
        int64_t lineNum);
    template <class Source>
    static std::shared_ptr<QVRuleProvider> createWithLine(const Source& source) {
        auto p = std::make_shared<QVRuleProvider>();
        if (!p->initWithLine(source)) return nullptr;
        return p;
    }

    // "[Ruleset name]\n" then each non-empty rule and "\n".
    std::string inlineSectionString() const;
    std::string toString() const override;
    bool isEqual(const QVRuleProvider& other) const;
    size_t hash() const;

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVRuleProvider>();
    }
};

class QVProxyProvider : public QVLine {
public:
    std::string name;
    std::string type = "http";
    std::string url;
    std::string path;
    int64_t interval = 86400;
    std::string format = "mihomo-yaml";
    std::vector<std::shared_ptr<QVLine>> policies;
    std::string filter;
    std::string excludeFilter;
    std::string underlyingProxy;
    std::optional<std::string> downloadPolicy;
    std::optional<std::vector<std::string>> policyModifiers;
    double lastUpdated = 0;
    std::string lastError;
    std::string payloadFormat = "mihomo-yaml";
    std::vector<std::string> conversionWarnings;
    std::vector<std::string> conversionErrors;
    std::optional<std::string> globalClientFingerprint;
    bool synthesizedFromGroup = false;

    using QVLine::initWithLine;
    template <class Source>
    bool initWithLine(const Source& source) {
        if (!source) return false;
        return initWithProviderText(source->oriString.empty() ? source->string : source->oriString,
                                    int64_t(source->lineNum));
    }
    bool initWithProviderText(std::string_view text, int64_t lineNum);
    template <class Source>
    static std::shared_ptr<QVProxyProvider> createWithLine(const Source& source) {
        auto p = std::make_shared<QVProxyProvider>();
        if (!p->initWithLine(source)) return nullptr;
        return p;
    }
    void setGlobalClientFingerprint(const std::optional<std::string>& fingerprint) {
        globalClientFingerprint = fingerprint;
    }

    std::string toString() const override;
    bool isEqual(const QVProxyProvider& other) const;
    size_t hash() const;

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVProxyProvider>();
    }
};
