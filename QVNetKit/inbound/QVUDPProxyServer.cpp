#include "QVUDPProxyServer.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTimerManager.h"
#include "QVUDPFlowStore.h"
#include "QVUDPResourceBudget.h"

namespace {

constexpr const char* kFlowContext = "socks5-udp";
constexpr int64_t kFirstWrappedPort = 1024;
constexpr int64_t kPortTries = 65536;

enum : uint8_t { kAddressIPv4 = 1, kAddressDomain = 3, kAddressIPv6 = 4 };

std::string format(const char* pattern, auto... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace

struct QVUDPProxyServer::Datagram {
    std::vector<uint8_t> payload;  // the whole datagram; the payload starts at `offset`
    size_t offset = 0;
    std::string clientHost;
    int64_t clientPort = 0;
    std::string destinationHost;
    int64_t destinationPort = 0;
    bool isIPv6 = false;
    bool isDomain = false;
};

std::shared_ptr<QVUDPProxyServer> QVUDPProxyServer::create() {
    std::shared_ptr<QVUDPProxyServer> server(new QVUDPProxyServer());
    QVUDPTunnelManager::sharedInstance()->setSocks5Delegate(server);
    std::weak_ptr<QVUDPProxyServer> weak = server;
    server->notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->contains("time") || !(*object)["time"].is_number())
                return;
            const double now = (*object)["time"].get<double>();
            self->sessionQueue_->async([weak, now] {
                if (auto server = weak.lock()) server->_idleCheck(now);
            });
        });
    return server;
}

QVUDPProxyServer::QVUDPProxyServer()
    : localRspQueue_(QVQueueManager::createQueueWithLabel("QV.socks5.UDP.LocalResponseQueue")),
      sessionQueue_(QVQueueManager::createQueueWithLabel("QV.socks5.UDP.SessionQueue")),
      flowStore_(
          std::make_shared<QVUDPFlowStore>("socks5.udp", QVUDPResourceBudget::sharedBudget())) {
    flowStore_->setIdleTimeout(kIdleTimeout);
}

QVUDPProxyServer::~QVUDPProxyServer() {
    qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    std::lock_guard lock(receiverLock_);
    if (udpSocket_) {
        udpSocket_->setDelegate(std::weak_ptr<GCDDatagramSocketDelegate>());
        udpSocket_->close();
    }
    if (udpListener_) {
        udpListener_->setDelegate(std::weak_ptr<QVNWUDPListenerDelegate>());
        udpListener_->close();
    }
}

// ---- Starting and stopping ----------------------------------------------------

void QVUDPProxyServer::startServerWithLocalPort(int64_t port,
                                                std::optional<std::string> interface) {
    QVLOG_SOURCE(*this, QVLogLevelNotify, "UDP Server Port: %ld", static_cast<long>(port));
    serverPort_ = port;
    {
        std::lock_guard lock(receiverLock_);
        interface_ = std::move(interface);
    }
    startUDPServer();
}

void QVUDPProxyServer::startUDPServer() {
    if (_restartLocalServer()) {
        isRunning_ = true;
        QVLOG_SOURCE(*this, QVLogLevelNotify, "UDP Server Running");
    }
}

