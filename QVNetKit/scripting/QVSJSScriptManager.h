#pragma once
// The script manager: keeps the profile's scripts and runs them for the
// engine's hooks. Rule scripts (SCRIPT rules) are run synchronously from the
// rule engine's threads and answer whether the rule matches.
//
// So far only the rule hook exists, and no script runtime is attached: a rule
// script is looked up in the runner installed for tests, and without one no
// script exists. Script lines, the JavaScript runtime and the other hooks join
// with the script engine.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QVLogManager.h"

class QVConnectSession;
class QVRule;

class QVSJSScriptManager : public QVLogProtocol {
public:
    static QVSJSScriptManager& sharedInstance();

    // Runs the rule script named by `rule`'s content with the session's
    // values, fills the completion action and the result dictionary (its
    // "matched" entry is the verdict) and answers true. Answers false, running
    // nothing, for a null rule or session, an empty name or an unknown script.
    bool executeRuleScriptSyncForRule(const QVRule* rule, const QVConnectSession* session,
                                      uint64_t* outAction, nlohmann::json* outResult);

    // Stands in for the scripts of the rule type: called with the script
    // name; answers false when no such script exists. nullptr removes it.
    using RuleScriptRunner = std::function<bool(const std::string& name,
                                                const QVConnectSession& session,
                                                uint64_t* action, nlohmann::json* result)>;
    void setRuleScriptRunnerForTesting(RuleScriptRunner runner);

private:
    QVSJSScriptManager() = default;

    std::mutex mutex_;
    std::shared_ptr<RuleScriptRunner> ruleScriptRunner_;
};
