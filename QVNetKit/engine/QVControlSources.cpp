#include "QVControlSources.h"

#include "QVControlHTTPServer.h"
#include "QVControlServiceRecords.h"
#include "QVPath.h"
#include "QVRunManager.h"

void QVInstallControlSources(QVRunManager& run) {
    QVControlHTTPServer::setTokenPathProvider([&run]() -> std::optional<std::string> {
        auto path = run.globalPath();
        return path ? path->controlTokenPath() : std::nullopt;
    });
    QVControlHTTPServer::setRunningConfigurationProvider(
        [&run] { return run.currentConfiguration(); });
    QVInstallEngineControlStatus(run);
    QVInstallEngineControlPolicies(run);
    QVInstallEngineControlConfig(run);
    QVInstallEngineControlActions(run);
    QVInstallEngineControlDiagnostics(run);
    QVControlServiceRecords::installDiagnosticRuntime([&run] { return run.currentConfiguration(); },
                                                      [&run] { return run.runId(); });
}