bool QVUDPProxyServer::_restartLocalServer() {
    const int64_t port = serverPort_.load();
    std::unique_lock lock(receiverLock_);
    const std::optional<std::string> interface = interface_;
    // A receiver replaced here says nothing more: its close must not mark
    // the new one as stopped.
    if (auto socket = std::exchange(udpSocket_, nullptr)) {
        socket->setDelegate(std::weak_ptr<GCDDatagramSocketDelegate>());
        socket->close();
    }
    if (QVRawSocketManager::sharedInstance().useNetworkIfPossible()) {
        QVLOG_SOURCE(*this, QVLogLevelInfo, "UDP Server Using Network.framework");
        if (!udpListener_) udpListener_ = QVNWUDPListener::create(weak_from_this(), localRspQueue_);
        if (!udpListener_->isClosed()) udpListener_->close();
        if (!udpListener_->bindToPort(port, interface)) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "UDP listen Fail on port %ld",
                         static_cast<long>(port));
            return false;
        }
        return true;
    }
    if (auto listener = std::exchange(udpListener_, nullptr)) {
        listener->setDelegate(std::weak_ptr<QVNWUDPListenerDelegate>());
        listener->close();
    }
    udpSocket_ = GCDDatagramSocket::create(weak_from_this(), localRspQueue_);
    QVError error;
    const char* failure = nullptr;
    if (port < 0 || port > 65535) {
        error = QVError{GCDDatagramSocketErrorDomain, 1, "port out of range"};
        failure = "UDP Socket Bind Fail With Reason: %s";
    } else if (!udpSocket_->bindToInterface(interface, static_cast<uint16_t>(port), &error)) {
        failure = "UDP Socket Bind Fail With Reason: %s";
    } else if (!udpSocket_->beginReceiving(&error)) {
        failure = "UDP Socket Receiving Fail With Reason: %s";
    } else if (!udpSocket_->enableReusePort(true, &error)) {
        failure = "UDP Socket Reuse Fail With Reason: %s";
    }
    if (!failure) return true;
    udpSocket_->setDelegate(std::weak_ptr<GCDDatagramSocketDelegate>());
    udpSocket_->close();
    udpSocket_.reset();
    lock.unlock();
    QVLOG_SOURCE(*this, QVLogLevelWarning, failure, error.message.c_str());
    return false;
}

void QVUDPProxyServer::stopUDPServer() {
    {
        std::lock_guard lock(receiverLock_);
        if (auto socket = std::exchange(udpSocket_, nullptr)) {
            socket->setDelegate(std::weak_ptr<GCDDatagramSocketDelegate>());
            if (!socket->isClosed()) socket->close();
        }
        if (auto listener = std::exchange(udpListener_, nullptr)) {
            listener->setDelegate(std::weak_ptr<QVNWUDPListenerDelegate>());
            if (!listener->isClosed()) listener->close();
        }
    }
    isRunning_ = false;
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    sessionQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const size_t retired = self->flowStore_->removeAllFlows().size();
        if (retired > 0)
            QVLOG_SOURCE(*self, QVLogLevelTrace, "UDP Server retired %lu relay session(s) on stop",
                         static_cast<unsigned long>(retired));
    });
    QVLOG_SOURCE(*this, QVLogLevelNotify, "UDP Server Stopped");
}

int64_t QVUDPProxyServer::boundPort() const {
    if (!isRunning_) return -1;
    std::lock_guard lock(receiverLock_);
    if (udpSocket_) return udpSocket_->isClosed() ? -1 : udpSocket_->localPort();
    if (udpListener_) return udpListener_->port();
    return -1;
}

std::shared_ptr<GCDDatagramSocket> QVUDPProxyServer::udpSocket() const {
    std::lock_guard lock(receiverLock_);
    return udpSocket_;
}

std::shared_ptr<QVNWUDPListener> QVUDPProxyServer::udpListener() const {
    std::lock_guard lock(receiverLock_);
    return udpListener_;
}

// ---- Associations ---------------------------------------------------------------

QVUDPProxyServer::Association QVUDPProxyServer::openAssociation(const std::string& clientHost) {
    const std::string host = QVUDPFlowKey::canonicalHost(clientHost);
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    sessionQueue_->async([weak, host] {
        if (auto self = weak.lock()) ++self->associations_[host];
    });
    auto* token = new int(0);
    return Association(token, [weak, host](void* p) {
        delete static_cast<int*>(p);
        if (auto self = weak.lock()) self->_closeAssociation(host);
    });
}

void QVUDPProxyServer::_closeAssociation(const std::string& host) {
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    sessionQueue_->async([weak, host] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->associations_.find(host);
        if (found != self->associations_.end() && --found->second == 0)
            self->associations_.erase(found);
    });
}

// ---- Request path -------------------------------------------------------------------

