#include "QVRewriteManagers.h"

QVURLRewriteManager& QVURLRewriteManager::sharedInstance() {
    static QVURLRewriteManager* instance = new QVURLRewriteManager();
    return *instance;
}

QVHeaderRewriteManager& QVHeaderRewriteManager::sharedInstance() {
    static QVHeaderRewriteManager* instance = new QVHeaderRewriteManager();
    return *instance;
}

QVMockManager& QVMockManager::sharedInstance() {
    static QVMockManager* instance = new QVMockManager();
    return *instance;
}
