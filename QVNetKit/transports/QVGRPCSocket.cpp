#include "QVGRPCSocket.h"

#include <chrono>

#include "QVNetworkUtils.h"
#include "QVQueueManager.h"

using namespace std::chrono_literals;

std::shared_ptr<QVGRPCSocket> QVGRPCSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::string serviceName, bool multiMode) {
    return std::make_shared<QVGRPCSocket>(std::move(socket), std::move(serviceName), multiMode);
}

QVGRPCSocket::QVGRPCSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string serviceName,
                           bool multiMode)
    : QVLayeredSocket(std::move(socket)),
      serviceName_(std::move(serviceName)),
      multiMode_(multiMode),
      frameCoder_(multiMode),
      h2Queue_(QVQueueManager::createQueueWithLabel("QVNE.gRPC.H2")) {}

QVGRPCSocket::~QVGRPCSocket() {
    if (flushTimer_) flushTimer_->cancel();
}

int64_t QVGRPCSocket::logSection() const { return QVLogSectionTCP; }

QVError QVGRPCSocket::outboundLimitError() {
    return QVError{kErrorDomain, -1103, "gRPC outbound buffer exceeded its limit"};
}

std::string QVGRPCSocket::callPath() const {
    std::string r;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(h2Queue_, [&] { r = path_; });
    return r;
}

std::string QVGRPCSocket::callAuthority() const {
    std::string r;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(h2Queue_, [&] { r = authority_; });
    return r;
}

uint64_t QVGRPCSocket::state() const {
    uint64_t r = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(h2Queue_, [&] { r = state_; });
    return r;
}

uint64_t QVGRPCSocket::unsentBytes() const {
    uint64_t r = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(h2Queue_,
                                                         [&] { r = _sessionUnsentBytes(); });
    return r;
}

uint64_t QVGRPCSocket::_sessionUnsentBytes() const {
    if (!h2Session_ || grpcStreamID_ < 0) return 0;
    return h2Session_->outboundBufferedBytesForStream(grpcStreamID_);
}

bool QVGRPCSocket::isConnected() const { return state() == Open; }

void QVGRPCSocket::post(std::function<void(QVTCPSocketDelegate&)> call) {
    auto queue = _queue();
    if (!queue) queue = QVQueueManager::queue();
    std::weak_ptr<QVGRPCSocket> weak = weak_from_this();
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(queue, [weak, call = std::move(call)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) call(*d);
    });
}

// ---- Connect ------------------------------------------------------------------

void QVGRPCSocket::connectTo(const std::string& host, int64_t port, bool,
                             const std::string& peerName, bool skipVerify, bool tfo) {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        h2Queue_, [self, host, port, peerName, skipVerify, tfo] {
            if (self->state_ != Idle) return;
            self->serverName_ = peerName.empty() ? host : peerName;
            self->serverPort_ = port;
            self->state_ = Connecting;
            auto tls = self->socket();
            if (!tls) {
                self->_handleH2Error(QVError{kErrorDomain, -1, "gRPC socket has no transport"});
                return;
            }
            tls->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
            tls->connectTo(host, port, false, self->serverName_, skipVerify, tfo);
        });
}

void QVGRPCSocket::didConnectWith(QVTCPSocketProtocol* socket) {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [self, socket] {
        if (socket != self->socket().get() || self->state_ != Connecting) return;
        self->startCall();
    });
}

void QVGRPCSocket::startCall() {
    auto session = QVHTTP2ClientSession::initWithExecutionQueue(h2Queue_);
    h2Session_ = session;
    session->setDelegate(std::weak_ptr<QVHTTP2ClientSessionDelegate>(shared_from_this()));
    QVError error;
    if (!session->startWithSocket(socket(), &error)) {
        _handleH2Error(error);
        return;
    }
    path_ = "/" + serviceName_ + "/" + (multiMode_ ? "TunMulti" : "Tun");
    authority_ = QVNetworkUtils::ipFormat(serverName_) + ":" + std::to_string(serverPort_);
    auto spec = QVHTTP2RequestSpec::specWithMethod(
        "POST", "https", path_, authority_,
        {{"content-type", "application/grpc"}, {"te", "trailers"}}, true);
    grpcStreamID_ = session->openStreamWithSpec(spec, &error);
    if (grpcStreamID_ < 0) {
        _handleH2Error(error);
        return;
    }
    _drainH2SendBuffer();
    if (state_ == Closed) return;
    askTransportToRead();
    if (multiMode_) {
        multiWriteBuffer_.clear();
        multiWriteBytes_ = 0;
        flushTimer_ = qv::dispatch::TimerSource::create(h2Queue_);
        std::weak_ptr<QVGRPCSocket> weak = weak_from_this();
        flushTimer_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->_flushMultiBuffer();
        });
        flushTimer_->setTimer(10ms, 10ms, 2500us);
        flushTimer_->resume();
    }
}

