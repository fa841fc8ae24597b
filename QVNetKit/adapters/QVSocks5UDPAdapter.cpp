#include "QVSocks5UDPAdapter.h"

#include <strings.h>

#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVPolicyTCPSocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

namespace {

enum : int64_t {
    kTagHello = 101,
    kTagAssociate = 102,
    kTagAuth = 103,
};

constexpr double kSendTimeout = 5;

}  // namespace

std::shared_ptr<QVSocks5UDPAdapter> QVSocks5UDPAdapter::initWithHost(
    std::string host, int64_t port, QVProxyLegSettings leg,
    std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVSocks5UDPAdapter> adapter(new QVSocks5UDPAdapter());
    adapter->host_ = std::move(host);
    adapter->port_ = port;
    adapter->leg_ = std::move(leg);
    adapter->factoryDelegate_ = std::move(factoryDelegate);
    adapter->queue_ = QVQueueManager::getNewSerialQueue();
    adapter->setUnderlyingProxyFactory(std::move(underlyingProxy));
    adapter->_startTCPConnect();
    return adapter;
}

QVSocks5UDPAdapter::~QVSocks5UDPAdapter() {
    if (connectSocket_) connectSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

std::string QVSocks5UDPAdapter::sockUDPHost() const {
    std::lock_guard lock(lock_);
    return sockUDPHost_;
}

int64_t QVSocks5UDPAdapter::sockUDPPort() const {
    std::lock_guard lock(lock_);
    return sockUDPPort_;
}

uint64_t QVSocks5UDPAdapter::flowCount() const { return flows_.count(); }

std::string QVSocks5UDPAdapter::serverForLog() const {
    return QVLogManager::boundedString(host_, 253) + ":" + std::to_string(port_);
}

// ---- Control connection ---------------------------------------------------

std::shared_ptr<QVTCPSocketProtocol> QVSocks5UDPAdapter::controlSocket() const {
    std::lock_guard lock(lock_);
    return connectSocket_;
}

bool QVSocks5UDPAdapter::isCurrentControl(QVTCPSocketProtocol* socket) const {
    std::lock_guard lock(lock_);
    return socket && socket == connectSocket_.get();
}

void QVSocks5UDPAdapter::_startTCPConnect() {
    internalStatus_ = Connecting;
    std::shared_ptr<QVTCPSocketProtocol> socket;
    if (auto upstream = underlyingProxyFactory())
        socket = QVPolicyTCPSocket::transportSocketWithFactory(upstream, 1);
    else
        socket = QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(leg_.enableTLS ||
                                                                                  leg_.tfo);
    std::shared_ptr<QVTCPSocketProtocol> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(connectSocket_);
        connectSocket_ = socket;
    }
    if (previous) previous->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    QVQueueManager::releaseLater(std::move(previous));
    if (!socket) return;
    auto self = std::static_pointer_cast<QVSocks5UDPAdapter>(shared_from_this());
    socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    socket->connectTo(host_, port_, leg_.enableTLS, leg_.peerName, leg_.skipVerify, leg_.tfo);
}

std::vector<uint8_t> QVSocks5UDPAdapter::_helloData() const {
    if (!leg_.username.empty()) return {0x05, 0x02, 0x00, 0x02};
    return {0x05, 0x01, 0x00};
}

void QVSocks5UDPAdapter::writeControl(std::vector<uint8_t> bytes, int64_t tag) {
    if (auto socket = controlSocket()) socket->write(bytes, tag);
}

void QVSocks5UDPAdapter::readControl(int64_t length) {
    if (auto socket = controlSocket()) socket->readDataToLength(length);
}

