#include "QVProxySocket.h"

#include "QVICONManager.h"
#include "QVProxySocketRecord.h"
#include "QVUtils.h"
#include "QVUtilsProcess.h"

QVProxySocket::QVProxySocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                             const std::string& serverHost, int64_t serverPort,
                             std::shared_ptr<QVAuthArray> authArray)
    : record_(std::make_shared<QVProxySocketRecord>()),
      socket_(std::move(socket)),
      authArray_(std::move(authArray)) {
    record_->setServerHost(serverHost);
    record_->setServerPort(serverPort);
    localSourceIP_ = socket_ ? socket_->sourceIPAddress().value_or("") : "";
    localSourcePort_ = socket_ ? socket_->sourcePort() : 0;
    record_->setProcessName(localSourceIP_ + ":" + std::to_string(localSourcePort_));
    record_->setFromHost(localSourceIP_);
    record_->setFromPort(localSourcePort_);
}

QVProxySocket::~QVProxySocket() {
    if (socket_) socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

void QVProxySocket::_activateSocketDelegateAfterInitialization() {
    if (socket_) socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
}

std::string QVProxySocket::name() const {
    std::lock_guard lock(stateLock_);
    return name_;
}
void QVProxySocket::setName(std::string name) {
    std::lock_guard lock(stateLock_);
    name_ = std::move(name);
}
void QVProxySocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    socket_ = std::move(socket);
}
std::shared_ptr<QVSocketDelegate> QVProxySocket::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}
void QVProxySocket::setDelegate(std::weak_ptr<QVSocketDelegate> delegate) {
    std::lock_guard lock(stateLock_);
    delegate_ = std::move(delegate);
}
uint64_t QVProxySocket::status() const {
    std::lock_guard lock(stateLock_);
    return status_;
}
void QVProxySocket::setStatus(uint64_t status) {
    std::lock_guard lock(stateLock_);
    status_ = status;
}
std::shared_ptr<QVConnectSession> QVProxySocket::session() const {
    std::lock_guard lock(stateLock_);
    return session_;
}
void QVProxySocket::setSession(std::shared_ptr<QVConnectSession> session) {
    std::lock_guard lock(stateLock_);
    session_ = std::move(session);
}

bool QVProxySocket::isCancelled() const {
    std::lock_guard lock(stateLock_);
    return cancelled_ || status_ == 4;
}

void QVProxySocket::readData() {
    if (isCancelled() || !socket_) return;
    socket_->readData();
}

void QVProxySocket::write(std::vector<uint8_t> data) { writeToSocket(std::move(data)); }

void QVProxySocket::writeToSocket(std::vector<uint8_t> data, int64_t tag) {
    if (isCancelled() || !socket_) return;
    socket_->write(std::make_shared<const std::vector<uint8_t>>(std::move(data)), tag);
}

void QVProxySocket::disconnect() {
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_ || status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
    }
    if (socket_) socket_->disconnect();
}

void QVProxySocket::forceDisconnect() {
    {
        std::lock_guard lock(stateLock_);
        if (forceDisconnectIssued_ || status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
        forceDisconnectIssued_ = true;
    }
    if (socket_) socket_->forceDisconnect();
}

void QVProxySocket::abortWithReset() {
    {
        std::lock_guard lock(stateLock_);
        if (status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
        forceDisconnectIssued_ = true;
    }
    if (socket_) socket_->abortWithReset();
}

bool QVProxySocket::respondsTo(QVSocketCapability capability) const {
    if (capability == QVSocketCapabilityHalfClose) return halfClose_.load();
    return capability == QVSocketCapabilityRespondTo ||
           capability == QVSocketCapabilityOpenSocket || capability == QVSocketCapabilityRecord;
}

void QVProxySocket::enableHalfClose() {
    if (socket_ && socket_->enableHalfClose()) halfClose_ = true;
}

void QVProxySocket::shutdownWrite() {
    if (isCancelled() || !socket_) return;
    if (halfClose_)
        socket_->shutdownWrite();
    else
        disconnect();
}

void QVProxySocket::didCloseReadStreamWith(QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    if (auto owner = delegate()) owner->didReadEndOfStream(this);
}

void QVProxySocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    setStatus(4);
    if (auto owner = delegate()) owner->didDisconnectWith(this, error);
}

void QVProxySocket::resolveLocalProcessInfoIfNeeded() {
    std::string ip;
    int64_t port = 0;
    {
        std::lock_guard lock(stateLock_);
        if (processInfoResolved_) return;
        processInfoResolved_ = true;
        ip = localSourceIP_;
        port = localSourcePort_;
    }
    // The loopback forms and the TUN interface's own addresses: only these
    // clients run on this machine.
    if (ip != "127.0.0.1" && ip != "localhost" && ip != "198.18.0.1" && ip != "fd12:1:1:1::2") {
        return;
    }
    const QVUtils::ProcessInfo info = QVUtils::localApplicationOfPort(port);
    record_->setProcessName(info.processName.value_or(""));
    record_->setProcessIdentifier(info.processIdentifier.value_or(0));
    record_->setProcessPath(info.processPath.value_or(""));
    record_->setBundleIdentifier(info.bundleIdentifier.value_or(""));
    if (info.processIcon && info.bundleIdentifier) {
        QVICONManager::sharedInstance()->storeICONImage(info.processIcon, *info.bundleIdentifier);
    }
}

std::string QVProxySocket::logId() const { return std::to_string(record_->id_()); }
