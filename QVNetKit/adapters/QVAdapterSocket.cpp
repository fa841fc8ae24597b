#include "QVAdapterSocket.h"

#include "QVAdapterFactory.h"
#include "QVConnectSession.h"
#include "QVGCDTCPSocket.h"
#include "QVPolicyTCPSocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "adapter_chain.h"

QVAdapterSocket::~QVAdapterSocket() {
    // Nothing may call back into a half-destroyed adapter; the weak
    // reference the transport holds has already expired, clearing it makes
    // that explicit for transports that outlive us.
    if (socket_) socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

// ---- Properties -----------------------------------------------------------

std::string QVAdapterSocket::name() const {
    std::lock_guard lock(fieldsLock_);
    return name_;
}

void QVAdapterSocket::setName(std::string name) {
    std::lock_guard lock(fieldsLock_);
    name_ = std::move(name);
}

std::shared_ptr<QVTCPSocketProtocol> QVAdapterSocket::socket() const {
    std::lock_guard lock(fieldsLock_);
    return socket_;
}

void QVAdapterSocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    {
        std::lock_guard lock(fieldsLock_);
        socket_ = std::move(socket);
    }
    applyEgressToRawSocket();
}

std::shared_ptr<QVSocketDelegate> QVAdapterSocket::delegate() const {
    std::lock_guard lock(fieldsLock_);
    return delegate_.lock();
}

void QVAdapterSocket::setDelegate(std::weak_ptr<QVSocketDelegate> delegate) {
    std::lock_guard lock(fieldsLock_);
    delegate_ = std::move(delegate);
}

uint64_t QVAdapterSocket::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

void QVAdapterSocket::setStatus(uint64_t status) {
    std::lock_guard lock(lock_);
    status_ = status;
}

bool QVAdapterSocket::isDisconnected() const {
    const uint64_t current = status();
    if (current == QVAdapterSocketStatusDisconnecting) {
        auto transport = socket();
        return !transport || !transport->isConnected();
    }
    return current == QVAdapterSocketStatusDisconnected;
}

bool QVAdapterSocket::isCancelled() const {
    {
        std::lock_guard lock(lock_);
        if (cancelled_) return true;
    }
    return isDisconnected();
}

std::shared_ptr<QVConnectSession> QVAdapterSocket::session() const {
    std::lock_guard lock(fieldsLock_);
    return session_;
}

void QVAdapterSocket::setSession(std::shared_ptr<QVConnectSession> session) {
    std::lock_guard lock(fieldsLock_);
    session_ = std::move(session);
}

bool QVAdapterSocket::choosed() const {
    std::lock_guard lock(lock_);
    return choosed_;
}

void QVAdapterSocket::setChoosed(bool choosed) {
    std::lock_guard lock(lock_);
    choosed_ = choosed;
}

void QVAdapterSocket::setFromHTTP(bool fromHTTP) { fromHTTP_ = fromHTTP; }

std::string QVAdapterSocket::egressInterfaceName() const {
    std::lock_guard lock(fieldsLock_);
    return egressInterfaceName_;
}

void QVAdapterSocket::setEgressInterfaceName(std::string name) {
    {
        std::lock_guard lock(fieldsLock_);
        egressInterfaceName_ = std::move(name);
    }
    applyEgressToRawSocket();
}

bool QVAdapterSocket::allowOtherInterface() const {
    std::lock_guard lock(fieldsLock_);
    return allowOtherInterface_;
}

void QVAdapterSocket::setAllowOtherInterface(bool allow) {
    {
        std::lock_guard lock(fieldsLock_);
        allowOtherInterface_ = allow;
    }
    applyEgressToRawSocket();
}

std::string QVAdapterSocket::poolEndpointKey() const {
    std::lock_guard lock(fieldsLock_);
    return poolEndpointKey_;
}

void QVAdapterSocket::setPoolEndpointKey(std::string key) {
    std::lock_guard lock(fieldsLock_);
    poolEndpointKey_ = std::move(key);
}

bool QVAdapterSocket::isMultiplexed() const { return isMultiplexed_.load(); }

std::shared_ptr<QVAdapterFactory> QVAdapterSocket::underlyingProxyFactory() const {
    std::lock_guard lock(fieldsLock_);
    return underlyingProxyFactory_;
}

