#include "QVSJSScriptManager.h"

#include <algorithm>

QVSJSScriptManager& QVSJSScriptManager::sharedInstance() {
    static QVSJSScriptManager* instance = new QVSJSScriptManager();
    return *instance;
}

void QVSJSScriptManager::addScript(const std::shared_ptr<QVSJSScript>& script) {
    if (!script) return;
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.push_back(script);
}

void QVSJSScriptManager::removeScript(const std::shared_ptr<QVSJSScript>& script) {
    if (!script) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto before = scripts_.size();
        std::erase(scripts_, script);
        changed = scripts_.size() != before;
    }
    if (changed) script->_invalidateBodyRequirementInference();
}

std::vector<std::shared_ptr<QVSJSScript>> QVSJSScriptManager::scripts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return scripts_;
}

void QVSJSScriptManager::cleanAll() {
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.clear();
}
