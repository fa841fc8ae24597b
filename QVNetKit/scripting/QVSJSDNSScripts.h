#pragma once
// The script manager's DNS hook (QVSJSScriptManager::executeDNSScriptNamed
// and executeDNSScriptSyncForDomain).
//
// No script runtime is attached yet: a DNS script runs through the runner
// installed for tests, and without one nothing runs. The hook moves into the
// script engine with it.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

// Stands in for running the DNS script `name` for `domain`; answers false
// when it did not run. An empty runner removes it.
using QVSJSDNSScriptRunner = std::function<bool(const std::string& name, const std::string& domain,
                                                uint64_t* action, nlohmann::json* result)>;
void QVSJSSetDNSScriptRunnerForTesting(QVSJSDNSScriptRunner runner);
