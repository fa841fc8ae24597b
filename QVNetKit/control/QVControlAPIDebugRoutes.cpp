// The route of the console's debug views and file downloads. The router
// answers "Web Console disabled" for these paths itself while the console
// is off.

#include "QVControlAPIRoutes.h"

std::vector<QVControlAPIRoute> QVControlDebugRoutes() {
    return {
        {"debug",
         {"GET"},
         {"/api/debug/"},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         [](const QVControlAPIRequest& request) {
             return request.server->_handleDebugRoute(request.path, request.query, request.headers);
         },
         nullptr},
    };
}
