// The routes of the run-time rewrite and interception-host edits.

#include "QVControlAPIRoutes.h"
#include "QVControlServiceRewrites.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
namespace edits = QVControlServiceRewrites;

constexpr const char* kRewrites = "/api/rewrites";
constexpr const char* kRewritesPrefix = "/api/rewrites/";
constexpr const char* kHosts = "/api/mitm/hosts";
constexpr const char* kHostsPrefix = "/api/mitm/hosts/";

Ptr routeNotFound(const QVControlAPIRequest& request) {
    return request.server->_error("not_found", "route not found", 404, "Not Found");
}

Ptr badRequest(const QVControlAPIRequest& request, const char* message) {
    return request.server->_error("bad_request", message, 400, "Bad Request");
}

Ptr mapping(const QVControlAPIRequest& request, const std::optional<nlohmann::json>& value,
            const QVError& error) {
    return request.server->_responseWithAsyncData(value,
                                                  value ? std::nullopt : std::optional(error));
}

// A text member of the body: none when absent; false when present but not
// a text.
bool bodyText(const QVControlAPIRequest& request, const char* key,
              std::optional<std::string>* out) {
    const auto& body = request.bodyDictionary;
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// Everything under "/api/rewrites/": one piece names a family, two a
// family and one of its rules.
Ptr rewriteFamilyRoute(const QVControlAPIRequest& request) {
    std::vector<std::string> pieces;
    const std::string rest = request.path.substr(std::string_view(kRewritesPrefix).size());
    for (size_t start = 0;;) {
        const size_t slash = rest.find('/', start);
        pieces.push_back(rest.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string family =
        QVControlHTTPServer::_percentDecodedOnceMore(pieces[0]).value_or(std::string());
    QVError error;
    if (pieces.size() == 1) {
        if (request.method == "GET")
            return mapping(request, edits::rewriteRulesForFamily(family, &error), error);
        if (request.method == "DELETE")
            return mapping(request, edits::clearRewriteRulesForFamily(family, &error), error);
        if (request.method == "POST") {
            std::optional<std::string> rule;
            if (!bodyText(request, "rule", &rule))
                return badRequest(request, "rule must be a string");
            return mapping(request, edits::addRewriteRule(rule, family, &error), error);
        }
        return routeNotFound(request);
    }
    if (pieces.size() == 2 && request.method == "DELETE") {
        int64_t id = 0;
        if (!QVControlHTTPServer::_strictInteger(pieces[1], &id))
            return badRequest(request, "rule id must be an integer");
        return mapping(request, edits::removeRewriteRule(id, family, &error), error);
    }
    return routeNotFound(request);
}

Ptr hostsRoute(const QVControlAPIRequest& request) {
    if (request.method == "GET") return request.server->_ok(edits::mitmHostsInfo());
    if (request.method == "DELETE") return request.server->_ok(edits::clearMitMHosts());
    std::optional<std::string> host;
    if (!bodyText(request, "host", &host)) return badRequest(request, "host must be a string");
    QVError error;
    return mapping(request, edits::addMitMHost(host, &error), error);
}

Ptr removeHostRoute(const QVControlAPIRequest& request) {
    const auto host = QVControlHTTPServer::_percentDecodedOnceMore(
        std::string_view(request.path).substr(std::string_view(kHostsPrefix).size()));
    QVError error;
    return mapping(request, edits::removeMitMHost(host, &error), error);
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlRewriteRoutes() {
    return {
        {"rewrites",
         {"GET"},
         {kRewrites},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         [](const QVControlAPIRequest& request) {
             return request.server->_ok(edits::rewriteRulesInfo());
         },
         nullptr},
        {"rewrites.family",
         {},
         {kRewritesPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         rewriteFamilyRoute,
         nullptr},
        {"mitm.hosts",
         {"GET", "POST", "DELETE"},
         {kHosts},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         hostsRoute,
         nullptr},
        {"mitm.hosts.remove",
         {"DELETE"},
         {kHostsPrefix},
         QVControlAPIRoute::Prefix,
         nullptr,
         0,
         removeHostRoute,
         nullptr},
    };
}
