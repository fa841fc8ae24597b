#include "QVChainedTCPSocket.h"

#include "QVPolicyTCPSocket.h"
#include "QVTransportStack.h"

std::shared_ptr<QVChainedTCPSocket> QVChainedTCPSocket::create(
    std::shared_ptr<QVAdapterFactory> factory, uint64_t depth) {
    auto policy = QVPolicyTCPSocket::create(std::move(factory), depth);
    if (!policy) return nullptr;
    std::shared_ptr<QVChainedTCPSocket> s(new QVChainedTCPSocket());
    s->policySocket_ = std::move(policy);
    return s;
}

QVChainedTCPSocket::~QVChainedTCPSocket() {
    {
        std::lock_guard lock(mutex_);
        if (tlsSocket_) tlsSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    }
    policySocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    if (auto s = active()) s->forceDisconnect();
}

void QVChainedTCPSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                                   const std::string& peerName, bool skipVerify, bool tfo) {
    QVTransportSettings settings;
    settings.serverHost = host;
    settings.serverPort = port;
    settings.tls = enableTLS;
    settings.serverName = peerName;
    settings.skipVerify = skipVerify;
    settings.tfo = tfo;
    // The policy socket refuses to run TLS itself, so TLS is a layer above it.
    settings.tlsLayer = true;
    QVTransportStack stack;
    {
        std::lock_guard lock(mutex_);
        if (connectRequested_ || closed_) return;
        connectRequested_ = true;
        host_ = host;
        port_ = port;
        stack = QVTransportStack::build(policySocket_, settings);
        if (stack.top != policySocket_) tlsSocket_ = stack.top;
        setSocketBelow(stack.top);
    }
    stack.top->setDelegate(std::static_pointer_cast<QVTCPSocketDelegate>(shared_from_this()));
    stack.connect(settings);
}

void QVChainedTCPSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (auto s = active()) s->write(std::move(data), tag);
}

void QVChainedTCPSocket::readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) {
    auto s = active();
    if (!s) return;
    if (s->implementsReadDataToDataMaxLength())
        s->readDataToData(delimiter, maxLength);
    else
        s->readDataToData(delimiter);
}

std::optional<std::string> QVChainedTCPSocket::destinationIPAddress() const {
    auto s = active();
    if (auto host = s ? s->destinationIPAddress() : std::nullopt) return host;
    std::lock_guard lock(mutex_);
    return host_.empty() ? std::nullopt : std::optional<std::string>(host_);
}

int64_t QVChainedTCPSocket::destinationPort() const {
    auto s = active();
    if (int64_t port = s ? s->destinationPort() : 0; port != 0) return port;
    std::lock_guard lock(mutex_);
    return port_;
}

// --- callbacks of the active socket

std::shared_ptr<QVTCPSocketDelegate> QVChainedTCPSocket::ownerFor(QVTCPSocketProtocol* from) const {
    if (closed_) return nullptr;
    if (!from || from != active().get()) return nullptr;
    return delegate();
}

void QVChainedTCPSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    if (auto owner = ownerFor(socket)) owner->didConnectWith(this);
}

void QVChainedTCPSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    if (auto owner = ownerFor(from)) owner->didRead(std::move(data), this);
}

void QVChainedTCPSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    if (auto owner = ownerFor(by)) owner->didWrite(data, this);
}

void QVChainedTCPSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    if (auto owner = ownerFor(by)) owner->didWriteTag(tag, this);
}

void QVChainedTCPSocket::didReceiveFirstData(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    if (auto owner = ownerFor(from)) owner->didReceiveFirstData(std::move(data), this);
}

void QVChainedTCPSocket::didCloseReadStreamWith(QVTCPSocketProtocol* socket) {
    if (auto owner = ownerFor(socket)) owner->didCloseReadStreamWith(this);
}

void QVChainedTCPSocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    if (!socket || socket != active().get()) return;
    if (closed_.exchange(true)) return;
    if (auto owner = delegate()) owner->didDisconnectWith(this, error);
}
