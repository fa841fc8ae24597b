#include "QVSJSScript.h"

#include <cmath>
#include <cstdio>

#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

using qv::detail::toLowerASCII;

namespace {

const char* const kTypeKeywords[] = {
    "http-request", "http-response", "rule", "dns", "cron", "event", "http-request-before-send",
    "generic"};

const char* const kKnownKeys[] = {
    "type",      "script-path", "pattern",          "requires-body", "max-size",
    "timeout",   "argument",    "full-header-mode", "debug",         "cron-expression",
    "cronexp",   "cronexpr",    "wake-system",      "enable",        "script-update-interval",
    "event-name"};

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

uint64_t unsignedValue(std::string_view text) {
    return static_cast<uint64_t>(qv::detail::integerValue(text));
}

double numberValue(std::string_view text) {
    std::string s(text);
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    if (!(std::isdigit(static_cast<unsigned char>(*q)) ||
          (*q == '.' && std::isdigit(static_cast<unsigned char>(q[1])))))
        return 0;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) return 0;
    return std::strtod(p, nullptr);
}

std::string redacted(std::string_view s, uint64_t limit) {
    return QVLogManager::redactedString(s, limit);
}

}  // namespace

QVSJSScript::QVSJSScript(const QVSJSScript& other) : QVLine(other) { *this = other; }

QVSJSScript& QVSJSScript::operator=(const QVSJSScript& other) {
    if (this == &other) return *this;
    std::scoped_lock guard(lock_, other.lock_);
    QVLine::operator=(other);
    _parameterOrder = other._parameterOrder;
    requiresBody = other.requiresBody;
    fullHeaderMode = other.fullHeaderMode;
    debugMode = other.debugMode;
    wakeSystem = other.wakeSystem;
    enabled = other.enabled;
    hasExplicitRequiresBody = other.hasExplicitRequiresBody;
    name = other.name;
    maxSize = other.maxSize;
    argument = other.argument;
    cronExpression = other.cronExpression;
    scriptUpdateInterval = other.scriptUpdateInterval;
    eventName = other.eventName;
    carriedParams = other.carriedParams;
    type_ = other.type_;
    scriptPath_ = other.scriptPath_;
    pattern_ = other.pattern_;
    timeout_ = other.timeout_;
    cachedPattern_ = other.cachedPattern_;
    bodyRequirementInferenceValid_ = other.bodyRequirementInferenceValid_;
    bodyRequirementInferenceLoading_ = other.bodyRequirementInferenceLoading_;
    inferredRequiresBody_ = other.inferredRequiresBody_;
    bodyRequirementInferenceGeneration_ = other.bodyRequirementInferenceGeneration_;
    return *this;
}

std::string QVSJSScript::keywordForType(uint64_t t) {
    return t <= 7 ? kTypeKeywords[t] : "http-request";
}

std::map<std::string, std::string> QVSJSScript::parseParams(std::string_view s) {
    std::map<std::string, std::string> values;
    size_t i = 0;
    while (true) {
        while (i < s.size() && isSeparator(s[i])) ++i;
        if (i >= s.size()) break;
        size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !isSeparator(s[i])) ++i;
        if (i == keyStart) break;
        std::string key(s.substr(keyStart, i - keyStart));
        if (i >= s.size() || s[i] != '=') break;
        ++i;
        if (i >= s.size()) break;  // no value: the key is dropped
        std::string value;
        if (s[i] == '"') {
            ++i;
            while (i < s.size()) {
                char c = s[i];
                if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
                    value.push_back(s[i + 1]);
                    i += 2;
                    continue;
                }
                if (c == '"') {
                    ++i;
                    break;
                }
                value.push_back(c);
                ++i;
            }
        } else {
            size_t start = i;
            while (i < s.size() && s[i] != ',' && s[i] != '\r' && s[i] != '\n') ++i;
            value = std::string(qv::detail::trimWhitespaceAndNewlines(s.substr(start, i - start)));
        }
        key = toLowerASCII(key);
        if (!values.count(key)) _parameterOrder.push_back(key);
        values[key] = value;
    }
    return values;
}

std::shared_ptr<QVSJSScript> QVSJSScript::createWithName(std::string_view scriptName,
                                                         std::string_view lineString,
                                                         int64_t number) {
    auto script = std::make_shared<QVSJSScript>();
    if (!script->initWithName(scriptName, lineString, number)) return nullptr;
    return script;
}