void QVSocks5UDPAdapter::_sendSessionInfoData() {
    writeControl({0x05, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, kTagAssociate);
}

void QVSocks5UDPAdapter::failHandshake() {
    internalStatus_ = Idle;
    if (auto socket = controlSocket()) socket->disconnect();
}

void QVSocks5UDPAdapter::didConnectWith(QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    writeControl(_helloData(), kTagHello);
}

void QVSocks5UDPAdapter::didWriteTag(int64_t tag, QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    switch (tag) {
        case kTagHello:
            internalStatus_ = AwaitingMethod;
            readControl(2);
            return;
        case kTagAuth:
            readControl(2);
            return;
        case kTagAssociate:
            internalStatus_ = AwaitingReplyHead;
            readControl(4);
            return;
        default:
            return;
    }
}

void QVSocks5UDPAdapter::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) {
    if (!isCurrentControl(socket)) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP-REV] %s", HEXDebug(data).c_str());
    switch (internalStatus_.load()) {
        case AwaitingMethod: {
            // A server that is no SOCKS5 server gets no second chance.
            if (data.size() < 2 || data[0] != 0x05) return failHandshake();
            if (data[1] == 0x00) return _sendSessionInfoData();
            // RFC 1929 needs both credentials, each at most 255 octets.
            if (data[1] != 0x02 || leg_.username.empty() || leg_.password.empty() ||
                leg_.username.size() > 255 || leg_.password.size() > 255)
                return failHandshake();
            internalStatus_ = AwaitingAuthStatus;
            writeControl(leg_.socks5AuthRequest(), kTagAuth);
            return;
        }
        case AwaitingAuthStatus:
            if (data.size() < 2 || data[1] != 0x00) return failHandshake();
            return _sendSessionInfoData();
        case AwaitingReplyHead:
            // A refused association (any reply code but success) is a failed
            // handshake, not a relay at port 0.
            if (data.size() < 4 || data[0] != 0x05 || data[1] != 0x00) return failHandshake();
            bindAddressType_ = data[3];
            switch (data[3]) {
                case 0x01:
                    internalStatus_ = AwaitingBoundAddress;
                    return readControl(6);
                case 0x04:
                    internalStatus_ = AwaitingBoundAddress;
                    return readControl(18);
                case 0x03:
                    internalStatus_ = AwaitingDomainLength;
                    return readControl(1);
                default:
                    return failHandshake();
            }
        case AwaitingDomainLength:
            if (data.empty()) return failHandshake();
            internalStatus_ = AwaitingBoundAddress;
            return readControl(int64_t(data[0]) + 2);
        case AwaitingBoundAddress: {
            if (data.size() < 2) return failHandshake();
            internalStatus_ = Associated;
            const size_t addressLength = data.size() - 2;
            const auto address = std::span<const uint8_t>(data).first(addressLength);
            const int64_t relayPort = (int64_t(data[addressLength]) << 8) | data[addressLength + 1];
            std::string announced;
            switch (bindAddressType_.load()) {
                case 0x04:
                    announced = QVNetworkUtils::formatIPv6Data(address).value_or(std::string());
                    break;
                case 0x01:
                    announced = QVNetworkUtils::formatIPv4Data(address).value_or(std::string());
                    break;
                default:
                    announced.assign(address.begin(), address.end());
                    break;
            }
            // A wildcard relay is the server itself; a loopback server's relay
            // is reached on the server's own address.
            std::string relayHost = announced;
            if (announced.empty() || announced == "0.0.0.0" || announced == "::" ||
                (_isLoopbackHost(host_) && !_isLoopbackHost(announced)))
                relayHost = host_;
            {
                std::lock_guard lock(lock_);
                sockUDPHost_ = relayHost;
                sockUDPPort_ = relayPort;
            }
            QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Socks UDP Relay: %s:%ld",
                         QVLogManager::boundedString(relayHost, 253).c_str(), long(relayPort));
            // The server granted the association: the failures in a row end here.
            failCount_ = 0;
            _initUDPSocket();
            return;
        }
        case Associated:
            QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]Wrong TCP packet receive server=%s",
                         serverForLog().c_str());
            return;
        default:
            return;
    }
}

void QVSocks5UDPAdapter::_initUDPSocket() { connected(); }

void QVSocks5UDPAdapter::didDisconnectWith(QVTCPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    if (!isCurrentControl(socket) || isTerminated()) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]TCP disconnect and restart due to %s server=%s",
                 QVLogManager::errorSummary(error, 256).c_str(), serverForLog().c_str());
    internalStatus_ = Idle;
    setIsReady(false);
    flows_.removeAll();
    const int64_t previous = failCount_.fetch_add(1);
    if (previous < kMaximumFailures - 1) {
        _startTCPConnect();
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]TCP fail to many, stop try restart server=%s",
                 serverForLog().c_str());
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

void QVSocks5UDPAdapter::disconnect() {
    flows_.removeAll();
    std::shared_ptr<QVTCPSocketProtocol> socket;
    {
        std::lock_guard lock(lock_);
        socket = std::move(connectSocket_);
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        socket->disconnect();
        QVQueueManager::releaseLater(std::move(socket));
    }
    internalStatus_ = Idle;
    QVBaseUDPAdapter::disconnect();
}

bool QVSocks5UDPAdapter::_isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || strcasecmp(host.c_str(), "localhost") == 0;
}

// ---- Datagrams ------------------------------------------------------------