void QVAdapterSocket::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(fieldsLock_);
    underlyingProxyFactory_ = std::move(factory);
}

uint64_t QVAdapterSocket::writtenBytes() const {
    std::lock_guard lock(lock_);
    return writeSize_;
}

uint64_t QVAdapterSocket::readBytes() const {
    std::lock_guard lock(lock_);
    return readSize_;
}

bool QVAdapterSocket::respondsTo(QVSocketCapability capability) const {
    if (capability == QVSocketCapabilityHalfClose) return halfClose_.load();
    return capability == QVSocketCapabilityStartAdapter ||
           capability == QVSocketCapabilityPoolEndpointKey ||
           capability == QVSocketCapabilityIsMultiplexed ||
           capability == QVSocketCapabilityAdapterPreparation;
}

// ---- Half-close -----------------------------------------------------------

void QVAdapterSocket::enableHalfClose() { halfCloseWanted_ = true; }

void QVAdapterSocket::applyHalfClose() {
    if (!halfCloseWanted_ || !carriesHalfClose() || isMultiplexed()) return;
    auto transport = socket();
    if (transport && transport->enableHalfClose()) halfClose_ = true;
}

void QVAdapterSocket::shutdownWrite() {
    auto transport = socket();
    if (isCancelled() || !transport) return;
    if (halfClose_)
        transport->shutdownWrite();
    else
        disconnect();
}

void QVAdapterSocket::didCloseReadStreamWith(QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    withDelegate([&](QVSocketDelegate& d) { d.didReadEndOfStream(this); });
}

// ---- Transport ------------------------------------------------------------

std::shared_ptr<QVTCPSocketProtocol> QVAdapterSocket::newTransportSocket() {
    if (auto upstream = underlyingProxyFactory()) {
        return QVPolicyTCPSocket::transportSocketWithFactory(upstream, chainDepth() + 1);
    }
    return QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(noNETCP());
}

void QVAdapterSocket::initInternalSocket() { setSocket(newTransportSocket()); }

std::function<std::shared_ptr<QVTCPSocketProtocol>()>
QVAdapterSocket::upstreamTransportSocketProvider() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) return nullptr;
    const uint64_t depth = chainDepth() + 1;
    return [upstream, depth]() -> std::shared_ptr<QVTCPSocketProtocol> {
        return QVPolicyTCPSocket::transportSocketWithFactory(upstream, depth);
    };
}

std::optional<std::string> QVAdapterSocket::upstreamRouteKey() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) return std::nullopt;
    auto signature = adapter_chain_route_signature(upstream);
    if (!signature) return std::nullopt;
    return "via:" + *signature;
}

void QVAdapterSocket::applyEgressToRawSocket() {
    std::shared_ptr<QVTCPSocketProtocol> transport;
    std::string interfaceName;
    bool allowOther = false;
    {
        std::lock_guard lock(fieldsLock_);
        transport = socket_;
        interfaceName = egressInterfaceName_;
        allowOther = allowOtherInterface_;
    }
    // Only raw sockets bind to an interface; policy sockets and layers leave
    // it to the hop that really dials.
    if (auto* raw = dynamic_cast<QVGCDTCPSocket*>(transport.get())) {
        raw->setEgressInterfaceName(std::move(interfaceName));
        raw->setAllowOtherInterface(allowOther);
    }
}

// ---- Status machine -------------------------------------------------------

void QVAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || status_ == QVAdapterSocketStatusDisconnecting ||
            status_ == QVAdapterSocketStatusDisconnected)
            return;
        status_ = QVAdapterSocketStatusConnecting;
    }
    setSession(std::move(session));
    if (auto transport = socket()) {
        transport->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Adapter socket connecting.");
}

void QVAdapterSocket::startAdapter() {
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    QVQueueManager::executeOnQueueAsynchronizedly([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(self.get()); });
    });
}

void QVAdapterSocket::readData() {
    auto transport = socket();
    if (isCancelled() || !transport) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Read Data");
    transport->readData();
}

