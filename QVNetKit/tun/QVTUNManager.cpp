#include "QVTUNManager.h"

#include "QVUDPTunnelManager.h"

QVTUNManager& QVTUNManager::sharedInstance() {
    static QVTUNManager* instance = new QVTUNManager();
    return *instance;
}

void QVTUNManager::setSniffingEnabled(bool enabled) {
    sniffingEnabled_ = enabled;
    QVUDPTunnelManager::setQUICSniffingEnabled(enabled);
}
