#pragma once
// One line of the profile's [Script] section:
//
//   name = type=http-response, script-path=a.js, pattern=^https://x/, requires-body=true, ...
//
// The line carries the script's trigger type, source location, URL pattern
// and run options, and the state of one derived fact: whether the script
// needs the message body (declared, or inferred from its source). Running
// scripts is the script engine's work.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QVLine.h"

class QVRegularExpression;

enum : uint64_t {
    QVSJSScriptTypeHTTPRequest = 0,
    QVSJSScriptTypeHTTPResponse = 1,
    QVSJSScriptTypeRule = 2,
    QVSJSScriptTypeDNS = 3,
    QVSJSScriptTypeCron = 4,
    QVSJSScriptTypeEvent = 5,
    QVSJSScriptTypeHTTPRequestBeforeSend = 6,
    QVSJSScriptTypeGeneric = 7,
};

class QVSJSScript : public QVLine {
public:
    QVSJSScript() = default;
    QVSJSScript(const QVSJSScript& other);
    QVSJSScript& operator=(const QVSJSScript& other);

    std::vector<std::string> _parameterOrder;
    bool requiresBody = false;
    bool fullHeaderMode = false;
    bool debugMode = false;
    bool wakeSystem = false;
    bool enabled = true;
    bool hasExplicitRequiresBody = false;
    std::string name;
    uint64_t maxSize = 131072;
    std::optional<std::string> argument;
    std::optional<std::string> cronExpression;
    double scriptUpdateInterval = 0;
    std::optional<std::string> eventName;
    std::optional<std::vector<std::string>> carriedParams;

    // nullptr when the parameter text is empty or names no script source.
    static std::shared_ptr<QVSJSScript> createWithName(std::string_view name,
                                                       std::string_view lineString,
                                                       int64_t lineNum);
    bool initWithName(std::string_view name, std::string_view lineString, int64_t lineNum);

    std::string toString() const override;
    std::shared_ptr<QVLine> copy() const override;
    static std::string quotedParameterValue(const std::optional<std::string>& value);
    static std::string keywordForType(uint64_t type);

    // Locked accessors; a changed type or path restarts the body inference.
    uint64_t type() const;
    void setType(uint64_t type);
    std::string scriptPath() const;
    void setScriptPath(std::string_view path);
    std::optional<std::string> pattern() const;
    void setPattern(const std::optional<std::string>& pattern);
    double timeout() const { return timeout_; }
    void setTimeout(double seconds);  // finite values above 30 become 30

    // The pattern compiled case-insensitively, cached; nullptr without a
    // pattern or when it does not compile (logged each time).
    std::shared_ptr<const QVRegularExpression> compiledPattern() const;
    bool handlesEventNamed(std::string_view event) const;

    static bool sourceRequiresRequestBody(std::string_view source);
    static bool sourceRequiresResponseBody(std::string_view source);

    // Body-requirement inference state.
    std::optional<bool> _cachedBodyRequirementInference() const;
    uint64_t _bodyRequirementInferenceGeneration() const;
    bool _beginBodyRequirementInferenceWithGeneration(uint64_t* generation);
    bool _storeBodyRequirementInference(bool needsBody, uint64_t generation);
    void _finishBodyRequirementInferenceWithGeneration(uint64_t generation);
    void _invalidateBodyRequirementInference();
    bool bodyRequirementInferenceValid() const;
    bool bodyRequirementInferenceLoading() const;
    bool inferredRequiresBody() const;

protected:
    std::shared_ptr<QVLine> newInstance() const override { return std::make_shared<QVSJSScript>(); }

private:
    void invalidateLocked();
    std::map<std::string, std::string> parseParams(std::string_view text);

    mutable std::recursive_mutex lock_;
    uint64_t type_ = QVSJSScriptTypeHTTPRequest;
    std::string scriptPath_;
    std::optional<std::string> pattern_;
    double timeout_ = 5.0;
    mutable std::shared_ptr<const QVRegularExpression> cachedPattern_;
    bool bodyRequirementInferenceValid_ = false;
    bool bodyRequirementInferenceLoading_ = false;
    bool inferredRequiresBody_ = false;
    uint64_t bodyRequirementInferenceGeneration_ = 1;
};
