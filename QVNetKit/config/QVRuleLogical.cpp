// Logical rules: AND, OR and NOT over sub-rules written inside the line.

#include <cstdio>
#include <mutex>

#include "QVRule.h"
#include "QVRuleSupport.h"

using namespace qv::detail;

namespace {

// Nesting depth of logical parses on this thread.
thread_local int64_t tLogicalDepth = 0;

struct DepthGuard {
    DepthGuard() { ++tLogicalDepth; }
    ~DepthGuard() { --tLogicalDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The line a sub-rule text is parsed from: the sub-rule's kind and value, the
// placeholder policy, then its own options.
std::string subRuleLine(std::string_view text) {
    std::string stripped = qv_rule_strip_sub_marker(text);
    std::string head = ruleUpper(ruleTrim(stripped));
    if (ruleStartsWith(head, "AND,") || ruleStartsWith(head, "OR,") ||
        ruleStartsWith(head, "NOT,")) {
        return stripped + "," + std::string(QVRuleSubRuleMarker);
    }
    std::vector<std::string> fields = ruleSplit(stripped, ',');
    size_t insertAt = fields.size();
    if (fields.size() >= 3) {
        for (size_t i = 2; i < fields.size(); ++i) {
            if (qv_rule_is_trailing_option(fields[i])) {
                insertAt = i;
                break;
            }
        }
    }
    fields.insert(fields.begin() + std::ptrdiff_t(insertAt), std::string(QVRuleSubRuleMarker));
    return ruleJoin(fields, ",");
}

std::mutex gResolverMutex;
std::weak_ptr<QVRuleNestedMatchResolver> gResolver;

}  // namespace

void qv_rule_set_nested_match_resolver(const std::weak_ptr<QVRuleNestedMatchResolver>& resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = resolver;
}

namespace qv::detail {

std::shared_ptr<QVRuleNestedMatchResolver> currentNestedMatchResolver() {
    std::lock_guard lock(gResolverMutex);
    return gResolver.lock();
}

}  // namespace qv::detail

std::vector<std::string> QVRule::splitLogicalSubRulesFromInner(std::string_view inner) {
    std::vector<std::string> pieces;
    int64_t depth = 0;
    size_t start = 0;
    size_t i = 0;
    while (i < inner.size()) {
        char c = inner[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            int64_t before = depth--;
            if (before <= 1) {
                size_t j = i + 1;
                while (j < inner.size() && isBlank(inner[j])) ++j;
                if (j < inner.size() && inner[j] == ',') {
                    size_t k = j + 1;
                    while (k < inner.size() && isBlank(inner[k])) ++k;
                    if (k < inner.size() && inner[k] == '(') {
                        if (i > start) pieces.emplace_back(inner.substr(start, i - start));
                        depth = 0;
                        start = k + 1;
                        i = k + 1;
                        continue;
                    }
                }
            }
        }
        ++i;
    }
    if (start < inner.size()) pieces.emplace_back(inner.substr(start));
    return pieces;
}

bool QVRule::_initLogicalWithType(std::string_view keyword, std::string_view rawString) {
    if (tLogicalDepth >= QVRuleMaxLogicalDepth) {
        char message[96];
        std::snprintf(message, sizeof(message),
                      "Logical Rule parser fail: max nesting depth %ld exceeded",
                      static_cast<long>(QVRuleMaxLogicalDepth));
        warn(message);
        return false;
    }
    DepthGuard guard;

    auto comma = rawString.find(',');
    std::string_view rest =
        comma == std::string_view::npos ? std::string_view() : rawString.substr(comma + 1);
    auto close = rest.rfind(")),");
    if (close == std::string_view::npos) {
        warn("Logical rule syntax is invalid");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Logical rule detail: %s",
                     std::string(rawString).c_str());
        return false;
    }
    content_ = std::string(rest.substr(0, close + 2));
    std::vector<std::string> tail = ruleSplit(rest.substr(close + 3), ',');
    direction = std::string(ruleTrim(tail[0]));
    if (direction.empty()) {
        warn("Logical Rule parser fail: missing direction");
        return false;
    }
    if (content_.size() < 4 || !ruleStartsWith(content_, "((") || !ruleEndsWith(content_, "))")) {
        warn("Logical Rule parser fail: content not wrapped in double parens");
        return false;
    }

    std::string_view inner = std::string_view(content_).substr(2, content_.size() - 4);
    std::vector<std::shared_ptr<QVRule>> parsed;
    if (!inner.empty()) {
        for (const auto& text : splitLogicalSubRulesFromInner(inner)) {
            auto sub = std::make_shared<QVRule>();
            if (!sub->initWithString(subRuleLine(text))) {
                warn("Logical rule contains an invalid sub-rule");
                QVLOG_SOURCE(*this, QVLogLevelTrace, "Logical rule detail: %s", text.c_str());
                return false;
            }
            parsed.push_back(std::move(sub));
        }
    }

    type_ = keyword == "AND" ? QVRuleTypeAnd : keyword == "OR" ? QVRuleTypeOr : QVRuleTypeNot;
    if (type_ == QVRuleTypeNot && parsed.size() != 1) {
        char message[96];
        std::snprintf(message, sizeof(message),
                      "NOT Rule parser fail: expected exactly 1 sub-rule, got %lu",
                      static_cast<unsigned long>(parsed.size()));
        warn(message);
        return false;
    }
    subRules = std::move(parsed);
    for (size_t i = 1; i < tail.size(); ++i) _applyTrailingOption(tail[i]);
    return true;
}
