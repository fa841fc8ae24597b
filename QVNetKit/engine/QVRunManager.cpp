#include "QVRunManager.h"

QVRunManager& QVRunManager::sharedInstance() {
    static QVRunManager* instance = new QVRunManager();
    return *instance;
}

bool QVRunManager::tunActived() const { return tunActived_.load(std::memory_order_acquire); }

void QVRunManager::setTunActived(bool active) {
    tunActived_.store(active, std::memory_order_release);
}

#define QV_RUN_MANAGER_LIST(getter, setter, field)            \
    QVRunManager::OptionalList QVRunManager::getter() const { \
        std::lock_guard<std::mutex> lock(listLock_);          \
        return field;                                         \
    }                                                         \
    void QVRunManager::setter(const OptionalList& list) {     \
        std::lock_guard<std::mutex> lock(listLock_);          \
        field = list;                                         \
    }

QV_RUN_MANAGER_LIST(skipProxy, setSkipProxy, skipProxy_)
QV_RUN_MANAGER_LIST(tunExcludedRoutesV4, setTunExcludedRoutesV4, tunExcludedRoutesV4_)
QV_RUN_MANAGER_LIST(tunExcludedRoutesV6, setTunExcludedRoutesV6, tunExcludedRoutesV6_)
QV_RUN_MANAGER_LIST(tunIncludedRoutesV4, setTunIncludedRoutesV4, tunIncludedRoutesV4_)
QV_RUN_MANAGER_LIST(tunIncludedRoutesV6, setTunIncludedRoutesV6, tunIncludedRoutesV6_)

#undef QV_RUN_MANAGER_LIST
