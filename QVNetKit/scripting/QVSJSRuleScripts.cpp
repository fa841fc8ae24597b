#include "QVSJSRuleScripts.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QVConnectSession.h"
#include "QVLogManager.h"

namespace {

struct RunnerSlot {
    std::mutex mutex;
    std::shared_ptr<const QVSJSRuleScriptRunner> runner;
};

RunnerSlot& runnerSlot() {
    static auto* const slot = new RunnerSlot();
    return *slot;
}

}  // namespace

void QVSJSSetRuleScriptRunnerForTesting(QVSJSRuleScriptRunner runner) {
    auto& slot = runnerSlot();
    std::lock_guard lock(slot.mutex);
    slot.runner =
        runner ? std::make_shared<const QVSJSRuleScriptRunner>(std::move(runner)) : nullptr;
}

bool QVSJSExecuteRuleScriptSync(std::string_view scriptName, const QVConnectSession* session,
                                uint64_t* outAction, nlohmann::json* outResult) {
    if (!session || scriptName.empty()) return false;
    std::shared_ptr<const QVSJSRuleScriptRunner> runner;
    {
        auto& slot = runnerSlot();
        std::lock_guard lock(slot.mutex);
        runner = slot.runner;
    }
    uint64_t action = 0;
    nlohmann::json result = nlohmann::json::object();
    auto& log = QVLogManager::sharedInstance();
    if (!runner || !(*runner)(std::string(scriptName), *session, &action, &result)) {
        if (log.checkLogSection(QVLogSectionNone, QVLogLevelWarning)) {
            const std::string name = QVLogManager::boundedString(scriptName, 96);
            log.QVLogFrom(QVLogSectionNone, QVLogLevelWarning, "Rule script %s not found",
                          name.c_str());
        }
        return false;
    }
    if (outAction) *outAction = action;
    if (outResult) *outResult = std::move(result);
    if (log.checkLogSection(QVLogSectionNone, QVLogLevelVerbose)) {
        const std::string name = QVLogManager::boundedString(scriptName, 96);
        log.QVLogFrom(QVLogSectionNone, QVLogLevelVerbose, "Rule script %s completed action=%llu",
                      name.c_str(), static_cast<unsigned long long>(action));
    }
    return true;
}
