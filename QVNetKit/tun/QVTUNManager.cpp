#include "QVTUNManager.h"

QVTUNManager& QVTUNManager::sharedInstance() {
    static auto* instance = new QVTUNManager();
    return *instance;
}
