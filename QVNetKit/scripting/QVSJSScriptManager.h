#pragma once
// The scripts in force: the run manager and modules add and remove the
// profile's script lines here; the script engine runs them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "QVSJSScript.h"

// The process-wide list of scripts (add and remove only, so far).
class QVSJSScriptManager {
public:
    static QVSJSScriptManager& sharedInstance();
    void addScript(const std::shared_ptr<QVSJSScript>& script);
    void removeScript(const std::shared_ptr<QVSJSScript>& script);
    std::vector<std::shared_ptr<QVSJSScript>> scripts() const;
    void cleanAll();

    // DNS scripts (type 3), run synchronously for a name; the outputs get
    // the script's finishing action (0 no usable result, 1 a result,
    // 2 aborted) and its result. False, running nothing, for an empty text
    // or when no enabled DNS script of that name exists. QVSJSDNSScripts.cpp.
    bool executeDNSScriptNamed(const std::string& name, const std::string& domain,
                               uint64_t* outAction, nlohmann::json* outResult);
    // The same with the first enabled DNS script; false without one.
    bool executeDNSScriptSyncForDomain(const std::string& domain, uint64_t* outAction,
                                       nlohmann::json* outResult);

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<QVSJSScript>> scripts_;
};
