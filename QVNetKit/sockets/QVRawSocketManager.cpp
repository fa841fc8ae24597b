#include "QVRawSocketManager.h"

#include "QVNWTCPSocket.h"
#include "QVNWUDPSocket.h"

QVRawSocketManager& QVRawSocketManager::sharedInstance() {
    static QVRawSocketManager* instance = new QVRawSocketManager();
    return *instance;
}

void QVRawSocketManager::setUseNetworkIfPossible(bool flag) { useNetworkIfPossible_ = flag; }

bool QVRawSocketManager::useNetworkIfPossible() const { return useNetworkIfPossible_; }

std::shared_ptr<QVTCPSocketProtocol> QVRawSocketManager::getRawTCPSocketWithoutNETCP(bool) {
    if (useNetworkIfPossible()) return QVNWTCPSocket::create();
    return QVGCDTCPSocket::create();
}

std::shared_ptr<QVTCPSocketProtocol> QVRawSocketManager::getRawTCPSocket() {
    return getRawTCPSocketWithoutNETCP(false);
}

std::shared_ptr<QVGCDTCPSocket> QVRawSocketManager::getGCDTCPSocket() {
    return QVGCDTCPSocket::create();
}

std::shared_ptr<QVGCDTCPSocket> QVRawSocketManager::getGCDTCPSocketWithQueue(
    qv::dispatch::QueuePtr queue) {
    return QVGCDTCPSocket::createWithSocket(nullptr, std::move(queue));
}

std::shared_ptr<QVUDPSocketProtocol> QVRawSocketManager::getRawUDPSocketDelegate(
    std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr delegateQueue) {
    if (useNetworkIfPossible())
        return QVNWUDPSocket::create(std::move(delegate), std::move(delegateQueue));
    return QVGCDUDPSocket::create(std::move(delegate), std::move(delegateQueue));
}