bool QVSJSScript::initWithName(std::string_view scriptName, std::string_view lineString,
                               int64_t number) {
    name = std::string(scriptName);
    lineNum = number;
    oriString = std::string(lineString);
    string = std::string(lineString);
    if (lineString.empty()) return false;
    auto params = parseParams(lineString);
    auto has = [&](const char* k) { return params.count(k) > 0; };

    if (has("type")) {
        std::string word = toLowerASCII(params["type"]);
        uint64_t t = 0;
        for (uint64_t k = 0; k <= 7; ++k)
            if (word == kTypeKeywords[k]) t = k;
        type_ = t;
        if (word != kTypeKeywords[t])
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Script %s has unknown type=%s; treating it as http-request",
                         redacted(name, 80).c_str(), redacted(word, 32).c_str());
    }
    scriptPath_ = has("script-path") ? params["script-path"] : "";
    if (scriptPath_.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Script %s has no source path",
                     redacted(name, 80).c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Script name=%s", name.c_str());
        return false;
    }
    if (has("pattern")) pattern_ = params["pattern"];
    if (has("requires-body")) {
        requiresBody = qv::detail::boolValue(params["requires-body"]);
        hasExplicitRequiresBody = true;
    }
    if (has("max-size")) maxSize = unsignedValue(params["max-size"]);
    if (has("timeout")) setTimeout(numberValue(params["timeout"]));
    if (has("argument")) argument = params["argument"];
    if (has("full-header-mode")) fullHeaderMode = qv::detail::boolValue(params["full-header-mode"]);
    if (has("debug")) debugMode = qv::detail::boolValue(params["debug"]);
    for (const char* k : {"cron-expression", "cronexp", "cronexpr"}) {
        if (has(k)) {
            cronExpression = params[k];
            break;
        }
    }
    if (has("wake-system")) wakeSystem = qv::detail::boolValue(params["wake-system"]);
    if (has("enable")) enabled = qv::detail::boolValue(params["enable"]);
    if (has("script-update-interval"))
        scriptUpdateInterval = numberValue(params["script-update-interval"]);

    std::vector<std::string> carried;
    for (const auto& key : _parameterOrder) {
        bool known = false;
        for (const char* k : kKnownKeys)
            if (key == k) known = true;
        if (known) continue;
        const std::string& value = params[key];
        carried.push_back(key + "=" + quotedParameterValue(value));
        if ((key == "binary-body-mode" || key == "binary-mode") && qv::detail::boolValue(value)) {
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Script %s asks for a binary body; QVNetKit always hands the raw bytes to "
                         "$request.bodyBytes, and $request.body stays the UTF-8 reading (nil when "
                         "the body is not text)",
                         redacted(name, 80).c_str());
        } else if (key == "engine") {
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Script %s asks for engine=%s; QVNetKit runs every script on "
                         "JavaScriptCore",
                         redacted(name, 80).c_str(), redacted(value, 32).c_str());
        }
    }
    if (!carried.empty()) carriedParams = std::move(carried);

    if (has("event-name") && !params["event-name"].empty()) {
        eventName = params["event-name"];
        std::string lower = toLowerASCII(*eventName);
        if (type_ == QVSJSScriptTypeEvent && lower != "network-changed" &&
            lower != "engine-started" && lower != "profile-reloaded")
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Script %s listens for event '%s', which QVNetKit does not fire; it will "
                         "never run",
                         redacted(name, 80).c_str(), redacted(*eventName, 40).c_str());
    }
    return true;
}

std::string QVSJSScript::quotedParameterValue(const std::optional<std::string>& value) {
    if (!value) return {};
    const std::string& v = *value;
    if (v.empty()) return v;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    if (v.find(',') == std::string::npos && v.find('"') == std::string::npos && !blank(v.front()) &&
        !blank(v.back()))
        return v;
    std::string escaped = qv::detail::replaceAll(v, "\\", "\\\\");
    escaped = qv::detail::replaceAll(escaped, "\"", "\\\"");
    return "\"" + escaped + "\"";
}

std::string QVSJSScript::toString() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string s = name + " = type=" + keywordForType(type_);
    s += ", script-path=" + quotedParameterValue(scriptPath_);
    if (pattern_) s += ", pattern=" + quotedParameterValue(*pattern_);
    if (requiresBody) s += ", requires-body=true";
    if (maxSize != 131072) s += ", max-size=" + std::to_string(maxSize);
    if (timeout_ != 5.0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", timeout_);
        s += std::string(", timeout=") + buf;
    }
    if (argument) s += ", argument=" + quotedParameterValue(*argument);
    if (fullHeaderMode) s += ", full-header-mode=true";
    if (debugMode) s += ", debug=true";
    if (cronExpression) s += ", cron-expression=" + quotedParameterValue(*cronExpression);
    if (wakeSystem) s += ", wake-system=true";
    if (!enabled) s += ", enable=false";
    if (scriptUpdateInterval > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", scriptUpdateInterval);
        s += std::string(", script-update-interval=") + buf;
    }
    if (eventName && !eventName->empty()) s += ", event-name=" + quotedParameterValue(*eventName);
    if (carriedParams)
        for (const auto& p : *carriedParams) s += ", " + p;
    return s;
}

