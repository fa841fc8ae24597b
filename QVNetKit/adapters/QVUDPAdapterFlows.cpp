#include "QVUDPAdapterFlows.h"

#include "NotificationCenter.h"
#include "QVBaseUDPAdapter.h"
#include "QVPolicyUDPSocket.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"
#include "QVUDPResourceBudget.h"

// ---- QVUDPAdapterFlows ------------------------------------------------------

QVUDPAdapterFlows::QVUDPAdapterFlows(std::string label, double idleTimeout, uint64_t maximumFlows)
    : store_(
          std::make_shared<QVUDPFlowStore>(std::move(label), QVUDPResourceBudget::sharedBudget())) {
    store_->setIdleTimeout(idleTimeout);
    store_->setMaximumSessions(maximumFlows);
    sweepObserver_ = QVUDPFlowStore::sweepOnHeartbeat(store_);
}

QVUDPAdapterFlows::~QVUDPAdapterFlows() {
    qv::NotificationCenter::defaultCenter().removeObserver(sweepObserver_);
}

double QVUDPAdapterFlows::now() { return QVTimerManager::sharedInstance().time(); }

void QVUDPAdapterFlows::touch(const SessionPtr& session) const {
    store_->touchSession(session, now());
}

void QVUDPAdapterFlows::remove(const SessionPtr& session) const {
    store_->removeSession(session, QVUDPFlowRemovalReasonClosed);
}

void QVUDPAdapterFlows::removeAll() const { store_->removeAllFlows(); }

// ---- QVUDPSocketFlows -------------------------------------------------------

namespace {

// The socket no longer reports, and its last reference goes later: a flow
// may end from inside one of its socket's own callbacks.
void closeFlowSocket(const std::shared_ptr<QVUDPSocketProtocol>& socket) {
    socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
    socket->disconnect();
    QVQueueManager::releaseLater(socket);
}

}  // namespace

QVUDPSocketFlows::QVUDPSocketFlows(std::string label, double idleTimeout, uint64_t maximumFlows)
    : QVUDPIndexedFlows(
          std::move(label), idleTimeout, maximumFlows,
          [](QVUDPSocketProtocol& socket) { return &socket; }, closeFlowSocket) {}

std::shared_ptr<QVUDPSocketProtocol> QVUDPSocketFlows::socketForFlow(
    const QVUDPFlowKey& key, QVBaseUDPAdapter& owner, const qv::dispatch::QueuePtr& queue,
    const Connect& connect, const QVLogProtocol& log, const char* refusal) {
    return stateForKey(key, log, refusal, [&]() -> std::shared_ptr<QVUDPSocketProtocol> {
        auto socket = QVPolicyUDPSocket::socketThroughPolicy(
            owner.underlyingProxyFactory(),
            std::weak_ptr<QVUDPSocketDelegate>(owner.shared_from_this()), queue, 0);
        if (socket && connect(*socket)) return socket;
        if (socket) {
            socket->setDelegate(std::weak_ptr<QVUDPSocketDelegate>());
            socket->disconnect();
        }
        return nullptr;
    });
}