std::optional<QVSocks5UDPRequest> QVUDPProxyServer::parseRequestHeader(
    std::span<const uint8_t> d, const std::string& clientHost, int64_t clientPort,
    std::string* warning) {
    auto refuse = [warning](std::string text) -> std::optional<QVSocks5UDPRequest> {
        if (warning) *warning = std::move(text);
        return std::nullopt;
    };
    if (d.size() < 4) return refuse(format("SOCKS5 UDP packet too short: %lu bytes", d.size()));
    if (d[0] != 0 || d[1] != 0)
        return refuse(format("SOCKS5 UDP: non-zero RSV (%02x %02x) from %s:%ld, dropped", d[0],
                             d[1], clientHost.c_str(), static_cast<long>(clientPort)));
    if (d[2] != 0)
        return refuse(format("SOCKS5 UDP: fragmented datagram (FRAG=%u) not supported, dropped",
                             static_cast<unsigned>(d[2])));
    QVSocks5UDPRequest request;
    switch (d[3]) {
        case kAddressIPv4:
            if (d.size() < 8) return refuse("SOCKS5 UDP: truncated IPv4 address, dropped");
            request.host = format("%u.%u.%u.%u", d[4], d[5], d[6], d[7]);
            request.headerLength = 8;
            break;
        case kAddressIPv6:
            if (d.size() < 20) return refuse("SOCKS5 UDP: truncated IPv6 address, dropped");
            request.host = QVNetworkUtils::formatIPv6Data(d.subspan(4, 16)).value_or("");
            request.headerLength = 20;
            request.isIPv6 = true;
            break;
        case kAddressDomain: {
            if (d.size() < 5) return refuse("SOCKS5 UDP: truncated domain length, dropped");
            const size_t length = d[4];
            if (length == 0) return refuse("SOCKS5 UDP: zero-length domain, dropped");
            if (d.size() < 5 + length) return refuse("SOCKS5 UDP: truncated domain, dropped");
            request.host.assign(reinterpret_cast<const char*>(d.data()) + 5, length);
            if (!qv::detail::isValidUTF8(request.host))
                return refuse("SOCKS5 UDP: invalid domain encoding or empty host");
            request.headerLength = 5 + length;
            request.isDomain = true;
            break;
        }
        default:
            return refuse(format("Wrong UDP packet from %s:%ld length=%lu", clientHost.c_str(),
                                 static_cast<long>(clientPort), d.size()));
    }
    if (request.host.empty()) return refuse("SOCKS5 UDP: invalid domain encoding or empty host");
    if (d.size() < request.headerLength + 2) return refuse("SOCKS5 UDP: truncated port, dropped");
    request.port =
        static_cast<uint16_t>(d[request.headerLength] << 8 | d[request.headerLength + 1]);
    request.headerLength += 2;
    return request;
}

void QVUDPProxyServer::_receiveListenerData(std::vector<uint8_t> data, const std::string& fromHost,
                                            int64_t fromPort) {
    std::string warning;
    auto request = parseRequestHeader(data, fromHost, fromPort, &warning);
    if (!request) {
        _warnDrop("malformed", fromHost, warning);
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Receive data from %s:%ld",
                 QVLogManager::redactedString(request->host, 96).c_str(),
                 static_cast<long>(request->port));
    Datagram datagram{std::move(data), request->headerLength,    fromHost,
                      fromPort,        std::move(request->host), request->port,
                      request->isIPv6, request->isDomain};
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    sessionQueue_->async([weak, datagram = std::move(datagram)]() mutable {
        if (auto self = weak.lock()) self->_handleRequest(std::move(datagram));
    });
}

