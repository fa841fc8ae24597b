// The engine's side of the control actions: the policy registry's selection
// lists and global selection, and the run's capture and interception
// switches.

#include "QVControlServiceActions.h"
#include "QVControlSources.h"
#include "QVDumpManager.h"
#include "QVPolicyManager.h"
#include "QVSSLManager.h"

void QVInstallEngineControlActions(QVRunManager&) {
    QVControlActionSource source;
    source.selectablePolicyFactories = [] {
        return QVPolicyManager::sharedInstance().selectablePolicyFactories();
    };
    source.selectablePolicyGroupFactories = [] {
        return QVPolicyManager::sharedInstance().selectablePolicyGroupFactories();
    };
    source.setSelectPolicyFactory = [](std::shared_ptr<QVAdapterFactory> factory) {
        QVPolicyManager::sharedInstance().setSelectPolicyFactory(std::move(factory));
    };
    source.setRecordTraffic = [](bool on) { QVDumpManager::sharedInstance().setEnabled(on); };
    source.setMitmEnabled = [](bool on) { QVSSLManager::sharedInstance().setMitmEnabled(on); };
    QVInstallControlActionSource(std::move(source));
}