void QVGRPCSocket::h2SessionDidBecomeReady(QVHTTP2ClientSession* session) {
    if (!isCurrentSession(session) || state_ != Connecting) return;
    state_ = Open;
    {
        std::lock_guard lock(writeAdmissionLock_);
        acceptingWrites_ = true;
    }
    post([this](QVTCPSocketDelegate& d) { d.didConnectWith(this); });
}

bool QVGRPCSocket::isCurrentSession(QVHTTP2ClientSession* session) const {
    return state_ != Closed && h2Session_ && session == h2Session_.get();
}

// ---- Writing ------------------------------------------------------------------

bool QVGRPCSocket::_reserveQueuedWriteBytes(uint64_t length, bool* overflow) {
    std::lock_guard lock(writeAdmissionLock_);
    *overflow = false;
    if (!acceptingWrites_) return false;
    if (length > kMaximumWriteBytes || queuedWriteCount_ >= kMaximumQueuedWrites ||
        queuedWriteBytes_ + length > kMaximumQueuedWriteBytes) {
        *overflow = true;
        return false;
    }
    ++queuedWriteCount_;
    queuedWriteBytes_ += length;
    return true;
}

void QVGRPCSocket::_releaseQueuedWriteBytes(uint64_t length) {
    std::lock_guard lock(writeAdmissionLock_);
    queuedWriteCount_ -= std::min<uint64_t>(queuedWriteCount_, 1);
    queuedWriteBytes_ -= std::min(queuedWriteBytes_, length);
}

void QVGRPCSocket::stopAcceptingWrites() {
    std::lock_guard lock(writeAdmissionLock_);
    acceptingWrites_ = false;
}

void QVGRPCSocket::write(std::span<const uint8_t> data) { write(data, -1); }

void QVGRPCSocket::write(std::span<const uint8_t> data, int64_t tag) {
    bool overflow = false;
    auto self = weak_from_this().lock();
    if (!self) return;
    if (!_reserveQueuedWriteBytes(data.size(), &overflow)) {
        if (overflow)
            QVQueueManager::executeOnInstanceQueueAsynchronizedly(
                h2Queue_, [self] { self->_handleH2Error(outboundLimitError()); });
        return;
    }
    const uint64_t admitted = data.size();
    std::vector<uint8_t> copy(data.begin(), data.end());
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        h2Queue_, [self, admitted, tag, copy = std::move(copy)]() mutable {
            self->_releaseQueuedWriteBytes(admitted);
            if (self->state_ != Open || !self->h2Session_) return;
            if (self->multiMode_) {
                self->multiWriteBytes_ += copy.size();
                self->multiWriteBuffer_.push_back(std::move(copy));
                if (self->multiWriteBytes_ >= kMultiFlushBytes) self->_flushMultiBuffer();
            } else {
                auto message = QVGRPCFrameCoder::encodeFrame(copy);
                if (!message) {
                    self->_handleH2Error(outboundLimitError());
                    return;
                }
                auto session = self->h2Session_;
                QVError error;
                if (!session->writeData(*message, self->grpcStreamID_, &error)) {
                    self->_handleH2Error(error);
                    return;
                }
                self->_drainH2SendBuffer();
            }
            if (self->state_ == Closed) return;
            self->_notifyWriteTag(tag);
        });
}