bool QVAdapterSocket::writeEncoded(std::vector<uint8_t> wire, size_t payloadLength) {
    auto transport = socket();
    if (isCancelled() || !transport) return false;
    {
        std::lock_guard lock(lock_);
        writeSize_ += payloadLength;
    }
    if (auto owner = delegate()) owner->recordDataLength(int64_t(payloadLength), true);
    transport->write(std::make_shared<const std::vector<uint8_t>>(std::move(wire)), 0);
    return true;
}

void QVAdapterSocket::write(std::vector<uint8_t> data) {
    const size_t length = data.size();
    if (writeEncoded(std::move(data), length)) return;
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTrace)) {
        auto current = session();
        const std::string host = current ? current->host() : std::string();
        log.QVLogFromSource(
            *this, QVLogLevelTrace,
            "Adapter write ignored cancelled=%d socket=%p len=%ld destination=%s:%ld",
            int(isCancelled()), static_cast<void*>(socket().get()), long(length),
            QVLogManager::boundedString(host, 253).c_str(), long(current ? current->port : 0));
    }
}

void QVAdapterSocket::disconnect() {
    if (isCancelled()) return;
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || status_ == QVAdapterSocketStatusDisconnected) return;
        status_ = QVAdapterSocketStatusDisconnecting;
        cancelled_ = true;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Adapter socket to %s closed.",
                 logDestination().c_str());
    if (isMultiplexed()) return;
    if (auto transport = socket()) transport->disconnect();
}

void QVAdapterSocket::forceDisconnect() {
    {
        std::lock_guard lock(lock_);
        if (forceDisconnectIssued_ || status_ == QVAdapterSocketStatusDisconnected) return;
        status_ = QVAdapterSocketStatusDisconnecting;
        cancelled_ = true;
        forceDisconnectIssued_ = true;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Adapter socket to %s force closed.",
                 logDestination().c_str());
    if (isMultiplexed()) return;
    if (auto transport = socket()) transport->forceDisconnect();
}

void QVAdapterSocket::didConnectWith(QVTCPSocketProtocol*) {
    {
        std::lock_guard lock(lock_);
        if (cancelled_ || status_ == QVAdapterSocketStatusDisconnecting ||
            status_ == QVAdapterSocketStatusDisconnected)
            return;
        status_ = QVAdapterSocketStatusConnected;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Adapter socket established.");
    withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
}

void QVAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    countRead(data.size());
}

void QVAdapterSocket::countRead(size_t length) {
    {
        std::lock_guard lock(lock_);
        readSize_ += length;
    }
    if (auto owner = delegate()) owner->recordDataLength(int64_t(length), false);
}

void QVAdapterSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}

void QVAdapterSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    uint64_t written = 0, read = 0;
    {
        std::lock_guard lock(lock_);
        status_ = QVAdapterSocketStatusDisconnected;
        cancelled_ = true;
        written = writeSize_;
        read = readSize_;
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "Adapter traffic to %s: %llu bytes written, %llu bytes read",
                 logDestination().c_str(), static_cast<unsigned long long>(written),
                 static_cast<unsigned long long>(read));
    auto owner = delegate();
    if (!owner) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Adapter socket disconnected.");
    std::optional<QVError> refusal;
    {
        std::lock_guard lock(fieldsLock_);
        refusal = handshakeError_;
    }
    owner->didDisconnectWith(this, refusal ? refusal : error);
}

bool QVAdapterSocket::handshakeFailed() const {
    std::lock_guard lock(fieldsLock_);
    return handshakeError_.has_value();
}

void QVAdapterSocket::failHandshake(QVError error) {
    {
        std::lock_guard lock(fieldsLock_);
        if (!handshakeError_) handshakeError_ = std::move(error);
    }
    disconnect();
}

// ---- Helpers --------------------------------------------------------------

void QVAdapterSocket::withDelegate(const std::function<void(QVSocketDelegate&)>& call) {
    if (auto owner = delegate()) call(*owner);
}

std::string QVAdapterSocket::logDestination() const {
    auto transport = socket();
    std::string address;
    int64_t port = 0;
    if (transport) {
        address = transport->destinationIPAddress().value_or(std::string());
        port = transport->destinationPort();
    }
    return QVLogManager::boundedString(address, 253) + ":" + std::to_string(port);
}