std::shared_ptr<QVLine> QVSJSScript::copy() const {
    auto c = std::make_shared<QVSJSScript>();
    c->QVLine::initWithString(toString());
    std::lock_guard<std::recursive_mutex> guard(lock_);
    c->type_ = type_;
    c->name = name;
    c->scriptPath_ = scriptPath_;
    c->pattern_ = pattern_;
    c->requiresBody = requiresBody;
    c->maxSize = maxSize;
    c->timeout_ = timeout_;
    c->argument = argument;
    c->fullHeaderMode = fullHeaderMode;
    c->debugMode = debugMode;
    c->cronExpression = cronExpression;
    c->wakeSystem = wakeSystem;
    c->enabled = enabled;
    c->scriptUpdateInterval = scriptUpdateInterval;
    c->eventName = eventName;
    c->cachedPattern_ = cachedPattern_;
    c->hasExplicitRequiresBody = hasExplicitRequiresBody;
    c->bodyRequirementInferenceValid_ = bodyRequirementInferenceValid_;
    c->inferredRequiresBody_ = inferredRequiresBody_;
    c->bodyRequirementInferenceGeneration_ = bodyRequirementInferenceGeneration_;
    c->bodyRequirementInferenceLoading_ = false;
    return c;
}

uint64_t QVSJSScript::type() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return type_;
}

void QVSJSScript::setType(uint64_t t) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (t == type_) return;
    type_ = t;
    if (!hasExplicitRequiresBody) invalidateLocked();
}

std::string QVSJSScript::scriptPath() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return scriptPath_;
}

void QVSJSScript::setScriptPath(std::string_view p) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (p == scriptPath_) return;
    scriptPath_ = std::string(p);
    if (!hasExplicitRequiresBody) invalidateLocked();
}

std::optional<std::string> QVSJSScript::pattern() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pattern_;
}

void QVSJSScript::setPattern(const std::optional<std::string>& p) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (p == pattern_) return;
    pattern_ = p;
    cachedPattern_.reset();
}

void QVSJSScript::setTimeout(double seconds) {
    timeout_ = std::isfinite(seconds) && seconds > 30 ? 30.0 : seconds;
}

std::shared_ptr<const QVRegularExpression> QVSJSScript::compiledPattern() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!pattern_ || pattern_->empty()) return nullptr;
    if (cachedPattern_) return cachedPattern_;
    QVError error;
    cachedPattern_ =
        QVRegularExpression::create(*pattern_, QVRegularExpression::CaseInsensitive, &error);
    if (!cachedPattern_) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Script %s has an invalid pattern regex",
                     redacted(name, 80).c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Script regex error: %s", error.message.c_str());
    }
    return cachedPattern_;
}

bool QVSJSScript::handlesEventNamed(std::string_view event) const {
    if (!eventName || eventName->empty()) return true;
    return toLowerASCII(*eventName) == toLowerASCII(event);
}

namespace {

bool sourceMentionsBody(std::string_view source, const char* object) {
    if (source.empty()) return false;
    static const std::string kTemplate = "\\$%s\\.body\\b|\\$%s\\[\"body\"\\]|\\$%s\\['body'\\]";
    std::string pattern = qv::detail::replaceAll(kTemplate, "%s", object);
    auto re = QVRegularExpression::create(pattern);
    return re && !re->matchRanges(source, 1).empty();
}

}  // namespace

bool QVSJSScript::sourceRequiresRequestBody(std::string_view source) {
    return sourceMentionsBody(source, "request");
}

bool QVSJSScript::sourceRequiresResponseBody(std::string_view source) {
    return sourceMentionsBody(source, "response");
}

void QVSJSScript::invalidateLocked() {
    inferredRequiresBody_ = false;
    bodyRequirementInferenceValid_ = false;
    bodyRequirementInferenceLoading_ = false;
    ++bodyRequirementInferenceGeneration_;
}

std::optional<bool> QVSJSScript::_cachedBodyRequirementInference() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hasExplicitRequiresBody) return requiresBody;
    if (bodyRequirementInferenceValid_) return inferredRequiresBody_;
    return std::nullopt;
}

uint64_t QVSJSScript::_bodyRequirementInferenceGeneration() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return bodyRequirementInferenceGeneration_;
}

bool QVSJSScript::_beginBodyRequirementInferenceWithGeneration(uint64_t* generation) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hasExplicitRequiresBody || bodyRequirementInferenceValid_ ||
        bodyRequirementInferenceLoading_)
        return false;
    bodyRequirementInferenceLoading_ = true;
    if (generation) *generation = bodyRequirementInferenceGeneration_;
    return true;
}

bool QVSJSScript::_storeBodyRequirementInference(bool needs, uint64_t generation) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hasExplicitRequiresBody || generation != bodyRequirementInferenceGeneration_) return false;
    inferredRequiresBody_ = needs;
    bodyRequirementInferenceValid_ = true;
    bodyRequirementInferenceLoading_ = false;
    return true;
}

void QVSJSScript::_finishBodyRequirementInferenceWithGeneration(uint64_t generation) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!hasExplicitRequiresBody && generation == bodyRequirementInferenceGeneration_)
        bodyRequirementInferenceLoading_ = false;
}

void QVSJSScript::_invalidateBodyRequirementInference() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!hasExplicitRequiresBody) invalidateLocked();
}

bool QVSJSScript::bodyRequirementInferenceValid() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return bodyRequirementInferenceValid_;
}
bool QVSJSScript::bodyRequirementInferenceLoading() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return bodyRequirementInferenceLoading_;
}
bool QVSJSScript::inferredRequiresBody() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return inferredRequiresBody_;
}
