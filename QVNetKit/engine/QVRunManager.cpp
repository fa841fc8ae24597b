#include "QVRunManager.h"

QVRunManager& QVRunManager::sharedInstance() {
    static QVRunManager* instance = new QVRunManager();
    return *instance;
}

bool QVRunManager::tunActived() const { return tunActived_.load(std::memory_order_acquire); }

void QVRunManager::setTunActived(bool active) {
    tunActived_.store(active, std::memory_order_release);
}
