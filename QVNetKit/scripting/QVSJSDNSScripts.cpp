#include "QVSJSDNSScripts.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QVSJSScriptManager.h"

namespace {

struct RunnerSlot {
    std::mutex mutex;
    std::shared_ptr<const QVSJSDNSScriptRunner> runner;
};

RunnerSlot& runnerSlot() {
    static auto* const slot = new RunnerSlot();
    return *slot;
}

bool run(const std::string& name, const std::string& domain, uint64_t* outAction,
         nlohmann::json* outResult) {
    std::shared_ptr<const QVSJSDNSScriptRunner> runner;
    {
        auto& slot = runnerSlot();
        std::lock_guard lock(slot.mutex);
        runner = slot.runner;
    }
    uint64_t action = 0;
    nlohmann::json result = nlohmann::json::object();
    if (!runner || !(*runner)(name, domain, &action, &result)) return false;
    if (outAction) *outAction = action;
    if (outResult) *outResult = std::move(result);
    return true;
}

}  // namespace

void QVSJSSetDNSScriptRunnerForTesting(QVSJSDNSScriptRunner runner) {
    auto& slot = runnerSlot();
    std::lock_guard lock(slot.mutex);
    slot.runner =
        runner ? std::make_shared<const QVSJSDNSScriptRunner>(std::move(runner)) : nullptr;
}

bool QVSJSScriptManager::executeDNSScriptNamed(const std::string& name, const std::string& domain,
                                               uint64_t* outAction, nlohmann::json* outResult) {
    if (name.empty() || domain.empty()) return false;
    bool exists = false;
    for (const auto& script : scripts())
        if (script->enabled && script->type() == QVSJSScriptTypeDNS && script->name == name)
            exists = true;
    return exists && run(name, domain, outAction, outResult);
}

bool QVSJSScriptManager::executeDNSScriptSyncForDomain(const std::string& domain,
                                                       uint64_t* outAction,
                                                       nlohmann::json* outResult) {
    if (domain.empty()) return false;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& script : scripts_) {
            if (script->enabled && script->type() == QVSJSScriptTypeDNS) {
                name = script->name;
                break;
            }
        }
    }
    return !name.empty() && run(name, domain, outAction, outResult);
}
