#include "QVPooledConnection.h"

std::shared_ptr<QVMuxStream> QVMuxStream::initWithStreamID(
    uint16_t streamID, std::weak_ptr<QVMuxStreamOwner> connection) {
    return std::make_shared<QVMuxStream>(streamID, std::move(connection));
}

QVMuxStream::QVMuxStream(uint16_t streamID, std::weak_ptr<QVMuxStreamOwner> connection)
    : streamID_(streamID), connection_(std::move(connection)) {}

std::string QVMuxStream::name() const {
    std::lock_guard lock(fieldsLock_);
    return name_;
}

void QVMuxStream::setName(std::string name) {
    std::lock_guard lock(fieldsLock_);
    name_ = std::move(name);
}

std::shared_ptr<QVTCPSocketProtocol> QVMuxStream::socket() const {
    std::lock_guard lock(fieldsLock_);
    return socket_;
}

void QVMuxStream::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    std::lock_guard lock(fieldsLock_);
    socket_ = std::move(socket);
}

std::shared_ptr<QVConnectSession> QVMuxStream::session() const {
    std::lock_guard lock(fieldsLock_);
    return session_;
}

void QVMuxStream::setSession(std::shared_ptr<QVConnectSession> session) {
    std::lock_guard lock(fieldsLock_);
    session_ = std::move(session);
}

std::shared_ptr<QVSocketDelegate> QVMuxStream::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}

void QVMuxStream::setDelegate(std::weak_ptr<QVSocketDelegate> delegate) {
    std::lock_guard lock(stateLock_);
    delegate_ = std::move(delegate);
}

uint64_t QVMuxStream::status() const {
    std::lock_guard lock(stateLock_);
    return status_;
}

void QVMuxStream::setStatus(uint64_t status) {
    std::lock_guard lock(stateLock_);
    status_ = status;
    if (status == 4) cancelled_ = true;
}

bool QVMuxStream::isDisconnected() const { return status() == 4; }

void QVMuxStream::setIsDisconnected(bool disconnected) {
    std::lock_guard lock(stateLock_);
    isDisconnectedFlag_ = disconnected;
}

void QVMuxStream::write(std::vector<uint8_t> data) {
    std::shared_ptr<QVMuxStreamOwner> owner;
    std::shared_ptr<QVSocketDelegate> delegate;
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_) return;
        owner = connection_.lock();
        delegate = delegate_.lock();
    }
    if (!owner) return;
    if (delegate) delegate->recordDataLength(int64_t(data.size()), true);
    owner->writeData(std::move(data), streamID_);
}

void QVMuxStream::disconnect() { _closeLocally(true, false); }

void QVMuxStream::forceDisconnect() { _closeLocally(true, true); }

void QVMuxStream::open() {
    std::shared_ptr<QVMuxStreamOwner> owner;
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_) return;
        owner = connection_.lock();
    }
    if (owner) owner->openStream(*this);
}

void QVMuxStream::receiveData(std::vector<uint8_t> data) {
    std::shared_ptr<QVSocketDelegate> delegate;
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_) return;
        delegate = delegate_.lock();
    }
    if (!delegate) return;
    if (!data.empty()) delegate->recordDataLength(int64_t(data.size()), false);
    delegate->didRead(std::move(data), this);
}

void QVMuxStream::receiveClose(bool reset) { _closeLocally(false, reset); }

void QVMuxStream::reportWritten() {
    std::shared_ptr<QVSocketDelegate> delegate;
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_) return;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->didWrite(nullptr, this);
}

void QVMuxStream::_closeLocally(bool local, bool reset) {
    std::shared_ptr<QVMuxStreamOwner> owner;
    std::shared_ptr<QVSocketDelegate> delegate;
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_ || status_ == 4) return;
        cancelled_ = true;
        status_ = 4;
        if (local) owner = connection_.lock();
        delegate = delegate_.lock();
    }
    if (owner) owner->closeStream(streamID_, reset);
    if (delegate) delegate->didDisconnectWith(this, std::nullopt);
}
