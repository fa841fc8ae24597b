#pragma once
// The route rows of the control API, by the group of facade operations they
// serve. The router's table starts with all of them.

#include <vector>

#include "QVControlHTTPServer.h"

// "/api/rewrites" and "/api/mitm/hosts": run-time edits of the rewrite lists
// and the interception hosts.
std::vector<QVControlAPIRoute> QVControlRewriteRoutes();
// "/api/status", "/api/connections", "/api/traffic", "/api/dns", "/api/config" and
// "/api/features", with their compatibility paths: the read-only views.
std::vector<QVControlAPIRoute> QVControlStatusRoutes();

// "/api/policies", "/proxies", "/api/rules", "/rules", "/api/rules/providers":
// the policies and rules views.
std::vector<QVControlAPIRoute> QVControlPolicyRoutes();

// "/api/rules/match": the rule-match dry run.
std::vector<QVControlAPIRoute> QVControlRuleMatchRoutes();

// The log level, the profile check and hand-over, and the version, health,
// Tailscale, event and log views.
std::vector<QVControlAPIRoute> QVControlConfigRoutes();

// Closing a connection, the resolver's cache, the policy selections, the
// outbound mode and the feature switches. A selection answers with
// `policiesInfo` and a switch with `featuresInfo`, read after the change
// (none: {}).
std::vector<QVControlAPIRoute> QVControlActionRoutes(std::function<nlohmann::json()> policiesInfo,
                                                     std::function<nlohmann::json()> featuresInfo);

// "/api/diagnostics" and "/api/scripts": the one-shot probes and the generic
// scripts.
std::vector<QVControlAPIRoute> QVControlDiagnosticsRoutes();
// "/api/connections/history", "/processes", "/export", ".../request" and
// ".../response", and "/api/diagnostics/bundle": the recorded connections.
std::vector<QVControlAPIRoute> QVControlRecordsRoutes();
// "/api/debug/": the working folders' roots, listings, log lines and file
// downloads.
std::vector<QVControlAPIRoute> QVControlDebugRoutes();
