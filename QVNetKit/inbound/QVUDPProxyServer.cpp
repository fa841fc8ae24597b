#include "QVUDPProxyServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

// The numeric host and port of a socket address.
bool sockaddrHost(const sockaddr* address, socklen_t length, std::string* host, uint16_t* port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return false;
        *port = ntohs(a->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return false;
        *port = ntohs(a->sin6_port);
    } else {
        return false;
    }
    *host = text;
    return true;
}

std::string format(const char* pattern, auto... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace

struct QVUDPProxyServer::Datagram {
    std::span<const uint8_t> payload;  // after the header
    const std::string& clientHost;
    int64_t clientPort = 0;
    const std::string& destinationHost;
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
    std::shared_ptr<QVUDPProxyServerReceiver> socket;
    {
        std::lock_guard lock(receiverLock_);
        socket = std::move(udpSocket_);
    }
    if (socket) socket->close();
    std::lock_guard lock(receiverLock_);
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
    std::shared_ptr<QVUDPProxyServerReceiver> replaced;
    {
        std::lock_guard lock(receiverLock_);
        replaced = std::exchange(udpSocket_, nullptr);
    }
    // Closed outside the lock: its threads may be handing datagrams over,
    // which takes the lock to reply.
    if (replaced) replaced->close();
    std::unique_lock lock(receiverLock_);
    const std::optional<std::string> interface = interface_;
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
    QVError error;
    if (port < 0 || port > 65535) {
        error = QVError{"QVUDPProxyServerReceiverErrorDomain", 1, "port out of range"};
    } else if (auto receiver =
                   QVUDPProxyServerReceiver::bind(interface, static_cast<uint16_t>(port), &error)) {
        udpSocket_ = receiver;
        receiver->start(weak_from_this());
        return true;
    }
    lock.unlock();
    QVLOG_SOURCE(*this, QVLogLevelWarning, "UDP Socket Bind Fail With Reason: %s",
                 error.message.c_str());
    return false;
}

void QVUDPProxyServer::stopUDPServer() {
    std::shared_ptr<QVUDPProxyServerReceiver> socket;
    {
        std::lock_guard lock(receiverLock_);
        socket = std::exchange(udpSocket_, nullptr);
    }
    if (socket) socket->close();
    {
        std::lock_guard lock(receiverLock_);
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
        size_t retired = 0;
        {
            std::lock_guard lock(self->sessionLock_);
            retired = self->flowStore_->removeAllFlows().size();
        }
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

std::shared_ptr<QVUDPProxyServerReceiver> QVUDPProxyServer::udpSocket() const {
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
    {
        // In place before the reply that lets the client send.
        std::lock_guard lock(sessionLock_);
        ++associations_[host];
    }
    std::weak_ptr<QVUDPProxyServer> weak = weak_from_this();
    auto* token = new int(0);
    return Association(token, [weak, host](void* p) {
        delete static_cast<int*>(p);
        if (auto self = weak.lock()) self->_closeAssociation(host);
    });
}

void QVUDPProxyServer::_closeAssociation(const std::string& host) {
    std::lock_guard lock(sessionLock_);
    auto found = associations_.find(host);
    if (found != associations_.end() && --found->second == 0) associations_.erase(found);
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
    _handleRequest({std::span<const uint8_t>(data).subspan(request->headerLength), fromHost,
                    fromPort, request->host, request->port, request->isIPv6, request->isDomain});
}

void QVUDPProxyServer::relayDatagramsReceived(std::span<const QVUDPReceivedDatagram> batch) {
    for (const auto& d : batch) {
        std::string host;
        uint16_t port = 0;
        if (!sockaddrHost(d.from, d.fromLength, &host, &port)) continue;
        std::string warning;
        auto request = parseRequestHeader(d.data, host, port, &warning);
        if (!request) {
            _warnDrop("malformed", host, warning);
            continue;
        }
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Receive data from %s:%ld",
                     QVLogManager::redactedString(request->host, 96).c_str(),
                     static_cast<long>(request->port));
        _handleRequest({d.data.subspan(request->headerLength), host, port, request->host,
                        request->port, request->isIPv6, request->isDomain});
    }
}

void QVUDPProxyServer::_handleRequest(Datagram d) {
    int64_t localPort = 0;
    {
        std::unique_lock lock(sessionLock_);
        if (!associations_.contains(QVUDPFlowKey::canonicalHost(d.clientHost))) {
            lock.unlock();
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
            const int64_t port = _nextAvailableLocalPort();
            if (port == 0) {
                lock.unlock();
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "SOCKS5 UDP: local port space exhausted, dropping new session");
                return;
            }
            session = flowStore_->sessionForKey(key, port, now);
            if (!session) {
                lock.unlock();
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
        localPort = session->localPort();
    }
    std::vector<uint8_t> payload(d.payload.begin(), d.payload.end());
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
        writer(std::move(payload), source, localPort, d.destinationHost, d.destinationPort,
               d.isDomain);
    } else if (d.isDomain) {
        QVUDPTunnelManager::sharedInstance()->writeDataToDomain(
            std::move(payload), source, localPort, d.destinationHost, d.destinationPort);
    } else {
        QVUDPTunnelManager::sharedInstance()->writeData(std::move(payload), source, localPort,
                                                        d.destinationHost, d.destinationPort);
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
    std::string destination, client;
    int64_t destinationPort = 0, clientPort = 0;
    {
        std::lock_guard lock(sessionLock_);
        auto session = flowStore_->sessionForLocalPort(toPort);
        if (!session) return;
        flowStore_->touchSession(session, QVTimerManager::sharedInstance().time());
        const QVUDPFlowKey& key = session->key();
        auto presentation = session->protocolStateAs<QVSocks5UDPFlowPresentation>();
        client = presentation ? presentation->clientHost : key.sourceHost();
        if (!associations_.contains(QVUDPFlowKey::canonicalHost(client))) return;
        destination = presentation ? presentation->destinationHost : key.destinationHost();
        destinationPort = key.destinationPort();
        clientPort = key.sourcePort();
    }
    _write(data, destination, static_cast<uint16_t>(destinationPort), client, clientPort);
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
    std::shared_ptr<QVUDPProxyServerReceiver> socket;
    std::shared_ptr<QVNWUDPListener> listener;
    {
        std::lock_guard lock(receiverLock_);
        socket = udpSocket_;
        listener = udpListener_;
    }
    if (socket) {
        socket->send(datagram, toHost, static_cast<uint16_t>(toPort));
    } else if (listener) {
        listener->sendData(datagram, toHost, toPort);
    }
}

// ---- Heartbeat ---------------------------------------------------------------------------

void QVUDPProxyServer::_idleCheck(double now) {
    std::lock_guard lock(sessionLock_);
    flowStore_->removeIdleFlowsAsOf(now);
}

// ---- Receivers -----------------------------------------------------------------------------

void QVUDPProxyServer::udpListenerDidClose(QVNWUDPListener* listener, int64_t) {
    std::lock_guard lock(receiverLock_);
    if (listener == udpListener_.get()) isRunning_ = false;
}

void QVUDPProxyServer::udpListener(QVNWUDPListener*, std::vector<uint8_t> data,
                                   const std::shared_ptr<QVNWUDPSocket>& fromSocket) {
    _receiveListenerData(std::move(data), fromSocket->connectedHost(), fromSocket->connectedPort());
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
    std::lock_guard lock(sessionLock_);
    return localPortCount_;
}

void QVUDPProxyServer::setLocalPortCountForTesting(int64_t count) {
    std::lock_guard lock(sessionLock_);
    localPortCount_ = count;
}