// Each of the owner's writes completes once it is taken up (handed to the
// session, or buffered for the next message in multi mode) and the session
// holds no more than the low-water mark of the call's bytes unsent. Until
// then its report waits, in order behind any other waiting one, and the
// transport is kept read so the server's window updates are seen. The
// transport's own completions (the preface, acknowledgements, window
// updates) are not the owner's and are never passed up: an owner that waits
// for its first write to complete would take them for its own.
void QVGRPCSocket::_notifyWriteTag(int64_t tag) {
    withheldWriteTags_.push_back(tag);
    _releaseWithheldWrites();
    if (!withheldWriteTags_.empty()) askTransportToRead();
}

void QVGRPCSocket::_releaseWithheldWrites() {
    if (withheldWriteTags_.empty() || state_ == Closed ||
        _sessionUnsentBytes() > kWriteConfirmLowWaterBytes)
        return;
    auto tags = std::move(withheldWriteTags_);
    withheldWriteTags_.clear();
    post([this, tags = std::move(tags)](QVTCPSocketDelegate& d) {
        for (int64_t tag : tags) {
            d.didWrite(nullptr, this);
            if (tag >= 0) d.didWriteTag(tag, this);
        }
    });
}

void QVGRPCSocket::_flushMultiBuffer() {
    if (multiWriteBuffer_.empty() || state_ == Closed || !h2Session_) return;
    auto chunks = std::move(multiWriteBuffer_);
    multiWriteBuffer_.clear();
    multiWriteBytes_ = 0;
    auto message = QVGRPCFrameCoder::encodeMultiFrame(chunks);
    if (!message) {
        _handleH2Error(outboundLimitError());
        return;
    }
    auto session = h2Session_;
    QVError error;
    if (!session->writeData(*message, grpcStreamID_, &error)) {
        _handleH2Error(error);
        return;
    }
    _drainH2SendBuffer();
}

void QVGRPCSocket::_drainH2SendBuffer() {
    auto session = h2Session_;
    auto transport = socket();
    if (!session || !transport) return;
    while (auto bytes = session->drainSendBuffer()) {
        if (bytes->empty()) break;
        transport->write(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), -1);
    }
}

// ---- Reading ------------------------------------------------------------------

void QVGRPCSocket::askTransportToRead() {
    if (auto transport = socket()) transport->readData();
}

void QVGRPCSocket::readData() {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [self] {
        if (self->state_ != Open) return;
        self->appReadPending_ = true;
        self->askTransportToRead();
    });
}

void QVGRPCSocket::readDataToLength(int64_t) { readData(); }
void QVGRPCSocket::readDataToData(std::span<const uint8_t>) { readData(); }
void QVGRPCSocket::readDataToMaxLength(int64_t) { readData(); }

void QVGRPCSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        h2Queue_, [self, from, data = std::move(data)] {
            if (from != self->socket().get() || self->state_ == Closed) return;
            if (auto session = self->h2Session_) session->receiveBytes(data);
            self->_drainH2SendBuffer();
            self->_releaseWithheldWrites();
            if (self->state_ == Connecting ||
                (self->state_ == Open &&
                 (self->appReadPending_ || !self->withheldWriteTags_.empty())))
                self->askTransportToRead();
        });
}

void QVGRPCSocket::h2Session(QVHTTP2ClientSession* session, int32_t stream,
                             std::vector<uint8_t> payload) {
    if (!isCurrentSession(session) || stream != grpcStreamID_) return;
    frameCoder_.feedBytes(payload);
    if (auto error = frameCoder_.decoderError()) {
        _handleH2Error(*error);
        return;
    }
    bool delivered = false;
    while (auto chunk = frameCoder_.nextFrame()) {
        if (chunk->empty()) continue;
        delivered = true;
        post([this, chunk = std::move(*chunk)](QVTCPSocketDelegate& d) mutable {
            d.didRead(std::move(chunk), this);
        });
    }
    if (delivered) appReadPending_ = false;
}

