#include "QVSJSScriptManager.h"

#include <nlohmann/json.hpp>

#include "QVConnectSession.h"
#include "QVRule.h"

QVSJSScriptManager& QVSJSScriptManager::sharedInstance() {
    static auto* const instance = new QVSJSScriptManager();
    return *instance;
}

void QVSJSScriptManager::setRuleScriptRunnerForTesting(RuleScriptRunner runner) {
    std::lock_guard lock(mutex_);
    ruleScriptRunner_ = runner ? std::make_shared<RuleScriptRunner>(std::move(runner)) : nullptr;
}

bool QVSJSScriptManager::executeRuleScriptSyncForRule(const QVRule* rule,
                                                      const QVConnectSession* session,
                                                      uint64_t* outAction,
                                                      nlohmann::json* outResult) {
    if (!rule || !session || rule->content().empty()) return false;
    std::shared_ptr<RuleScriptRunner> runner;
    {
        std::lock_guard lock(mutex_);
        runner = ruleScriptRunner_;
    }
    uint64_t action = 0;
    nlohmann::json result = nlohmann::json::object();
    auto& log = QVLogManager::sharedInstance();
    if (!runner || !(*runner)(rule->content(), *session, &action, &result)) {
        if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
            const std::string name = QVLogManager::boundedString(rule->content(), 96);
            log.QVLogFromSource(*this, QVLogLevelWarning, "Rule script %s not found",
                                name.c_str());
        }
        return false;
    }
    if (outAction) *outAction = action;
    if (outResult) *outResult = std::move(result);
    if (log.checkLogSection(logSection(), QVLogLevelVerbose)) {
        const std::string name = QVLogManager::boundedString(rule->content(), 96);
        log.QVLogFromSource(*this, QVLogLevelVerbose, "Rule script %s completed action=%llu",
                            name.c_str(), static_cast<unsigned long long>(action));
    }
    return true;
}
