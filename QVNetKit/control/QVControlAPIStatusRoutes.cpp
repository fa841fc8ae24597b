// The routes of the status, configuration, connection, traffic, DNS and
// feature views.

#include "QVControlAPIRoutes.h"
#include "QVControlServiceStatus.h"

namespace {

using Ptr = QVHTTPSessionResponse::Ptr;
namespace views = QVControlServiceStatus;

QVControlAPIRoute view(std::string name, std::vector<std::string> paths,
                       std::function<nlohmann::json()> build) {
    return {std::move(name),
            {"GET"},
            std::move(paths),
            QVControlAPIRoute::Exact,
            nullptr,
            0,
            [build = std::move(build)](const QVControlAPIRequest& request) {
                return request.server->_ok(build());
            },
            nullptr};
}

Ptr connectionsRoute(const QVControlAPIRequest& request) {
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [key, value] : request.query) query[key] = value;
    QVError error;
    if (auto page = views::currentConnectionsWithQuery(query, &error))
        return request.server->_ok(*page);
    return request.server->_error(
        "bad_request", error.message.empty() ? "invalid connection query" : error.message, 400,
        "Bad Request");
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlStatusRoutes() {
    return {
        view("status", {"/api/status"}, views::statusInfo),
        view("traffic", {"/api/traffic", "/traffic"}, views::trafficInfo),
        {"connections",
         {"GET"},
         {"/api/connections", "/connections"},
         QVControlAPIRoute::Exact,
         nullptr,
         0,
         connectionsRoute,
         nullptr},
        view("dns", {"/api/dns"}, views::dnsInfo),
        view("config", {"/api/config", "/configs", "/api/configs"}, views::configurationInfo),
        view("features", {"/api/features"}, views::featuresInfo),
    };
}