void QVGRPCSocket::h2Session(QVHTTP2ClientSession* session, int32_t stream,
                             const std::map<std::string, std::string>& headers, int64_t) {
    if (!isCurrentSession(session) || stream != grpcStreamID_) return;
    auto status = headers.find("grpc-status");
    if (status == headers.end() || status->second.empty() || status->second == "0") return;
    auto message = headers.find("grpc-message");
    std::string text = "gRPC status " + status->second;
    if (message != headers.end() && !message->second.empty()) text += ": " + message->second;
    int64_t code = 0;
    try {
        code = std::stoll(status->second);
    } catch (...) {
        code = 0;
    }
    _handleH2Error(QVError{kErrorDomain, code, text});
}

void QVGRPCSocket::h2Session(QVHTTP2ClientSession* session, int32_t stream,
                             const std::optional<QVError>& error) {
    if (!isCurrentSession(session) || stream != grpcStreamID_) return;
    _handleH2Error(error);
}

void QVGRPCSocket::h2SessionDidClose(QVHTTP2ClientSession* session,
                                     const std::optional<QVError>& error) {
    if (!isCurrentSession(session)) return;
    _handleH2Error(error);
}

// ---- Ending -------------------------------------------------------------------

void QVGRPCSocket::stopFlushTimer() {
    if (flushTimer_) {
        flushTimer_->cancel();
        flushTimer_.reset();
    }
}

void QVGRPCSocket::tellDisconnect(const std::optional<QVError>& error) {
    if (disconnectNotified_) return;
    disconnectNotified_ = true;
    post([this, error](QVTCPSocketDelegate& d) { d.didDisconnectWith(this, error); });
}

void QVGRPCSocket::_handleH2Error(const std::optional<QVError>& error) {
    if (state_ == Closed) return;
    stopFlushTimer();
    state_ = Closed;
    appReadPending_ = false;
    stopAcceptingWrites();
    terminalError_ = error;
    if (error)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[gRPC] H2 transport failed: %s",
                     error->message.c_str());
    else
        _drainH2SendBuffer();
    if (auto session = std::move(h2Session_)) {
        h2Session_.reset();
        session->setDelegate({});
        session->forceClose();
        // Let go after this turn: the session may be inside one of its own calls.
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [session] {});
    }
    tellDisconnect(error);
    if (auto transport = socket()) {
        if (error)
            transport->forceDisconnect();
        else
            transport->disconnect();
    }
}

void QVGRPCSocket::disconnect() {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [self] {
        if (self->state_ == Closed) return;
        self->stopFlushTimer();
        self->appReadPending_ = false;
        self->stopAcceptingWrites();
        if (self->multiMode_) {
            self->_flushMultiBuffer();
            if (self->state_ == Closed) return;
        }
        if (auto session = self->h2Session_) {
            session->closeStream(self->grpcStreamID_);
            self->_handleH2Error(std::nullopt);
            return;
        }
        self->state_ = Closed;
        if (auto transport = self->socket()) transport->disconnect();
    });
}

void QVGRPCSocket::forceDisconnect() {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [self] {
        if (self->state_ == Closed) return;
        self->stopFlushTimer();
        self->state_ = Closed;
        self->appReadPending_ = false;
        self->stopAcceptingWrites();
        if (auto session = std::move(self->h2Session_)) {
            self->h2Session_.reset();
            session->forceClose();
        }
        if (auto transport = self->socket()) transport->forceDisconnect();
    });
}

void QVGRPCSocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                     const std::optional<QVError>& error) {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(h2Queue_, [self, socket, error] {
        if (socket != self->socket().get()) return;
        self->stopFlushTimer();
        self->state_ = Closed;
        self->appReadPending_ = false;
        self->stopAcceptingWrites();
        if (auto session = std::move(self->h2Session_)) {
            self->h2Session_.reset();
            session->forceClose();
        }
        self->tellDisconnect(self->terminalError_ ? self->terminalError_ : error);
    });
}

void QVGRPCSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}

void QVGRPCSocket::didWriteTag(int64_t, QVTCPSocketProtocol*) {}

void QVGRPCSocket::didReceiveFirstData(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    auto self = weak_from_this().lock();
    if (!self) return;
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        h2Queue_, [self, from, data = std::move(data)] {
            if (from != self->socket().get()) return;
            self->post(
                [self, data](QVTCPSocketDelegate& d) { d.didReceiveFirstData(data, self.get()); });
        });
}