void QVUDPProxyServer::_handleRequest(Datagram d) {
    if (!associations_.contains(QVUDPFlowKey::canonicalHost(d.clientHost))) {
        _warnDrop("unassociated", d.clientHost,
                  format("SOCKS5 UDP: datagram from %s:%ld without a UDP association, dropped",
                         d.clientHost.c_str(), static_cast<long>(d.clientPort)));
        return;
    }
    const QVUDPFlowKey key = QVUDPFlowKey::keyWithSourceHost(
        d.clientHost, d.clientPort, d.destinationHost, d.destinationPort, kFlowContext);
    const double now = QVTimerManager::sharedInstance().time();
    QVUDPFlowStore::SessionPtr session = flowStore_->existingSessionForKey(key);
    if (session) {
        flowStore_->touchSession(session, now);
    } else {
        const int64_t localPort = _nextAvailableLocalPort();
        if (localPort == 0) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "SOCKS5 UDP: local port space exhausted, dropping new session");
            return;
        }
        session = flowStore_->sessionForKey(key, localPort, now);
        if (!session) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "SOCKS5 UDP: flow budget exhausted, dropping new session");
            return;
        }
    }
    auto presentation = session->protocolStateAs<QVSocks5UDPFlowPresentation>();
    if (!presentation || presentation->clientHost != d.clientHost ||
        presentation->destinationHost != d.destinationHost) {
        session->setProtocolState(
            std::make_shared<QVSocks5UDPFlowPresentation>(d.clientHost, d.destinationHost));
    }
    // The header leaves the datagram's own buffer: no second buffer.
    std::vector<uint8_t> payload = std::move(d.payload);
    payload.erase(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(d.offset));
    if (QVFakeDNSManager::sharedInstance().needFakeDNS(d.destinationHost, d.destinationPort)) {
        std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
        QVDNSManager::sharedInstance().queryDNSRequestData(
            payload, d.clientHost, d.clientPort,
            [weak, client = d.clientHost, clientPort = d.clientPort, host = d.destinationHost,
             port = d.destinationPort](QVDNSBytes reply) {
                auto self = weak.lock();
                if (!self || reply.empty()) return;
                self->_write(reply, host, static_cast<uint16_t>(port), client, clientPort);
            });
        return;
    }
    const char* source = d.isIPv6 ? QVUDPSocks5SourceIPv6 : QVUDPSocks5SourceIPv4;
    RelayWriter writer;
    {
        std::lock_guard lock(receiverLock_);
        writer = relayWriter_;
    }
    if (writer) {
        writer(std::move(payload), source, session->localPort(), d.destinationHost,
               d.destinationPort, d.isDomain);
    } else if (d.isDomain) {
        QVUDPTunnelManager::sharedInstance()->writeDataToDomain(
            std::move(payload), source, session->localPort(), d.destinationHost, d.destinationPort);
    } else {
        QVUDPTunnelManager::sharedInstance()->writeData(
            std::move(payload), source, session->localPort(), d.destinationHost, d.destinationPort);
    }
}

void QVUDPProxyServer::_warnDrop(const char* kind, const std::string& fromHost,
                                 const std::string& text) {
    if (!QVLogManager::sharedInstance().checkLogSection(logSection(), QVLogLevelWarning)) return;
    const std::string key =
        std::string("socks5-udp-") + kind + "-" + QVUDPFlowKey::canonicalHost(fromHost);
    if (!QVLogManager::shouldLogWarningForKey(key, kDropWarningInterval)) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "%s (more like it from %s within %.0f s go unlogged)",
                 text.c_str(), fromHost.c_str(), kDropWarningInterval);
}

int64_t QVUDPProxyServer::_nextAvailableLocalPort() {
    for (int64_t tries = 0; tries < kPortTries; ++tries) {
        localPortCount_ = localPortCount_ >= 65535 ? kFirstWrappedPort : localPortCount_ + 1;
        if (!flowStore_->sessionForLocalPort(localPortCount_)) return localPortCount_;
    }
    return 0;
}

// ---- Reply path ------------------------------------------------------------------------

