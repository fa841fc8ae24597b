// The routes of the diagnostic probes and the generic scripts. The probes and
// a script run answer later, so only the asynchronous entry serves them.

#include "QVControlAPIRoutes.h"
#include "QVControlServiceDiagnostics.h"

namespace {

namespace diagnostics = QVControlServiceDiagnostics;

constexpr std::string_view kURLTestPrefix = "/api/diagnostics/url-test/";

// Runs `operation` with a completion that answers the request through the
// asynchronous mapping. The completion runs on the probe's queue; a server
// that is not the shared one must outlive it.
void answerLater(const QVControlAPIRequest& request, QVHTTPResponseCompletion complete,
                 const std::function<void(QVControlServiceCompletion)>& operation) {
    auto keep = request.server->weak_from_this().lock();
    const QVControlHTTPServer* server = request.server;
    operation([keep, server, complete = std::move(complete)](std::optional<nlohmann::json> answer,
                                                             std::optional<QVError> error) {
        complete(server->_responseWithAsyncData(answer, error));
    });
}

// "port" as an integer: 0 when absent or empty; a text that is no integer
// is out of range and so refused.
int64_t portOf(const QVControlAPIRequest& request) {
    auto text = request.value("port");
    if (!text || text->empty()) return 0;
    int64_t port = 0;
    return QVControlHTTPServer::_strictInteger(*text, &port) ? port : -1;
}

// The body's "name" when the body has one (passed only when it is text),
// else the query's.
std::optional<std::string> scriptNameOf(const QVControlAPIRequest& request) {
    const auto& body = request.bodyDictionary;
    if (auto it = body.find("name"); it != body.end())
        return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    if (auto it = request.query.find("name"); it != request.query.end()) return it->second;
    return std::nullopt;
}

QVControlAPIRoute asyncRow(std::string name, std::string path, QVControlAPIAsyncHandler handler,
                           QVControlAPIRoute::Match match = QVControlAPIRoute::Exact) {
    QVControlAPIRoute route;
    route.name = std::move(name);
    route.methods = {"POST"};
    route.paths = {std::move(path)};
    route.match = match;
    route.asyncHandler = std::move(handler);
    return route;
}

}  // namespace

std::vector<QVControlAPIRoute> QVControlDiagnosticsRoutes() {
    std::vector<QVControlAPIRoute> rows;
    QVControlAPIRoute scripts;
    scripts.name = "scripts";
    scripts.methods = {"GET"};
    scripts.paths = {"/api/scripts"};
    scripts.handler = [](const QVControlAPIRequest& r) {
        return r.server->_ok(diagnostics::genericScriptsInfo());
    };
    rows.push_back(std::move(scripts));
    rows.push_back(asyncRow("scripts.run", "/api/scripts/run", [](const auto& r, auto complete) {
        answerLater(r, std::move(complete), [name = scriptNameOf(r)](auto done) {
            diagnostics::runGenericScriptNamed(name, std::move(done));
        });
    }));
    rows.push_back(
        asyncRow("diagnostics.ping", "/api/diagnostics/ping", [](const auto& r, auto complete) {
            answerLater(r, std::move(complete),
                        [host = r.value("host").value_or(""), port = portOf(r)](auto done) {
                            diagnostics::diagnosePingHost(host, port, std::move(done));
                        });
        }));
    rows.push_back(asyncRow(
        "diagnostics.dns-query", "/api/diagnostics/dns-query", [](const auto& r, auto complete) {
            answerLater(r, std::move(complete),
                        [domain = r.value("domain").value_or("")](auto done) {
                            diagnostics::diagnoseDNSQueryForDomain(domain, std::move(done));
                        });
        }));
    rows.push_back(asyncRow("diagnostics.egress-probe", "/api/diagnostics/egress-probe",
                            [](const auto& r, auto complete) {
                                answerLater(r, std::move(complete),
                                            diagnostics::diagnoseEgressIPWithComplete);
                            }));
    rows.push_back(asyncRow("diagnostics.internet-test", "/api/diagnostics/internet-test",
                            [](const auto& r, auto complete) {
                                answerLater(r, std::move(complete),
                                            diagnostics::internetTestWithComplete);
                            }));
    rows.push_back(asyncRow(
        "diagnostics.url-test", std::string(kURLTestPrefix),
        [](const QVControlAPIRequest& r, QVHTTPResponseCompletion complete) {
            // A name that fails the second decoding is no name.
            auto name = QVControlHTTPServer::_percentDecodedOnceMore(
                std::string_view(r.path).substr(kURLTestPrefix.size()));
            answerLater(r, std::move(complete),
                        [name = name.value_or(""), url = r.value("url").value_or("")](auto done) {
                            diagnostics::diagnoseURLTestForPolicy(name, url, std::move(done));
                        });
        },
        QVControlAPIRoute::Prefix));
    // Last of all rows, so that the diagnostics other groups register (the
    // bundle) come first; through a synchronous entry it answers
    // "async_required" like every other diagnostic.
    auto unknown = asyncRow(
        "diagnostics.unknown", "/api/diagnostics/",
        [](const QVControlAPIRequest& r, QVHTTPResponseCompletion complete) {
            complete(r.server->_error("not_found", "unknown diagnostic", 404, "Not Found"));
        },
        QVControlAPIRoute::Prefix);
    unknown.order = 1000;
    rows.push_back(std::move(unknown));
    return rows;
}
