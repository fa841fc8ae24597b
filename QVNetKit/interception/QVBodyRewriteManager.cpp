#include "QVBodyRewriteManager.h"

QVBodyRewriteManager& QVBodyRewriteManager::sharedInstance() {
    static QVBodyRewriteManager* instance = new QVBodyRewriteManager();
    return *instance;
}
