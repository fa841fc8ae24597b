#include "QVTUNManager.h"

QVTUNManager& QVTUNManager::sharedInstance() {
    static QVTUNManager* instance = new QVTUNManager();
    return *instance;
}
