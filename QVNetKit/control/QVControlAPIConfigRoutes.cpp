// The routes of the log level, the profile check and hand-over, and the
// version, health, Tailscale, event and log views.

#include <cstdlib>

#include "QVControlAPIRoutes.h"
#include "QVControlServiceConfig.h"
#include "QVUtils.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
namespace config = QVControlServiceConfig;

Ptr mapping(const QVControlAPIRequest& request, const std::optional<nlohmann::json>& value,
            const QVError& error) {
    return request.server->_responseWithAsyncData(value,
                                                  value ? std::nullopt : std::optional(error));
}

// A query text read as a number: leading blanks skipped, digits up to the
// first character that does not belong; 0 when there are none.
double numberOf(const std::optional<std::string>& text) {
    return text ? std::strtod(text->c_str(), nullptr) : 0;
}

int64_t integerOf(const std::optional<std::string>& text) {
    return text ? QVControlHTTPServer::_lenientInteger(*text) : 0;
}

std::optional<std::string> queryValue(const QVControlAPIRequest& request, const char* key) {
    auto it = request.query.find(key);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

// The profile text of a request: the body's "configuration" when it is a
// text, else the whole body when it is UTF-8. False when "configuration" is
// present but not a text.
bool configurationText(const QVControlAPIRequest& request, std::optional<std::string>* text) {
    const auto& body = request.bodyDictionary;
    if (auto it = body.find("configuration"); it != body.end()) {
        if (!it->is_string()) return false;
        *text = it->get<std::string>();
        return true;
    }
    std::string whole(request.body.begin(), request.body.end());
    if (!whole.empty() && QVUtils::isValidUTF8(whole)) *text = std::move(whole);
    return true;
}

Ptr reloadRoute(const QVControlAPIRequest& request) {
    std::optional<std::string> text;
    if (!configurationText(request, &text))
        return request.server->_error("bad_request", "configuration must be a string", 400,
                                      "Bad Request");
    QVError error;
    if (config::reloadConfigurationContent(text, &error))
        return request.server->_ok(nlohmann::json{{"reloaded", true}});
    return request.server->_error(
        "bad_config", error.message.empty() ? "configuration reload failed" : error.message, 400,
        "Bad Request");
}

Ptr validateRoute(const QVControlAPIRequest& request) {
    std::optional<std::string> text;
    if (!configurationText(request, &text))
        return request.server->_error("bad_request", "configuration must be a string", 400,
                                      "Bad Request");
    QVError error;
    return mapping(request, config::validateConfigurationContent(text, &error), error);
}

Ptr logLevelRoute(const QVControlAPIRequest& request) {
    if (request.method == "GET") return request.server->_ok(config::logLevelInfo());
    nlohmann::json values = request.bodyDictionary;
    if (values.empty()) {
        values = nlohmann::json::object();
        for (const auto& [name, value] : request.query) values[name] = value;
    }
    QVError error;
    return mapping(request, config::setLogLevelWithBody(values, &error), error);
}

bool persisted(const QVControlAPIRequest& request) {
    return QVControlHTTPServer::_queryValueIsTrue(queryValue(request, "persisted"));
}

void persistedEventsRoute(const QVControlAPIRequest& request, QVHTTPResponseCompletion complete) {
    // The completion runs on the database's queue; the server must outlive
    // it when it is not the shared one.
    auto keep = request.server->weak_from_this().lock();
    const QVControlHTTPServer* server = request.server;
    config::persistedEventsSince(
        numberOf(queryValue(request, "since")), integerOf(queryValue(request, "limit")),
        [keep, server, complete = std::move(complete)](std::optional<nlohmann::json> answer,
                                                       std::optional<QVError> error) {
            complete(server->_responseWithAsyncData(answer, error));
        });
}

Ptr logsRoute(const QVControlAPIRequest& request) {
    auto since = queryValue(request, "since");
    if (since && !since->empty())
        return request.server->_ok(config::recentLogsSince(numberOf(since)));
    return request.server->_ok(config::recentLogs());
}

QVControlAPIRoute syncRow(std::string name, std::vector<std::string> methods,
                          std::vector<std::string> paths, QVControlAPISyncHandler handler) {
    QVControlAPIRoute route;
    route.name = std::move(name);
    route.methods = std::move(methods);
    route.paths = std::move(paths);
    route.handler = std::move(handler);
    return route;
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlConfigRoutes() {
    std::vector<QVControlAPIRoute> rows;
    rows.push_back(syncRow("version", {"GET"}, {"/version"}, [](const QVControlAPIRequest& r) {
        return r.server->_ok(config::versionInfo());
    }));
    rows.push_back(syncRow("config.reload", {"PUT", "PATCH"},
                           {"/api/config", "/configs", "/api/configs"}, reloadRoute));
    rows.push_back(syncRow("config.validate", {"POST"}, {"/api/config/validate"}, validateRoute));
    rows.push_back(syncRow("loglevel", {"GET", "PUT", "PATCH"}, {"/api/loglevel"}, logLevelRoute));
    rows.push_back(syncRow("health", {"GET"}, {"/api/health"}, [](const QVControlAPIRequest& r) {
        return r.server->_ok(config::healthInfo());
    }));
    rows.push_back(syncRow(
        "tailscale", {"GET"}, {"/api/tailscale"},
        [](const QVControlAPIRequest& r) { return r.server->_ok(config::tailscaleInfo()); }));
    // Before the plain events row: with "persisted" true the answer comes
    // from the database, later, so only the asynchronous entry serves it.
    QVControlAPIRoute stored;
    stored.name = "events.persisted";
    stored.methods = {"GET"};
    stored.paths = {"/api/events"};
    stored.condition = persisted;
    stored.asyncHandler = persistedEventsRoute;
    rows.push_back(std::move(stored));
    rows.push_back(syncRow("events", {"GET"}, {"/api/events"}, [](const QVControlAPIRequest& r) {
        return r.server->_ok(config::eventsSince(numberOf(queryValue(r, "since"))));
    }));
    rows.push_back(syncRow("logs", {"GET"}, {"/api/logs"}, logsRoute));
    return rows;
}
