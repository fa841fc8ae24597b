#include "QVProxyServer.h"

#include <cerrno>
#include <chrono>

#include "QVEngineHealth.h"
#include "QVGCDTCPSocket.h"
#include "QVInboundAdmission.h"
#include "QVHTTPProxySocket.h"
#include "QVNetworkUtils.h"
#include "QVProxySocket.h"
#include "QVQueueManager.h"
#include "QVSocks5ProxySocket.h"
#include "QVTunnelManager.h"
#include "QVUDPProxyServer.h"

QVProxyServer::QVProxyServer(std::string address, int64_t port,
                             std::weak_ptr<QVProxyServerDelegate> delegate)
    : address_(std::move(address)), port_(port), delegate_(std::move(delegate)) {}

namespace {

// A listener connection as the admission sees it: in its handshake until
// the leg has its request.
class LegHandle : public QVInboundAdmission::Handle {
public:
    explicit LegHandle(const std::shared_ptr<QVProxySocket>& leg) : leg_(leg) {}
    QVInboundAdmission::Stage stage() const override {
        auto leg = leg_.lock();
        if (!leg || leg->isCancelled() || leg->isDisconnected())
            return QVInboundAdmission::Stage::Gone;
        return leg->session() ? QVInboundAdmission::Stage::Held
                              : QVInboundAdmission::Stage::Handshake;
    }
    void shed() override {
        if (auto leg = leg_.lock()) leg->forceDisconnect();
    }

private:
    std::weak_ptr<QVProxySocket> leg_;
};

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* refusalText(QVInboundAdmission::Verdict verdict) {
    switch (verdict) {
        case QVInboundAdmission::Verdict::RefusedHandshakes:
            return "too many connections from it are still in their handshake";
        case QVInboundAdmission::Verdict::RefusedReserve:
            return "the rest of the budget is kept for other clients";
        case QVInboundAdmission::Verdict::RefusedFull:
            return "the budget is full and no heavier client can give up a place";
        case QVInboundAdmission::Verdict::Admitted:
            break;
    }
    return "";
}

}  // namespace

bool QVProxyServer::admit(const std::shared_ptr<QVProxySocket>& leg, const std::string& source) {
    const auto& admission = QVInboundAdmission::shared();
    auto decision = admission->admit(source, std::make_shared<LegHandle>(leg), steadySeconds());
    if (decision.episodeStarted) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Overload: proxy server %s:%ld %s a connection from %s (it holds %lu, %lu "
                     "held in all, budget %lu); further refusals and sheds until the load has "
                     "been quiet for %.0f s are not logged",
                     address_.c_str(), static_cast<long>(port()),
                     decision.verdict == QVInboundAdmission::Verdict::Admitted ? "shed another for"
                                                                               : "refused",
                     source.c_str(), static_cast<unsigned long>(decision.fromSource),
                     static_cast<unsigned long>(decision.total),
                     static_cast<unsigned long>(admission->limits().budget),
                     admission->limits().quietSeconds);
        if (decision.verdict != QVInboundAdmission::Verdict::Admitted) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Overload: refused because %s",
                         refusalText(decision.verdict));
        }
    }
    for (const auto& victim : decision.shed) victim->shed();
    if (decision.verdict != QVInboundAdmission::Verdict::Admitted) {
        QVEngineHealth::sharedInstance().recordRejectionOfKind(QVRejectionKindTunnel,
                                                               QVRejectionReasonCountLimit);
        return false;
    }
    std::weak_ptr<QVInboundAdmission> weak = admission;
    const uint64_t ticket = decision.ticket;
    leg->holdUntilGone(std::shared_ptr<void>(new char, [weak, ticket](void* held) {
        delete static_cast<char*>(held);
        if (auto owner = weak.lock()) owner->release(ticket);
    }));
    return true;
}

void QVProxyServer::didAcceptNewSocket(const std::shared_ptr<QVProxySocket>& leg) {
    if (auto needs = std::atomic_load(&processLookupNeeds_)) leg->setProcessLookupNeeds(needs);
    auto socket = leg->socket();
    auto source = socket ? socket->sourceIPAddress() : std::nullopt;
    if (source) {
        if (!admit(leg, *source)) {
            leg->forceDisconnect();
            return;
        }
        auto own = ownEndpoints();
        if (tunnelManager_) {
            tunnelManager_->openTunnelWith(leg, std::move(own));
        } else {
            QVTunnelManager::sharedInstance().openTunnelWith(leg, std::move(own));
        }
        return;
    }
    const bool connected = socket && socket->isConnected();
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Proxy server %s:%ld refused a connection: its source address could not be read "
                 "(%s)",
                 address_.c_str(), static_cast<long>(port()),
                 connected ? "the socket reported none" : "the client had already closed it");
    leg->forceDisconnect();
}

// ---- QVGCDProxyServer -------------------------------------------------------

void QVGCDProxyServer::start() {
    QVQueueManager::executeOnQueueSynchronizedly([this] { startOnQueue(); });
}

void QVGCDProxyServer::stop() {
    QVQueueManager::executeOnQueueSynchronizedly([this] { stopOnQueue(); });
}

