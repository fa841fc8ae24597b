#pragma once
// The route rows of the control API, by the group of facade operations they
// serve. The router's table starts with all of them.

#include <vector>

#include "QVControlHTTPServer.h"

// "/api/rewrites" and "/api/mitm/hosts": run-time edits of the rewrite lists
// and the interception hosts.
std::vector<QVControlAPIRoute> QVControlRewriteRoutes();

// Closing a connection, the resolver's cache, the policy selections, the
// outbound mode and the feature switches. A selection answers with
// `policiesInfo` and a switch with `featuresInfo`, read after the change
// (none: {}).
std::vector<QVControlAPIRoute> QVControlActionRoutes(std::function<nlohmann::json()> policiesInfo,
                                                     std::function<nlohmann::json()> featuresInfo);
