#include "QVPolicyUDPSocket.h"

#include "QVRawSocketManager.h"

std::shared_ptr<QVUDPSocketProtocol> QVPolicyUDPSocket::socketThroughPolicy(
    std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
    qv::dispatch::QueuePtr delegateQueue, int64_t) {
    if (factory) return nullptr;
    return QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(std::move(delegate),
                                                                        std::move(delegateQueue));
}
