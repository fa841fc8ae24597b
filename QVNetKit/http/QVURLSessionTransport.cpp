// How a client task obtains, connects and drives its socket, and how it reacts
// when that socket fails: one retry on a dispatch-based socket when the first
// attempt failed before any response arrived.
#include <chrono>

#include "QVLogManager.h"
#include "QVRawSocketManager.h"
#include "QVURLSession.h"

using Bytes = std::vector<uint8_t>;

void QVURLSessionDataTask::obtainSocketAndOpen() {
    std::shared_ptr<QVTCPSocketProtocol> socket;
    if (socketProvider) {
        socket = socketProvider(connectTLS_);
    } else {
        socket = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    }
    _openConnectionWithSocket(std::move(socket));
}

void QVURLSessionDataTask::_openConnectionWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    socket_ = std::move(socket);
    if (socket_) socket_->setDelegate(weak_from_this());
    connected_ = false;
    requestWriteStarted_ = false;
    requestWriteCompleted_ = false;
    armTimeoutTimer();
    _startConnectWatchdog();
    // A provider that gave no socket leaves the task to its time-out.
    if (!socket_) return;
    bool tls = connectTLS_ && !socketProvider;
    socket_->connectTo(connectHost_, connectPort_, tls, connectPeerName_, skipCertVerify, false);
}

void QVURLSessionDataTask::_startConnectWatchdog() {
    if (usedFallbackTransport_ || socketProvider ||
        !QVRawSocketManager::sharedInstance().useNetworkIfPossible() || timeout <= 1.2)
        return;
    _stopConnectWatchdog();
    auto timer = qv::dispatch::TimerSource::create(queue_);
    timer->setTimer(std::chrono::milliseconds(1200), std::chrono::nanoseconds(0),
                    std::chrono::milliseconds(100));
    std::weak_ptr<QVURLSessionDataTask> weak = shared_from_this();
    timer->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self || self->completed_ || self->cancelled_ || self->connected_) return;
        self->_failCurrentAttemptWithError(QVURLError(QVURLErrorTimedOut, "connect timed out"));
    });
    connectWatchdog_ = timer;
    timer->resume();
}

void QVURLSessionDataTask::_stopConnectWatchdog() {
    if (connectWatchdog_) {
        connectWatchdog_->cancel();
        connectWatchdog_.reset();
    }
}

bool QVURLSessionDataTask::_requestCanBeReplayedAfterWrite() const {
    std::string m = _requestMethod();
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

void QVURLSessionDataTask::_resetResponseState() {
    receiveBuffer_.clear();
    bodyBuffer_.clear();
    chunkBuffer_.clear();
    chunkBufferOffset_ = 0;
    chunkBytesRemaining_ = 0;
    chunkCount_ = 0;
    chunkTrailerBytes_ = 0;
    chunkParseState_ = 0;
    informationalResponseCount_ = 0;
    receivedBodyLength_ = 0;
    expectedContentLength_ = -1;
    headerParsed_ = false;
    chunkedTransfer_ = false;
    readBodyUntilClose_ = false;
    downloadShouldPreserveDestination_ = false;
    response_.reset();
}

void QVURLSessionDataTask::_failCurrentAttemptWithError(const QVError& error) {
    if (completed_ || cancelled_) return;
    _stopConnectWatchdog();
    bool retry = !usedFallbackTransport_ && !socketProvider && !headerParsed_ &&
                 informationalResponseCount_ == 0 && !serializedRequestData_.empty() &&
                 (!requestWriteStarted_ || _requestCanBeReplayedAfterWrite()) &&
                 QVRawSocketManager::sharedInstance().useNetworkIfPossible();
    if (!retry) {
        failAndForceDisconnect(error);
        return;
    }
    usedFallbackTransport_ = true;
    QVLOG(QVLogSectionNone, QVLogLevelWarning,
          "[URLSession] transport failed for %s (%s); retrying with GCD socket",
          request.URL.host().c_str(), error.message.c_str());
    if (socket_) {
        socket_->setDelegate({});
        socket_->forceDisconnect();
        // Kept until the task ends, so no newer socket can take its address
        // while its late callbacks still wait on the task queue.
        retiredSockets_.push_back(socket_);
    }
    _resetResponseState();
    _openConnectionWithSocket(QVRawSocketManager::sharedInstance().getGCDTCPSocket());
}

// ---- Socket callbacks: moved onto the task queue ------------------------------

bool QVURLSessionDataTask::isCurrentSocket(QVTCPSocketProtocol* socket) const {
    return socket_ && socket_.get() == socket;
}

void QVURLSessionDataTask::didConnectWith(QVTCPSocketProtocol* socket) {
    auto self = shared_from_this();
    queue_->async([self, socket] {
        if (self->cancelled_ || self->completed_ || !self->isCurrentSocket(socket)) return;
        self->socketConnected();
    });
}

void QVURLSessionDataTask::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    auto self = shared_from_this();
    queue_->async([self, from, data = std::move(data)]() mutable {
        if (self->cancelled_ || self->completed_ || !self->isCurrentSocket(from)) return;
        self->socketRead(std::move(data));
    });
}

void QVURLSessionDataTask::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol* by) {
    auto self = shared_from_this();
    queue_->async([self, by] {
        if (self->cancelled_ || self->completed_ || !self->isCurrentSocket(by)) return;
        if (self->requestWriteStarted_) self->requestWriteCompleted_ = true;
    });
}

void QVURLSessionDataTask::didDisconnectWith(QVTCPSocketProtocol* socket,
                                             const std::optional<QVError>& error) {
    auto self = shared_from_this();
    queue_->async([self, socket, error] {
        if (self->cancelled_ || self->completed_ || !self->isCurrentSocket(socket)) return;
        self->socketDisconnected(error);
    });
}

void QVURLSessionDataTask::socketConnected() {
    connected_ = true;
    _stopConnectWatchdog();
    if (serializedRequestData_.empty()) {
        failAndForceDisconnect(requestSerializationError_.value_or(
            QVURLError(QVURLErrorBadURL, "failed to serialize request")));
        return;
    }
    requestWriteStarted_ = true;
    socket_->write(serializedRequestData_);
    socket_->readData();
}

void QVURLSessionDataTask::requestNextRead() {
    if (cancelled_ || completed_ || pendingDownloadWriteCount_ > 0 || downloadFinishPending_ ||
        downloadFinalizationPending_ || !socket_)
        return;
    socket_->readData();
}

void QVURLSessionDataTask::socketRead(Bytes data) {
    if (downloadFinishPending_ || downloadFinalizationPending_) return;
    if (!data.empty()) receiveBytes(std::move(data));
    requestNextRead();
}

void QVURLSessionDataTask::socketDisconnected(const std::optional<QVError>& error) {
    if (downloadFinishPending_ || downloadFinalizationPending_) return;
    if (headerParsed_) {
        endOfStream();
        return;
    }
    _failCurrentAttemptWithError(
        error.value_or(QVURLError(QVURLErrorNetworkConnectionLost, "connection closed")));
}
