// The routes of the control actions: closing a connection, the resolver's
// cache, the policy selections, the outbound mode and the feature switches.

#include <cmath>
#include <limits>

#include "QVControlAPIRoutes.h"
#include "QVControlServiceActions.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
using View = std::function<nlohmann::json()>;
namespace actions = QVControlServiceActions;

constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
constexpr const char* kConnectionsPrefix = "/api/connections/";
constexpr const char* kCompatConnectionsPrefix = "/connections/";
constexpr const char* kRecordsPrefix = "/api/dns/records/";
constexpr const char* kPoliciesPrefix = "/api/policies/";
constexpr const char* kProxiesPrefix = "/proxies/";

Ptr badRequest(const QVControlAPIRequest& request, const std::string& message) {
    return request.server->_error("bad_request", message, 400, "Bad Request");
}

Ptr notFound(const QVControlAPIRequest& request, const std::string& message) {
    return request.server->_error("not_found", message, 404, "Not Found");
}

Ptr closeConnectionRoute(const QVControlAPIRequest& request) {
    const char* prefix = request.path.starts_with(kConnectionsPrefix) ? kConnectionsPrefix
                                                                      : kCompatConnectionsPrefix;
    const int64_t id = QVControlHTTPServer::_integerPathComponentAfterPrefix(prefix, request.path);
    if (id == kNone) return badRequest(request, "missing connection id");
    if (!actions::closeConnection(id)) return notFound(request, "connection not found");
    return request.server->_ok(nlohmann::json{{"closed", id}});
}

Ptr removeDNSRecordRoute(const QVControlAPIRequest& request) {
    const auto domain = QVControlHTTPServer::_percentDecodedOnceMore(
        std::string_view(request.path).substr(std::string_view(kRecordsPrefix).size()));
    if (!actions::removeDNSRecord(domain)) return badRequest(request, "missing domain");
    return request.server->_ok(nlohmann::json{{"removed", domain.value_or(std::string())}});
}

// Both selection routes: the group is the rest of the path, the selection
// the first of `keys` present in the body.
Ptr selectRoute(const QVControlAPIRequest& request, const char* prefix,
                std::initializer_list<const char*> keys, const char* kind, const View& policies) {
    const auto group = QVControlHTTPServer::_percentDecodedOnceMore(
        std::string_view(request.path).substr(std::string_view(prefix).size()));
    std::optional<std::string> selection;
    for (const char* key : keys) {
        auto it = request.bodyDictionary.find(key);
        if (it == request.bodyDictionary.end()) continue;
        if (!it->is_string())
            return badRequest(request, std::string(kind) + " selection must be a string");
        selection = it->get<std::string>();
        break;
    }
    QVError error;
    if (actions::selectPolicy(selection, group, &error))
        return request.server->_ok(policies ? policies() : nlohmann::json::object());
    const std::string message =
        error.message.empty() ? std::string(kind) + " selection failed" : error.message;
    return error.code == 404 ? notFound(request, message) : badRequest(request, message);
}

Ptr modeRoute(const QVControlAPIRequest& request) {
    auto it = request.bodyDictionary.find("mode");
    if (it == request.bodyDictionary.end() || !(it->is_number() || it->is_boolean()))
        return badRequest(request, "mode must be a number");
    // As an unsigned value a negative mode lies above 2; a fraction names no
    // mode at all and is refused rather than cut to one.
    uint64_t mode = std::numeric_limits<uint64_t>::max();
    if (it->is_boolean()) {
        mode = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_unsigned()) {
        mode = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        mode = uint64_t(it->get<int64_t>());
    } else {
        const double value = it->get<double>();
        if (value >= 0 && value <= 2 && std::floor(value) == value) mode = uint64_t(value);
    }
    QVError error;
    if (!actions::setOutboundMode(mode, &error))
        return badRequest(request, error.message.empty() ? "invalid mode" : error.message);
    return request.server->_ok(nlohmann::json{{"outbound_mode", *it}});
}

Ptr switchRoute(const QVControlAPIRequest& request, bool (*set)(bool), const View& features) {
    auto it = request.bodyDictionary.find("enabled");
    if (it == request.bodyDictionary.end() || !(it->is_boolean() || it->is_number()))
        return badRequest(request, "enabled must be a boolean");
    const bool enabled = it->is_boolean() ? it->get<bool>() : it->get<double>() != 0;
    set(enabled);
    return request.server->_ok(features ? features() : nlohmann::json::object());
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlActionRoutes(View policiesInfo, View featuresInfo) {
    return {
        {"connections.close",
         {"DELETE"},
         {kConnectionsPrefix, kCompatConnectionsPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         closeConnectionRoute,
         nullptr},
        {"dns.cache.purge",
         {"DELETE"},
         {"/api/dns/cache"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         [](const QVControlAPIRequest& request) {
             actions::purgeDNS();
             return request.server->_ok(nlohmann::json{{"purged", true}});
         },
         nullptr},
        {"dns.records.remove",
         {"DELETE"},
         {kRecordsPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         removeDNSRecordRoute,
         nullptr},
        {"policies.select",
         {"PUT", "PATCH"},
         {kPoliciesPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         [policiesInfo](const QVControlAPIRequest& request) {
             return selectRoute(request, kPoliciesPrefix, {"policy", "name", "selected", "select"},
                                "policy", policiesInfo);
         },
         nullptr},
        {"proxies.select",
         {"PUT", "PATCH"},
         {kProxiesPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         [policiesInfo](const QVControlAPIRequest& request) {
             return selectRoute(request, kProxiesPrefix, {"name", "policy", "selected", "select"},
                                "proxy", policiesInfo);
         },
         nullptr},
        {"mode",
         {"PUT", "PATCH"},
         {"/api/mode"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         modeRoute,
         nullptr},
        {"features.mitm",
         {"PUT", "PATCH"},
         {"/api/features/mitm"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         [featuresInfo](const QVControlAPIRequest& request) {
             return switchRoute(request, actions::setMitMEnabled, featuresInfo);
         },
         nullptr},
        {"features.record-traffic",
         {"PUT", "PATCH"},
         {"/api/features/record-traffic"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         [featuresInfo](const QVControlAPIRequest& request) {
             return switchRoute(request, actions::setRecordTraffic, featuresInfo);
         },
         nullptr},
    };
}
