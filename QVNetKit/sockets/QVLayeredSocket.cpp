#include "QVLayeredSocket.h"

std::shared_ptr<QVTCPSocketProtocol> QVLayeredSocket::socket() const {
    std::lock_guard lock(mutex_);
    return below_;
}

void QVLayeredSocket::setSocketBelow(std::shared_ptr<QVTCPSocketProtocol> below) {
    std::lock_guard lock(mutex_);
    below_ = std::move(below);
}

// ---- Passed down -------------------------------------------------------------

void QVLayeredSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                                const std::string& peerName, bool skipVerify, bool tfo) {
    if (auto below = socket()) below->connectTo(host, port, enableTLS, peerName, skipVerify, tfo);
}

void QVLayeredSocket::disconnect() {
    if (auto below = socket()) below->disconnect();
}

void QVLayeredSocket::forceDisconnect() {
    if (auto below = socket()) below->forceDisconnect();
}

void QVLayeredSocket::write(std::span<const uint8_t> data) {
    if (auto below = socket()) below->write(data);
}

void QVLayeredSocket::write(std::span<const uint8_t> data, int64_t tag) {
    if (auto below = socket()) below->write(data, tag);
}

void QVLayeredSocket::readData() {
    if (auto below = socket()) below->readData();
}

void QVLayeredSocket::readDataToLength(int64_t length) {
    if (auto below = socket()) below->readDataToLength(length);
}

void QVLayeredSocket::readDataToData(std::span<const uint8_t> delimiter) {
    if (auto below = socket()) below->readDataToData(delimiter);
}

void QVLayeredSocket::readDataToMaxLength(int64_t maximum) {
    if (auto below = socket()) below->readDataToMaxLength(maximum);
}

bool QVLayeredSocket::isConnected() const {
    auto below = socket();
    return below && below->isConnected();
}

std::optional<std::string> QVLayeredSocket::sourceIPAddress() const {
    auto below = socket();
    return below ? below->sourceIPAddress() : std::nullopt;
}

int64_t QVLayeredSocket::sourcePort() const {
    auto below = socket();
    return below ? below->sourcePort() : -1;
}

std::optional<std::string> QVLayeredSocket::proxyIPAddress() const {
    auto below = socket();
    return below ? below->proxyIPAddress() : std::nullopt;
}

int64_t QVLayeredSocket::proxyPort() const {
    auto below = socket();
    return below ? below->proxyPort() : -1;
}

std::optional<std::string> QVLayeredSocket::destinationIPAddress() const {
    auto below = socket();
    return below ? below->destinationIPAddress() : std::nullopt;
}

int64_t QVLayeredSocket::destinationPort() const {
    auto below = socket();
    return below ? below->destinationPort() : -1;
}

// ---- Kept here ---------------------------------------------------------------

std::shared_ptr<QVTCPSocketDelegate> QVLayeredSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVLayeredSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

qv::dispatch::QueuePtr QVLayeredSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVLayeredSocket::set_queue(qv::dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

// ---- Passed up ---------------------------------------------------------------

void QVLayeredSocket::didConnectWith(QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didConnectWith(this);
}

void QVLayeredSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

void QVLayeredSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didWrite(data, this);
}

void QVLayeredSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didWriteTag(tag, this);
}

void QVLayeredSocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    if (auto owner = delegate()) owner->didDisconnectWith(this, error);
}