void QVUDPProxyServer::didReceiveData(std::vector<uint8_t> data, const std::string&, int64_t,
                                      const std::string&, int64_t toPort) {
    if (!isRunning_) return;
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    sessionQueue_->async([weak, data = std::move(data), toPort] {
        auto self = weak.lock();
        if (!self || !self->isRunning_) return;
        auto session = self->flowStore_->sessionForLocalPort(toPort);
        if (!session) return;
        self->flowStore_->touchSession(session, QVTimerManager::sharedInstance().time());
        const QVUDPFlowKey& key = session->key();
        auto presentation = session->protocolStateAs<QVSocks5UDPFlowPresentation>();
        const std::string& client = presentation ? presentation->clientHost : key.sourceHost();
        if (!self->associations_.contains(QVUDPFlowKey::canonicalHost(client))) return;
        self->_write(data, presentation ? presentation->destinationHost : key.destinationHost(),
                     static_cast<uint16_t>(key.destinationPort()), client, key.sourcePort());
    });
}

std::vector<uint8_t> QVUDPProxyServer::_buildDataWithSockHeader(std::span<const uint8_t> payload,
                                                                const std::string& host,
                                                                uint16_t port) {
    const std::vector<uint8_t> address = QVNetworkUtils::SOCKS5PacketHeaderHost(host, port);
    std::vector<uint8_t> datagram(3 + address.size() + payload.size(), 0);  // RSV, FRAG
    auto out = std::copy(address.begin(), address.end(), datagram.begin() + 3);
    std::copy(payload.begin(), payload.end(), out);
    return datagram;
}

void QVUDPProxyServer::_write(std::span<const uint8_t> payload, const std::string& fromHost,
                              uint16_t fromPort, const std::string& toHost, int64_t toPort) {
    std::vector<uint8_t> datagram = _buildDataWithSockHeader(payload, fromHost, fromPort);
    std::shared_ptr<GCDDatagramSocket> socket;
    std::shared_ptr<QVNWUDPListener> listener;
    {
        std::lock_guard lock(receiverLock_);
        socket = udpSocket_;
        listener = udpListener_;
    }
    if (socket) {
        socket->sendData(std::move(datagram), toHost, static_cast<uint16_t>(toPort), -1, -1);
    } else if (listener) {
        listener->sendData(datagram, toHost, toPort);
    }
}

// ---- Heartbeat ---------------------------------------------------------------------------

void QVUDPProxyServer::_idleCheck(double now) { flowStore_->removeIdleFlowsAsOf(now); }

// ---- Receivers -----------------------------------------------------------------------------

void QVUDPProxyServer::udpListenerDidClose(QVNWUDPListener* listener, int64_t) {
    std::lock_guard lock(receiverLock_);
    if (listener == udpListener_.get()) isRunning_ = false;
}

void QVUDPProxyServer::udpListener(QVNWUDPListener*, std::vector<uint8_t> data,
                                   const std::shared_ptr<QVNWUDPSocket>& fromSocket) {
    _receiveListenerData(std::move(data), fromSocket->connectedHost(), fromSocket->connectedPort());
}

void QVUDPProxyServer::udpSocketDidReceiveData(GCDDatagramSocket*, std::vector<uint8_t> data,
                                               std::vector<uint8_t> address) {
    std::string host;
    uint16_t port = 0;
    if (!GCDDatagramSocket::getHost(&host, &port, address)) return;
    _receiveListenerData(std::move(data), host, port);
}

void QVUDPProxyServer::udpSocketDidClose(GCDDatagramSocket* sock, const std::optional<QVError>&) {
    std::lock_guard lock(receiverLock_);
    if (sock == udpSocket_.get()) isRunning_ = false;
}

// ---- Tests -------------------------------------------------------------------------------------

void QVUDPProxyServer::setRelayWriterForTesting(RelayWriter writer) {
    std::lock_guard lock(receiverLock_);
    relayWriter_ = std::move(writer);
}

void QVUDPProxyServer::drainForTesting() {
    localRspQueue_->sync([] {});
    sessionQueue_->sync([] {});
}

int64_t QVUDPProxyServer::localPortCountForTesting() {
    int64_t count = 0;
    sessionQueue_->sync([&] { count = localPortCount_; });
    return count;
}

void QVUDPProxyServer::setLocalPortCountForTesting(int64_t count) {
    sessionQueue_->sync([&] { localPortCount_ = count; });
}
