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

// What both provider kinds share: the list's source, how often it is
// fetched again, and the outcome of its last load, which the consumers store
// back.
class QVProviderLine : public QVLine {
public:
    std::string name;
    std::string type = "http";
    std::string url;
    std::string path;
    int64_t interval = 86400;
    std::string format = "mihomo-yaml";
    std::optional<std::string> downloadPolicy;
    double lastUpdated = 0;
    std::string lastError;
    std::string payloadFormat = "mihomo-yaml";
    std::vector<std::string> conversionWarnings;
    std::vector<std::string> conversionErrors;

    using QVLine::initWithLine;
    // Parses a provider line (its text as read and line number); false when
    // the line is unusable (the reason is logged).
    template <class Source>
    bool initWithLine(const Source& source) {
        if (!source) return false;
        return initWithProviderText(source->oriString.empty() ? source->string : source->oriString,
                                    int64_t(source->lineNum));
    }
    virtual bool initWithProviderText(std::string_view text, int64_t lineNum) = 0;

protected:
    // The grammar both kinds share: "name = key=value, ...". Sets the name
    // and the shared keys, hands every other key to `readOwnItem`, and
    // refuses an HTTP provider without a URL. `kind` ("Rule", "Proxy")
    // names the provider in the messages.
    bool readProviderText(std::string_view text, int64_t lineNumber, const char* kind,
                          bool unquoteName);
    virtual void readOwnItem(const std::string& key, const std::string& value) = 0;
    // The parts of toString() both kinds write alike: the source ("url=",
    // "path=", "interval=", "format=") and "policy=" when one is set.
    void appendSource(std::vector<std::string>& parts) const;
    void appendDownloadPolicy(std::vector<std::string>& parts) const;
};

class QVRuleProvider : public QVProviderLine {
public:
    std::string behavior = "classical";
    std::vector<std::string> rules;
    std::string convertedCachePath;
    bool isInlineSection = false;

    bool initWithProviderText(std::string_view text, int64_t lineNum) override;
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
    void readOwnItem(const std::string& key, const std::string& value) override;
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVRuleProvider>();
    }
};

class QVProxyProvider : public QVProviderLine {
public:
    std::vector<std::shared_ptr<QVLine>> policies;
    std::string filter;
    std::string excludeFilter;
    std::string underlyingProxy;
    std::optional<std::vector<std::string>> policyModifiers;
    std::optional<std::string> globalClientFingerprint;
    bool synthesizedFromGroup = false;

    bool initWithProviderText(std::string_view text, int64_t lineNum) override;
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
    void readOwnItem(const std::string& key, const std::string& value) override;
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVProxyProvider>();
    }
};
