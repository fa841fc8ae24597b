// The routes of the recorded connections: history pages, process names,
// captured bodies, the HAR export and the diagnostics archive. All of them
// complete later, so only the asynchronous entry serves them.

#include <algorithm>
#include <iterator>
#include <limits>

#include "QVControlAPIRoutes.h"
#include "QVControlServiceRecords.h"

namespace {

namespace records = QVControlServiceRecords;

constexpr const char* kConnectionsPrefix = "/api/connections/";

nlohmann::json queryOf(const QVControlAPIRequest& request) {
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [key, value] : request.query) query[key] = value;
    return query;
}

// The completions run on the operations' queues; the server must outlive
// them when it is not the shared one.
struct Answering {
    std::shared_ptr<const QVControlHTTPServer> keep;
    const QVControlHTTPServer* server;
    explicit Answering(const QVControlAPIRequest& request)
        : keep(request.server->weak_from_this().lock()), server(request.server) {}
};

QVControlServiceCompletion enveloped(const QVControlAPIRequest& request,
                                     QVHTTPResponseCompletion complete) {
    return [answering = Answering(request), complete = std::move(complete)](
               std::optional<nlohmann::json> answer, std::optional<QVError> error) {
        complete(answering.server->_responseWithAsyncData(answer, error));
    };
}

QVControlAPIRoute asyncRow(std::string name, std::string method, std::vector<std::string> paths,
                           QVControlAPIAsyncHandler handler) {
    QVControlAPIRoute route;
    route.name = std::move(name);
    route.methods = {std::move(method)};
    route.paths = std::move(paths);
    route.asyncHandler = std::move(handler);
    return route;
}

constexpr int64_t kNoId = std::numeric_limits<int64_t>::max();

// The captured-body rows of one suffix: with an id in the path the
// asynchronous row reads it; without one, either entry answers 400.
std::vector<QVControlAPIRoute> bodyRows(const std::string& suffix, bool response) {
    auto hasId = [suffix](const QVControlAPIRequest& request) {
        return request.path.ends_with(suffix) &&
               QVControlHTTPServer::_connectionIdFromPath(request.path, suffix) != kNoId;
    };
    QVControlAPIRoute read = asyncRow(
        "connections" + suffix, "GET", {kConnectionsPrefix},
        [suffix, response](const QVControlAPIRequest& request, QVHTTPResponseCompletion complete) {
            const int64_t id = QVControlHTTPServer::_connectionIdFromPath(request.path, suffix);
            auto done = enveloped(request, std::move(complete));
            if (response)
                records::responseDataForConnection(id, std::move(done));
            else
                records::requestDataForConnection(id, std::move(done));
        });
    read.match = QVControlAPIRoute::Prefix;
    read.condition = hasId;

    QVControlAPIRoute missing;
    missing.name = "connections" + suffix + ".missing-id";
    missing.methods = {"GET"};
    missing.paths = {kConnectionsPrefix};
    missing.match = QVControlAPIRoute::Prefix;
    missing.condition = [suffix, hasId](const QVControlAPIRequest& request) {
        return request.path.ends_with(suffix) && !hasId(request);
    };
    missing.handler = [](const QVControlAPIRequest& request) {
        return request.server->_error("bad_request", "missing connection id", 400, "Bad Request");
    };
    return {std::move(read), std::move(missing)};
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlRecordsRoutes() {
    std::vector<QVControlAPIRoute> rows;
    rows.push_back(asyncRow("connections.history", "GET", {"/api/connections/history"},
                            [](const QVControlAPIRequest& request, QVHTTPResponseCompletion done) {
                                records::historyConnectionsWithQuery(
                                    queryOf(request), enveloped(request, std::move(done)));
                            }));
    rows.push_back(
        asyncRow("connections.export", "GET", {"/api/connections/export"},
                 [](const QVControlAPIRequest& request, QVHTTPResponseCompletion complete) {
                     records::harExportWithQuery(
                         queryOf(request),
                         [answering = Answering(request), complete = std::move(complete)](
                             std::optional<nlohmann::json> har, std::optional<QVError> error) {
                             complete(answering.server->_harDownloadResponse(har, error));
                         });
                 }));
    // Before the catch-all of unknown diagnostics, which takes every other
    // name under the same prefix.
    QVControlAPIRoute bundle =
        asyncRow("diagnostics.bundle", "POST", {"/api/diagnostics/bundle"},
                 [](const QVControlAPIRequest& request, QVHTTPResponseCompletion complete) {
                     std::optional<nlohmann::json> extra;
                     if (request.bodyDictionary.is_object()) {
                         auto host = request.bodyDictionary.find("host");
                         if (host != request.bodyDictionary.end() && host->is_object())
                             extra = *host;
                     }
                     records::diagnosticBundleWithExtra(
                         extra, [answering = Answering(request), complete = std::move(complete)](
                                    std::optional<std::vector<uint8_t>> archive,
                                    std::optional<nlohmann::json>, std::optional<QVError> error) {
                             complete(answering.server->_bundleDownloadResponse(archive, error));
                         });
                 });
    bundle.order = -1;
    rows.push_back(std::move(bundle));
    rows.push_back(asyncRow("connections.processes", "GET", {"/api/connections/processes"},
                            [](const QVControlAPIRequest& request, QVHTTPResponseCompletion done) {
                                records::processHistoryWithQuery(
                                    queryOf(request), enveloped(request, std::move(done)));
                            }));
    std::ranges::move(bodyRows("/request", false), std::back_inserter(rows));
    std::ranges::move(bodyRows("/response", true), std::back_inserter(rows));
    return rows;
}
