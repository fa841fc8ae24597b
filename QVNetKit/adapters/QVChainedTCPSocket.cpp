#include "QVChainedTCPSocket.h"

#include "QVOSTLSSocket.h"
#include "QVPolicyTCPSocket.h"

std::shared_ptr<QVChainedTCPSocket> QVChainedTCPSocket::create(
    std::shared_ptr<QVAdapterFactory> factory, uint64_t depth) {
    auto policy = QVPolicyTCPSocket::create(std::move(factory), depth);
    if (!policy) return nullptr;
    std::shared_ptr<QVChainedTCPSocket> s(new QVChainedTCPSocket());
    s->policySocket_ = std::move(policy);
    return s;
}

QVChainedTCPSocket::~QVChainedTCPSocket() {
    std::shared_ptr<QVTCPSocketProtocol> active;
    {
        std::lock_guard lock(mutex_);
        if (tlsSocket_) tlsSocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        active = activeSocket_;
    }
    policySocket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    if (active) active->forceDisconnect();
}

std::shared_ptr<QVTCPSocketProtocol> QVChainedTCPSocket::active() const {
    std::lock_guard lock(mutex_);
    return activeSocket_;
}

void QVChainedTCPSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                                   const std::string& peerName, bool skipVerify, bool tfo) {
    std::shared_ptr<QVTCPSocketProtocol> socket;
    {
        std::lock_guard lock(mutex_);
        if (connectRequested_ || closed_) return;
        connectRequested_ = true;
        host_ = host;
        port_ = port;
        if (enableTLS) {
            tlsSocket_ = QVOSTLSSocket::create(policySocket_);
            activeSocket_ = tlsSocket_;
        } else {
            activeSocket_ = policySocket_;
        }
        socket = activeSocket_;
    }
    socket->setDelegate(std::static_pointer_cast<QVTCPSocketDelegate>(shared_from_this()));
    // The TLS layer runs its handshake whatever the flag says and hands the
    // flag down to the policy socket, which refuses a YES.
    socket->connectTo(host, port, false, peerName, skipVerify, tfo);
}

void QVChainedTCPSocket::disconnect() {
    if (auto s = active()) s->disconnect();
}

void QVChainedTCPSocket::forceDisconnect() {
    if (auto s = active()) s->forceDisconnect();
}

void QVChainedTCPSocket::write(std::span<const uint8_t> data) {
    if (auto s = active()) s->write(data);
}

void QVChainedTCPSocket::write(std::span<const uint8_t> data, int64_t tag) {
    if (auto s = active()) s->write(data, tag);
}

void QVChainedTCPSocket::write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) {
    if (auto s = active()) s->write(std::move(data), tag);
}

void QVChainedTCPSocket::readData() {
    if (auto s = active()) s->readData();
}

void QVChainedTCPSocket::readDataToLength(int64_t length) {
    if (auto s = active()) s->readDataToLength(length);
}

void QVChainedTCPSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (auto s = active()) s->readDataToData(delimiter);
}

void QVChainedTCPSocket::readDataToData(std::span<const uint8_t> delimiter, uint64_t maxLength) {
    auto s = active();
    if (!s) return;
    if (s->implementsReadDataToDataMaxLength())
        s->readDataToData(delimiter, maxLength);
    else
        s->readDataToData(delimiter);
}

void QVChainedTCPSocket::readDataToMaxLength(int64_t maximum) {
    if (auto s = active()) s->readDataToMaxLength(maximum);
}

std::shared_ptr<QVTCPSocketDelegate> QVChainedTCPSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVChainedTCPSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool QVChainedTCPSocket::isConnected() const {
    auto s = active();
    return s && s->isConnected();
}

std::optional<std::string> QVChainedTCPSocket::sourceIPAddress() const {
    auto s = active();
    return s ? s->sourceIPAddress() : std::nullopt;
}

int64_t QVChainedTCPSocket::sourcePort() const {
    auto s = active();
    return s ? s->sourcePort() : -1;
}

std::optional<std::string> QVChainedTCPSocket::proxyIPAddress() const {
    auto s = active();
    return s ? s->proxyIPAddress() : std::nullopt;
}

int64_t QVChainedTCPSocket::proxyPort() const {
    auto s = active();
    return s ? s->proxyPort() : -1;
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

QVChainedTCPSocket::QueuePtr QVChainedTCPSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVChainedTCPSocket::set_queue(QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

// --- callbacks of the active socket

std::shared_ptr<QVTCPSocketDelegate> QVChainedTCPSocket::ownerFor(QVTCPSocketProtocol* from) const {
    if (closed_) return nullptr;
    std::lock_guard lock(mutex_);
    if (!from || from != activeSocket_.get()) return nullptr;
    return delegate_.lock();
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
    {
        std::lock_guard lock(mutex_);
        if (!socket || socket != activeSocket_.get()) return;
    }
    if (closed_.exchange(true)) return;
    if (auto owner = delegate()) owner->didDisconnectWith(this, error);
}
