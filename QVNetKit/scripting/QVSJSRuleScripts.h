#pragma once
// The script manager's rule hook: runs the script of a SCRIPT rule
// synchronously from the rule engine's threads and answers whether the rule
// matches.
//
// No script runtime is attached yet: a rule script is looked up in the runner
// installed for tests, and without one no script exists. The hook belongs to
// the script manager and moves into it with the script engine.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

class QVConnectSession;

// Runs the rule script named `scriptName` (a SCRIPT rule's content) with the
// session's values, fills the completion action and the result dictionary
// (its "matched" entry is the verdict) and answers true. Answers false,
// running nothing, for a null session, an empty name or an unknown script.
bool QVSJSExecuteRuleScriptSync(std::string_view scriptName, const QVConnectSession* session,
                                uint64_t* outAction, nlohmann::json* outResult);

// Stands in for the scripts of the rule type: called with the script name;
// answers false when no such script exists. An empty runner removes it.
using QVSJSRuleScriptRunner =
    std::function<bool(const std::string& name, const QVConnectSession& session, uint64_t* action,
                       nlohmann::json* result)>;
void QVSJSSetRuleScriptRunnerForTesting(QVSJSRuleScriptRunner runner);