std::shared_ptr<QVUDPSocketProtocol> QVSocks5UDPAdapter::_relaySocketForFlow(
    const std::string& fromHost, int64_t fromPort, const std::string& toHost, int64_t toPort) {
    const auto key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowContext);
    return flows_.socketForFlow(
        key, *this, queue_,
        [this](QVUDPSocketProtocol& socket) {
            std::lock_guard lock(lock_);
            return socket.connectToHost(sockUDPHost_, sockUDPPort_);
        },
        *this, "[UDP]SOCKS5 relay flow budget exhausted, dropping datagram");
}

void QVSocks5UDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    const auto address = QVNetworkUtils::SOCKS5PacketHeaderHost(toHost, uint16_t(toPort));
    auto socket =
        address.empty() ? nullptr : _relaySocketForFlow(fromHost, fromPort, toHost, toPort);
    if (!socket) {
        reportNotSent(tag);
        return;
    }
    std::vector<uint8_t> datagram;
    datagram.reserve(3 + address.size() + data.size());
    datagram.assign(3, 0x00);
    datagram.insert(datagram.end(), address.begin(), address.end());
    datagram.insert(datagram.end(), data.begin(), data.end());
    socket->writeData(datagram, kSendTimeout, tag);
}

QVSocks5UDPAdapter::ParseResult QVSocks5UDPAdapter::parseReplyDatagram(
    std::span<const uint8_t> datagram, QVSocks5UDPHeader* header) {
    if (datagram.size() <= 3) return ParseResult::TooShort;
    size_t addressOffset = 4, addressLength = 0;
    switch (datagram[3]) {
        case 0x01:
            addressLength = 4;
            break;
        case 0x04:
            addressLength = 16;
            break;
        case 0x03:
            if (datagram.size() < 5) return ParseResult::Truncated;
            addressOffset = 5;
            addressLength = datagram[4];
            break;
        default:
            return ParseResult::UnknownAddressType;
    }
    const size_t portOffset = addressOffset + addressLength;
    if (datagram.size() < portOffset + 2) return ParseResult::Truncated;
    const auto address = datagram.subspan(addressOffset, addressLength);
    QVSocks5UDPHeader parsed;
    switch (datagram[3]) {
        case 0x01:
            parsed.host = QVNetworkUtils::formatIPv4Data(address).value_or(std::string());
            break;
        case 0x04:
            parsed.host = QVNetworkUtils::formatIPv6Data(address).value_or(std::string());
            break;
        default:
            parsed.host.assign(address.begin(), address.end());
            break;
    }
    parsed.port = (int64_t(datagram[portOffset]) << 8) | datagram[portOffset + 1];
    parsed.payloadOffset = portOffset + 2;
    if (header) *header = std::move(parsed);
    return ParseResult::Ok;
}

void QVSocks5UDPAdapter::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                    std::vector<uint8_t> data,
                                                    const std::string& fromHost, int64_t port) {
    const std::string sender =
        QVLogManager::boundedString(fromHost, 253) + ":" + std::to_string(port);
    if (internalStatus_ != Associated) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[UDP]UDP receive data after closed");
        return;
    }
    QVSocks5UDPHeader header;
    switch (parseReplyDatagram(data, &header)) {
        case ParseResult::Ok:
            break;
        case ParseResult::TooShort:
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "[UDP]SOCKS5 UDP response too short: %lu bytes server=%s",
                         static_cast<unsigned long>(data.size()), sender.c_str());
            return;
        case ParseResult::UnknownAddressType:
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Wrong UDP packet server=%s", sender.c_str());
            return;
        case ParseResult::Truncated:
            return;
    }
    data.erase(data.begin(), data.begin() + ptrdiff_t(header.payloadOffset));
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        const std::string shown = QVLogManager::redactedString(header.host, 96);
        QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP-REV-REY] FROM: %s:%ld | %s", shown.c_str(),
                     long(header.port), HEXDebug(data).c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]Receive data from %s:%ld", shown.c_str(),
                     long(header.port));
    }
    auto session = flows_.flowOfSocket(socket);
    if (!session) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "[UDP]SOCKS5 relay reply on an unknown socket, dropped");
        return;
    }
    flows_.touch(session);
    if (auto owner = delegate())
        owner->didReceiveData(std::move(data), header.host, header.port,
                              session->key().sourceHost(), session->key().sourcePort(), this);
}

void QVSocks5UDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                              const std::optional<QVError>& error) {
    auto session = flows_.flowOfSocket(socket);
    if (!session) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[UDP]SOCKS5 relay socket closed for one flow (%s)",
                 QVLogManager::errorSummary(error, 256).c_str());
    flows_.remove(session);
}