void QVGCDProxyServer::startOnQueue() {
    if (listenSocket_) return;
    // Raises the descriptor limit before the first client arrives.
    QVInboundAdmission::shared();
    didNotifyStop_ = false;
    auto queue = QVQueueManager::queue();
    listenSocket_ = GCDStreamSocket::create(
        std::weak_ptr<GCDStreamSocketDelegate>(shared_from_this()), queue, queue);
    int64_t candidate = port();
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        QVError error;
        const bool listening = listenSocket_->acceptOnInterface(
            listenInterface(), static_cast<uint16_t>(candidate), &error);
        if (listening) {
            const int64_t bound = listenSocket_->localPort();
            if (bound != port()) setPort(bound);
            // An interface name binds that interface's address.
            std::string boundAddress = address_;
            if (!QVNetworkUtils::isIP(address_) && address_ != "localhost" &&
                address_ != "loopback") {
                boundAddress = listenSocket_->localHost().value_or(address_);
            }
            if (auto own = ownEndpoints()) ownEndpointsHandle_ = own->add(boundAddress, bound);
            return;
        }
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "%s", error.message.c_str());
        if (error.domain != QVPOSIXErrorDomain || error.code != EADDRINUSE) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Proxy start error (non-recoverable): %s",
                         error.message.c_str());
            break;
        }
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Port %ld in use, retrying with %ld",
                     static_cast<long>(candidate), static_cast<long>(candidate + 1));
        ++candidate;
        if (attempt == kPortAttempts) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Port conflict: exhausted retries port=%ld",
                         static_cast<long>(candidate));
        }
    }
    dropListenSocket();
    notifyStop();
}

void QVGCDProxyServer::stopOnQueue() {
    dropListenSocket();
    notifyStop();
}

void QVGCDProxyServer::dropListenSocket() {
    forgetOwnEndpoints();
    if (!listenSocket_) return;
    listenSocket_->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
    listenSocket_->disconnect();
    listenSocket_.reset();
}

void QVGCDProxyServer::forgetOwnEndpoints() {
    const uint64_t handle = std::exchange(ownEndpointsHandle_, 0);
    if (auto own = ownEndpoints(); own && handle) own->remove(handle);
}

void QVGCDProxyServer::notifyStop() {
    if (std::exchange(didNotifyStop_, true)) return;
    if (auto owner = delegate_.lock()) owner->proxyServerDidStop(this);
}

qv::dispatch::QueuePtr QVGCDProxyServer::newSocketQueueForConnectionFromAddress(
    std::span<const uint8_t>, GCDStreamSocket*) {
    // Both callbacks of one accept run in one block of the shared queue, so
    // the accept that follows takes this queue.
    nextQueue_ = QVQueueManager::getNewSerialQueue();
    return nextQueue_;
}

void QVGCDProxyServer::socketDidAcceptNewSocket(GCDStreamSocket* listener,
                                                std::shared_ptr<GCDStreamSocket> newSocket) {
    auto queue = std::exchange(nextQueue_, nullptr);
    if (listener != listenSocket_.get() || didNotifyStop_) {
        newSocket->disconnect();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Recv Socket Connect");
    if (!queue) queue = QVQueueManager::getNewSerialQueue();
    handleNewSocket(QVGCDTCPSocket::createWithSocket(std::move(newSocket), std::move(queue)));
}

void QVGCDProxyServer::socketDidDisconnect(GCDStreamSocket* socket, const std::optional<QVError>&) {
    if (!listenSocket_ || socket != listenSocket_.get()) return;
    forgetOwnEndpoints();
    listenSocket_->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
    listenSocket_.reset();
    notifyStop();
}

// ---- QVGCDHTTPProxyServer ---------------------------------------------------

void QVGCDHTTPProxyServer::handleNewSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    didAcceptNewSocket(QVHTTPProxySocket::create(std::move(socket), address_, port(), authArray()));
}

// ---- QVGCDSocks5ProxyServer -------------------------------------------------

std::shared_ptr<QVUDPProxyServer> QVGCDSocks5ProxyServer::udpServer() {
    std::lock_guard lock(udpServerLock_);
    if (!udpServer_) udpServer_ = QVUDPProxyServer::create();
    return udpServer_;
}

void QVGCDSocks5ProxyServer::setUdpServer(std::shared_ptr<QVUDPProxyServer> server) {
    std::lock_guard lock(udpServerLock_);
    udpServer_ = std::move(server);
}

void QVGCDSocks5ProxyServer::start() {
    QVQueueManager::executeOnQueueSynchronizedly([this] {
        auto udp = udpServer();
        if (!udp->isRunning()) udp->startServerWithLocalPort(port(), listenInterface());
        QVGCDProxyServer::start();
    });
}

void QVGCDSocks5ProxyServer::stop() {
    QVQueueManager::executeOnQueueSynchronizedly([this] {
        udpServer()->stopUDPServer();
        QVGCDProxyServer::stop();
    });
}

void QVGCDSocks5ProxyServer::handleNewSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    didAcceptNewSocket(
        QVSocks5ProxySocket::create(std::move(socket), address_, port(), authArray(), udpServer()));
}
