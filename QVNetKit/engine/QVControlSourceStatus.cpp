// The run manager's side of the control facade's status views.

#include "QVComServerManager.h"
#include "QVControlServiceStatus.h"
#include "QVControlSources.h"
#include "QVDumpManager.h"
#include "QVEgressIPDetector.h"
#include "QVProxyServerManager.h"
#include "QVRunManager.h"
#include "QVTUNManager.h"

void QVInstallEngineControlStatus(QVRunManager& run) {
    QVControlStatusSource source;
    source.running = [&run] { return run.running(); };
    source.runId = [&run] { return run.runId(); };
    source.httpInterface = [&run] { return run.httpInterface(); };
    source.httpPort = [&run] { return run.httpPort(); };
    source.socksInterface = [&run] { return run.socksInterface(); };
    source.socksPort = [&run] { return run.socksPort(); };
    source.localHttpPort = [] { return QVProxyServerManager::sharedInstance().localHttpPort(); };
    source.externalAccess = [] { return QVComServerManager::sharedInstance().remoteEnabled(); };
    source.externalAccessPort = [&run] { return run.externalAccessPort(); };
    source.tunActive = [] { return QVRunManager::tunActived(); };
    source.ipv6Enabled = [] { return QVTUNManager::sharedInstance().IPv6Enabled(); };
    source.networkFrameworkEnabled = [&run] { return run.networkFrameworkEnabled(); };
    // Recording is the capture store's switch; the control action sets it there.
    source.recordTraffic = [] { return QVDumpManager::sharedInstance().enabled(); };
    source.lastEgressIP = [] { return QVEgressIPDetector::sharedInstance().lastEgressIP(); };
    source.globalPath = [&run] { return run.globalPath(); };
    source.currentConfiguration = [&run] { return run.currentConfiguration(); };
    QVControlServiceStatus::installSource(std::move(source));
}
