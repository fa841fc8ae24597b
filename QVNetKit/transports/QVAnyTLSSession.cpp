#include "QVAnyTLSSession.h"

#include <algorithm>
#include <utility>

#include "QVAnyTLSFrame.h"
#include "QVAnyTLSPaddingScheme.h"
#include "QVAnyTLSReceiveBudget.h"
#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

namespace {

constexpr uint64_t kHostLogLimit = 253;
constexpr uint64_t kTextLogLimit = 256;

std::string textOf(std::span<const uint8_t> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

std::shared_ptr<QVAnyTLSSession> QVAnyTLSSession::initHost(
    const std::string& host, int64_t port, const std::string& password, const std::string& peerName,
    bool skipVerify, int64_t paddingStopCount, const std::vector<std::string>& paddingScheme,
    std::weak_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate, int64_t sessionId) {
    std::shared_ptr<QVAnyTLSSession> session(new QVAnyTLSSession());
    session->serverHost_ = host;
    session->serverPort_ = port;
    session->password_ = password;
    session->peerName_ = peerName;
    session->skipVerify_ = skipVerify;
    session->paddingStopCount_ = paddingStopCount;
    session->paddingScheme_ = paddingScheme;
    session->internalDelegate_ = std::move(internalDelegate);
    session->sessionId_ = sessionId;
    session->lifecycleQueue_ = QVQueueManager::createQueueWithLabel("QV.AnyTLS.LifecycleQueue");
    session->streamQueue_ = QVQueueManager::createQueueWithLabel("QV.AnyTLS.StreamQueue");
    session->writeQueue_ = QVQueueManager::createQueueWithLabel("QV.AnyTLS.WriteQueue");
    session->_markActive();
    return session;
}

QVAnyTLSSession::~QVAnyTLSSession() {
    std::shared_ptr<QVTCPSocketProtocol> transport;
    {
        std::lock_guard lock(propertyLock_);
        transport = std::move(socket_);
    }
    if (transport) {
        transport->setDelegate({});
        transport->forceDisconnect();
    }
}

std::string QVAnyTLSSession::logId() const { return "SES " + std::to_string(sessionId_); }

// ---- Properties -----------------------------------------------------------

std::shared_ptr<QVTCPSocketProtocol> QVAnyTLSSession::socket() const {
    std::lock_guard lock(propertyLock_);
    return socket_;
}

void QVAnyTLSSession::setTransportProvider(TransportProvider provider) {
    std::lock_guard lock(propertyLock_);
    transportProvider_ = std::move(provider);
}

std::shared_ptr<QVAdapterFactoryProtocol> QVAnyTLSSession::underlyingProxyFactory() const {
    std::lock_guard lock(propertyLock_);
    return underlyingProxyFactory_;
}

void QVAnyTLSSession::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory) {
    std::lock_guard lock(propertyLock_);
    underlyingProxyFactory_ = std::move(factory);
}

std::string QVAnyTLSSession::routeKey() const {
    std::lock_guard lock(propertyLock_);
    return routeKey_;
}

void QVAnyTLSSession::setRouteKey(const std::string& routeKey) {
    std::lock_guard lock(propertyLock_);
    routeKey_ = routeKey;
}

std::shared_ptr<QVAnyTLSSessionDelegate> QVAnyTLSSession::delegate() const {
    std::lock_guard lock(propertyLock_);
    return delegate_.lock();
}

void QVAnyTLSSession::setDelegate(std::weak_ptr<QVAnyTLSSessionDelegate> delegate) {
    std::lock_guard lock(propertyLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVAnyTLSSessionInternalDelegate> QVAnyTLSSession::internalDelegate() const {
    std::lock_guard lock(propertyLock_);
    return internalDelegate_.lock();
}

void QVAnyTLSSession::setInternalDelegate(
    std::weak_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate) {
    std::lock_guard lock(propertyLock_);
    internalDelegate_ = std::move(internalDelegate);
}

bool QVAnyTLSSession::connecting() const {
    std::lock_guard lock(stateLock_);
    return connecting_;
}

bool QVAnyTLSSession::isConnected() const {
    std::lock_guard lock(stateLock_);
    return isConnected_;
}

double QVAnyTLSSession::lastActiveTime() const {
    std::lock_guard lock(stateLock_);
    return lastActiveTime_;
}

bool QVAnyTLSSession::streaming() const {
    bool any = false;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(streamQueue_,
                                                         [&] { any = !streams_.empty(); });
    return any;
}

int64_t QVAnyTLSSession::paddingStopCount() const {
    int64_t stop = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(writeQueue_,
                                                         [&] { stop = paddingStopCount_; });
    return stop;
}

std::vector<std::string> QVAnyTLSSession::paddingScheme() const {
    std::vector<std::string> scheme;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(writeQueue_,
                                                         [&] { scheme = paddingScheme_; });
    return scheme;
}

void QVAnyTLSSession::_markActive() {
    const double now = QVTimerManager::sharedInstance().time();
    std::lock_guard lock(stateLock_);
    lastActiveTime_ = now;
}

bool QVAnyTLSSession::_isClosed() const {
    std::lock_guard lock(stateLock_);
    return notifiedDisconnect_;
}

bool QVAnyTLSSession::_acceptsFrom(QVTCPSocketProtocol* from) const {
    {
        std::lock_guard lock(propertyLock_);
        if (!from || from != socket_.get()) return false;
    }
    return !_isClosed();
}

// ---- Life cycle -----------------------------------------------------------

void QVAnyTLSSession::startSession() {
    {
        std::lock_guard lock(stateLock_);
        if (hasStarted_ || connecting_ || isConnected_) return;
        hasStarted_ = true;
        connecting_ = true;
    }
    lifecycleQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        QVQueueManager::executeOnInstanceQueueSynchronizedly(self->writeQueue_,
                                                             [&] { self->_resetWriteAdmission(); });
        {
            std::lock_guard lock(self->stateLock_);
            if (!self->connecting_ || self->notifiedDisconnect_) {
                self->_stopWriteAdmission();
                return;
            }
        }
        TransportProvider provider;
        {
            std::lock_guard lock(self->propertyLock_);
            provider = self->transportProvider_;
        }
        auto transport = provider ? provider() : nullptr;
        if (!transport) {
            // Nothing to dial through: the session ends as a lost transport would.
            self->_closeWithReason(std::string("AnyTLS transport unavailable"));
            return;
        }
        bool closed;
        {
            std::lock_guard lock(self->stateLock_);
            closed = self->notifiedDisconnect_;
        }
        if (closed) {
            transport->setDelegate({});
            transport->disconnect();
            self->_stopWriteAdmission();
            return;
        }
        {
            std::lock_guard lock(self->propertyLock_);
            self->socket_ = transport;
        }
        transport->setDelegate(self);
        QVLOG_SOURCE(
            *self, QVLogLevelVerbose, "Connecting proxy server %s:%ld",
            QVNetworkUtils::ipFormat(QVLogManager::boundedString(self->serverHost_, kHostLogLimit))
                .c_str(),
            long(self->serverPort_));
        transport->connectTo(self->serverHost_, self->serverPort_, true, self->peerName_,
                             self->skipVerify_, false);
    });
}

std::shared_ptr<QVAnyTLSStream> QVAnyTLSSession::createNewStream() {
    std::shared_ptr<QVAnyTLSStream> stream;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(streamQueue_, [&] {
        const int64_t id = _newStreamId();
        if (id > kMaximumStreamId) return;
        stream = QVAnyTLSStream::initWithStreamId(id, weak_from_this());
        streams_[id] = stream;
    });
    return stream;
}

int64_t QVAnyTLSSession::_newStreamId() {
    const int64_t id = streamId_;
    if (streamId_ <= kMaximumStreamId) ++streamId_;
    return id;
}

bool QVAnyTLSSession::_transitionToDisconnected() {
    std::lock_guard lock(stateLock_);
    hasStarted_ = true;
    connecting_ = false;
    isConnected_ = false;
    return !std::exchange(notifiedDisconnect_, true);
}

void QVAnyTLSSession::_notifyDisconnectIfClaimed(bool claimed) {
    if (!claimed) return;
    if (auto d = delegate()) d->sessionDidDisconnect(this);
    if (auto d = internalDelegate()) d->sessionDidDisconnect(this);
}

void QVAnyTLSSession::_closeAllStreamsWithReason(const std::optional<std::string>& reason) {
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        streamQueue_, [self = shared_from_this(), reason] {
            auto streams = std::move(self->streams_);
            self->streams_.clear();
            for (auto& [id, stream] : streams) {
                stream->setInternalDelegate({});
                stream->internalClosedWithReason(reason);
            }
        });
}

void QVAnyTLSSession::disconnect() { _closeWithReason(std::nullopt); }

void QVAnyTLSSession::_closeWithReason(const std::optional<std::string>& reason) {
    const bool claimed = _transitionToDisconnected();
    _stopWriteAdmission();
    _stopReceiveAccounting();
    lifecycleQueue_->async([self = shared_from_this()] {
        std::shared_ptr<QVTCPSocketProtocol> transport = self->socket();
        if (!transport) return;
        transport->setDelegate({});
        transport->disconnect();
    });
    _closeAllStreamsWithReason(reason);
    _notifyDisconnectIfClaimed(claimed);
}

void QVAnyTLSSession::ping() {
    _writeData(_buildFrameDataWithCommand(QVAnyTLSCommandHeartRequest, 0, {}), kTagUntagged);
}

// ---- Transport callbacks --------------------------------------------------

void QVAnyTLSSession::didConnectWith(QVTCPSocketProtocol* from) {
    if (!_acceptsFrom(from)) return;
    {
        std::lock_guard lock(stateLock_);
        if (!connecting_ && !isConnected_) return;
    }
    _markActive();
    _sendHankshake();
}

void QVAnyTLSSession::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {}

void QVAnyTLSSession::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    if (!_acceptsFrom(by)) return;
    {
        std::lock_guard lock(stateLock_);
        if (!connecting_ && !isConnected_) return;
    }
    if (tag == kTagAuthentication) {
        internalStatus_ = 1;
        _sendSettings();
        return;
    }
    if (tag == kTagSettings) {
        {
            std::lock_guard lock(stateLock_);
            if (!connecting_ || notifiedDisconnect_) return;
            connecting_ = false;
            isConnected_ = true;
        }
        internalStatus_ = 2;
        _readCommand();
        if (auto d = delegate()) d->sessionDidConnect(this);
        return;
    }
    if (tag == kTagUntagged) {
        _markActive();
        return;
    }
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(streamQueue_,
                                                          [self = shared_from_this(), tag] {
                                                              auto it = self->streams_.find(tag);
                                                              if (it != self->streams_.end())
                                                                  it->second->internalDidWrite();
                                                          });
}

void QVAnyTLSSession::didDisconnectWith(QVTCPSocketProtocol* from,
                                        const std::optional<QVError>& error) {
    if (!_acceptsFrom(from)) return;
    _markActive();
    const bool claimed = _transitionToDisconnected();
    _stopWriteAdmission();
    _stopReceiveAccounting();
    _closeAllStreamsWithReason(error ? std::optional<std::string>(error->message) : std::nullopt);
    _notifyDisconnectIfClaimed(claimed);
}

// ---- Writing --------------------------------------------------------------

void QVAnyTLSSession::_sendHankshake() {
    writeQueue_->async([self = shared_from_this()] {
        int64_t paddingLength = 0;
        if (!self->paddingScheme_.empty()) {
            if (auto item = QVAnyTLSPaddingInfo::initWithString(self->paddingScheme_[0]))
                paddingLength = item->length();
        }
        self->_writeData(QVAnyTLSFrame::authenticationPacket(self->password_, paddingLength),
                         kTagAuthentication);
    });
}

void QVAnyTLSSession::_sendSettings() {
    writeQueue_->async([self = shared_from_this()] {
        const std::string text =
            "v=2\nclient=QVNetKit/0.0.1\npadding-md5=" +
            QVAnyTLSPaddingScheme::canonicalMD5Hex(self->paddingStopCount_, self->paddingScheme_);
        self->_writeData(self->_buildFrameDataWithCommand(
                             QVAnyTLSCommandSettings, 0,
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
                         kTagSettings);
    });
}

std::optional<std::vector<uint8_t>> QVAnyTLSSession::_buildFrameDataWithCommand(
    uint64_t command, int64_t streamId, std::span<const uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Write CMD: %lu ID: %ld DL: %lu", (unsigned long)command,
                 long(streamId), (unsigned long)data.size());
    auto frame = QVAnyTLSFrame::build(command, streamId, data);
    if (!frame)
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Refusing to build AnyTLS command %ld with an oversized %lu-byte payload",
                     long(command), (unsigned long)data.size());
    return frame;
}

std::vector<uint8_t> QVAnyTLSSession::_buildWasteDataWithLength(int64_t length) {
    return QVAnyTLSFrame::waste(length);
}

void QVAnyTLSSession::_writeData(std::optional<std::vector<uint8_t>> frame, int64_t tag) {
    if (!frame) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Refusing to write an invalid AnyTLS frame");
        return;
    }
    const uint64_t bytes = frame->size();
    bool overflow = false;
    if (!_reserveQueuedWriteBytes(bytes, 1, &overflow)) {
        if (overflow) _handleWriteAdmissionOverflowWithBytes(bytes, 1);
        return;
    }
    writeQueue_->async([self = shared_from_this(), data = std::move(*frame), tag, bytes] {
        if (!self->_writeAdmissionIsStopped()) self->_realWriteData(data, tag);
        self->_releaseQueuedWriteBytes(bytes, 1);
    });
}

void QVAnyTLSSession::_writePSHData(std::span<const uint8_t> data, int64_t streamId) {
    const uint64_t n = data.size();
    const uint64_t frames = n == 0 ? 1
                                   : (n + QVAnyTLSFrame::kMaximumPayloadLength - 1) /
                                         QVAnyTLSFrame::kMaximumPayloadLength;
    const uint64_t bytes = n + QVAnyTLSFrame::kHeaderLength * frames;
    if (frames > kMaximumQueuedWriteFrames || n > kMaximumQueuedWriteBytes ||
        bytes > kMaximumQueuedWriteBytes) {
        _stopWriteAdmission();
        _handleWriteAdmissionOverflowWithBytes(n, frames);
        return;
    }
    bool overflow = false;
    if (!_reserveQueuedWriteBytes(bytes, frames, &overflow)) {
        if (overflow) _handleWriteAdmissionOverflowWithBytes(bytes, frames);
        return;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    writeQueue_->async([self = shared_from_this(), copy = std::move(copy), streamId, bytes,
                        frames] {
        if (!self->_writeAdmissionIsStopped()) {
            if (copy.empty()) {
                if (auto frame = self->_buildFrameDataWithCommand(QVAnyTLSCommandPSH, streamId, {}))
                    self->_realWriteData(*frame, streamId);
            } else {
                const std::span<const uint8_t> all(copy);
                for (size_t at = 0; at < all.size();) {
                    if (self->_writeAdmissionIsStopped()) break;
                    const size_t n =
                        std::min(all.size() - at, QVAnyTLSFrame::kMaximumPayloadLength);
                    const bool last = at + n == all.size();
                    auto frame = self->_buildFrameDataWithCommand(QVAnyTLSCommandPSH, streamId,
                                                                  all.subspan(at, n));
                    if (!frame) {
                        self->_stopWriteAdmission();
                        if (auto transport = self->socket()) transport->forceDisconnect();
                        break;
                    }
                    self->_realWriteData(*frame, last ? streamId : kTagUntagged);
                    at += n;
                }
            }
        }
        self->_releaseQueuedWriteBytes(bytes, frames);
    });
}

void QVAnyTLSSession::_realWriteData(std::span<const uint8_t> data, int64_t tag) {
    const uint64_t n = data.size();
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Need to Write: %lu", (unsigned long)n);
    if (tag == kTagAuthentication) {
        paddingIdx_ = 1;
        _sendData(data, tag);
        return;
    }
    if (paddingIdx_ < paddingStopCount_ && paddingIdx_ < int64_t(paddingScheme_.size())) {
        const std::string& line = paddingScheme_[size_t(paddingIdx_)];
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Use PADDING [%ld] %s", long(paddingIdx_),
                     QVLogManager::boundedString(line, kTextLogLimit).c_str());
        uint64_t m = 0, waste = 0;
        for (const auto& item : QVAnyTLSPaddingInfo::paddingsWithString(line)) {
            // A pushed line may hold thousands of items: the waste one write
            // may carry is bounded, so a server cannot make the client send
            // (and hold) hundreds of megabytes for a few bytes of payload.
            if (waste >= kMaximumPaddingBytesPerWrite) break;
            if (item.isCheck) {
                if (m >= n) break;
                continue;
            }
            const uint64_t l = uint64_t(item.length());
            const uint64_t r = n - m;
            if (r > l) {
                // A "0-0" item would hand the transport an empty write.
                if (l > 0) _sendData(data.subspan(size_t(m), size_t(l)), kTagUntagged);
                m += l;
            } else if (r > 0) {
                std::vector<uint8_t> packet(data.begin() + ptrdiff_t(m), data.end());
                auto filler = _buildWasteDataWithLength(int64_t(l) - int64_t(r) -
                                                        int64_t(QVAnyTLSFrame::kHeaderLength));
                packet.insert(packet.end(), filler.begin(), filler.end());
                waste += filler.size();
                _sendData(packet, tag);
                m = n;
            } else {
                auto filler = _buildWasteDataWithLength(int64_t(l));
                waste += filler.size();
                _sendData(filler, kTagUntagged);
            }
        }
        if (m < n) _sendData(data.subspan(size_t(m)), tag);
        ++paddingIdx_;
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTuning, "No padding data: %lu/%lu", (unsigned long)paddingIdx_,
                 (unsigned long)paddingStopCount_);
    _sendData(data, tag);
}

void QVAnyTLSSession::_sendData(std::span<const uint8_t> data, int64_t tag) {
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Writ Length: %ld", long(data.size()));
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Writ Data: %s", HEXDebug(data).c_str());
    auto transport = socket();
    if (!transport) return;
    // Untagged writes still carry -1, so that their completions never read
    // as a stream's.
    transport->write(data, tag);
}

bool QVAnyTLSSession::_reserveQueuedWriteBytes(uint64_t bytes, uint64_t frameCount,
                                               bool* overflowRejected) {
    std::lock_guard lock(writeAdmissionLock_);
    *overflowRejected = false;
    if (writeAdmissionStopped_) return false;
    if (bytes > kMaximumQueuedWriteBytes || frameCount > kMaximumQueuedWriteFrames ||
        queuedWriteBytes_ > kMaximumQueuedWriteBytes - bytes ||
        queuedWriteFrameCount_ > kMaximumQueuedWriteFrames - frameCount) {
        *overflowRejected = true;
        writeAdmissionStopped_ = true;
        return false;
    }
    queuedWriteBytes_ += bytes;
    queuedWriteFrameCount_ += frameCount;
    return true;
}

void QVAnyTLSSession::_releaseQueuedWriteBytes(uint64_t bytes, uint64_t frameCount) {
    bool underflow = false;
    {
        std::lock_guard lock(writeAdmissionLock_);
        if (queuedWriteBytes_ < bytes || queuedWriteFrameCount_ < frameCount) {
            queuedWriteBytes_ = 0;
            queuedWriteFrameCount_ = 0;
            underflow = true;
        } else {
            queuedWriteBytes_ -= bytes;
            queuedWriteFrameCount_ -= frameCount;
        }
    }
    if (underflow) QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS queued-write accounting underflow");
}

void QVAnyTLSSession::_stopWriteAdmission() {
    std::lock_guard lock(writeAdmissionLock_);
    writeAdmissionStopped_ = true;
}

void QVAnyTLSSession::_resetWriteAdmission() {
    std::lock_guard lock(writeAdmissionLock_);
    queuedWriteBytes_ = 0;
    queuedWriteFrameCount_ = 0;
    writeAdmissionStopped_ = false;
}

bool QVAnyTLSSession::_writeAdmissionIsStopped() const {
    std::lock_guard lock(writeAdmissionLock_);
    return writeAdmissionStopped_;
}

uint64_t QVAnyTLSSession::_queuedWriteBytes() const {
    std::lock_guard lock(writeAdmissionLock_);
    return queuedWriteBytes_;
}

uint64_t QVAnyTLSSession::_queuedWriteFrameCount() const {
    std::lock_guard lock(writeAdmissionLock_);
    return queuedWriteFrameCount_;
}

void QVAnyTLSSession::_handleWriteAdmissionOverflowWithBytes(uint64_t bytes, uint64_t frameCount) {
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Closing AnyTLS session because queued writes exceeded the memory budget "
                 "(requestBytes=%lu requestFrames=%lu maxBytes=%lu maxFrames=%lu) server=%s:%ld",
                 (unsigned long)bytes, (unsigned long)frameCount,
                 (unsigned long)kMaximumQueuedWriteBytes, (unsigned long)kMaximumQueuedWriteFrames,
                 QVLogManager::boundedString(serverHost_, kHostLogLimit).c_str(),
                 long(serverPort_));
    if (auto transport = socket()) transport->forceDisconnect();
}

// ---- Stream requests ------------------------------------------------------

void QVAnyTLSSession::streamNeedOpenStream(QVAnyTLSStream* stream) {
    _writeData(_buildFrameDataWithCommand(QVAnyTLSCommandSYN, stream->id_(), {}), kTagUntagged);
}

void QVAnyTLSSession::streamNeedConnectTo(QVAnyTLSStream* stream, const std::string& host,
                                          int64_t port) {
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Stream %ld connnect to %s:%ld", long(stream->id_()),
                 QVLogManager::boundedString(host, kHostLogLimit).c_str(), long(port));
    std::vector<uint8_t> address;
    if (port >= 0 && port <= 65535)
        address = QVNetworkUtils::SOCKS5PacketHeaderHost(host, uint16_t(port));
    if (address.empty()) {
        // A destination the address form cannot carry would make the server
        // read the stream's data as an address: the stream ends instead.
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "AnyTLS stream %ld destination cannot be encoded: %s:%ld", long(stream->id_()),
                     QVLogManager::boundedString(host, kHostLogLimit).c_str(), long(port));
        auto self = stream->shared_from_this();
        streamNeedClose(stream);
        return;
    }
    _writeData(_buildFrameDataWithCommand(QVAnyTLSCommandPSH, stream->id_(), address),
               kTagUntagged);
}

void QVAnyTLSSession::streamNeedWriteData(QVAnyTLSStream* stream, std::span<const uint8_t> data) {
    _writePSHData(data, stream->id_());
}

void QVAnyTLSSession::streamNeedClose(QVAnyTLSStream* stream) {
    const int64_t id = stream->id_();
    _writeData(_buildFrameDataWithCommand(QVAnyTLSCommandFIN, id, {}), kTagUntagged);
    stream->internalClosedWithReason(std::nullopt);
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        streamQueue_, [self = shared_from_this(), id] { self->streams_.erase(id); });
    if (auto d = internalDelegate()) {
        d->sessionShouldDisconnect(this);
        _markActive();
    }
}

// ---- Reading --------------------------------------------------------------

void QVAnyTLSSession::_readCommand() {
    readStatus_ = 1;
    if (auto transport = socket()) transport->readDataToLength(QVAnyTLSFrame::kHeaderLength);
}

void QVAnyTLSSession::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    if (!_acceptsFrom(from) || !isConnected()) return;
    _markActive();
    const uint64_t status = readStatus_.load();
    if (status == 1 && data.size() == QVAnyTLSFrame::kHeaderLength)
        _processHaeder(data);
    else if (status == 2)
        _processData(std::move(data));
}

void QVAnyTLSSession::_processHaeder(std::span<const uint8_t> bytes) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Recv Header: %s", HEXDebug(bytes).c_str());
    auto header = QVAnyTLSFrame::parseHeader(bytes);
    if (!header) return;
    currentReadCommand_ = header->command;
    currentStreamId_ = header->streamId;
    readStatus_ = 2;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Recv CMD: %lu ID: %ld DL: %ld",
                 (unsigned long)header->command, long(header->streamId), long(header->length));
    if (header->length > 0) {
        if (auto transport = socket()) transport->readDataToLength(int64_t(header->length));
    } else {
        _processData({});
    }
}

void QVAnyTLSSession::_processData(std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Recv data %s", HEXDebug(data).c_str());
    const uint64_t command = currentReadCommand_.load();
    const int64_t streamId = currentStreamId_.load();
    switch (command) {
        case QVAnyTLSCommandPSH:
            _streamPSH(streamId, std::move(data));
            break;
        case QVAnyTLSCommandFIN:
            _streamFIN(streamId);
            break;
        case QVAnyTLSCommandSYNACK:
            _streamSYNACK(streamId,
                          data.empty() ? std::nullopt : std::optional<std::string>(textOf(data)));
            break;
        case QVAnyTLSCommandAlert:
            QVLOG_SOURCE(
                *this, QVLogLevelWarning, "Server close connection with alert: %s server=%s:%ld",
                QVLogManager::boundedString(textOf(data), kTextLogLimit).c_str(),
                QVLogManager::boundedString(serverHost_, kHostLogLimit).c_str(), long(serverPort_));
            _closeWithReason(std::nullopt);
            return;
        case QVAnyTLSCommandUpdatePaddingScheme:
            _updatePaddingScheme(textOf(data));
            break;
        case QVAnyTLSCommandHeartRequest:
            _writeData(_buildFrameDataWithCommand(QVAnyTLSCommandHeartResponse, 0, {}),
                       kTagUntagged);
            break;
        default:
            break;
    }
    bool pause;
    {
        std::lock_guard lock(receivePumpLock_);
        pause = _shouldPauseReadPumpLocked();
        if (pause) readPumpPaused_ = true;
    }
    if (!pause) _readCommand();
}

void QVAnyTLSSession::_streamPSH(int64_t streamId, std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Session recv stream %ld %s", long(streamId),
                 HEXDebug(data).c_str());
    if (data.empty()) return;
    auto budget = std::make_shared<QVAnyTLSReceiveBudget>(weak_from_this(), data.size());
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        streamQueue_,
        [self = shared_from_this(), streamId, data = std::move(data), budget]() mutable {
            auto it = self->streams_.find(streamId);
            if (it == self->streams_.end()) {
                budget->finishWithBufferedBytes(0, 0, 0);
                return;
            }
            it->second->internalReadData(std::move(data),
                                         [budget](uint64_t bytes, uint64_t exact, uint64_t frames) {
                                             budget->finishWithBufferedBytes(bytes, exact, frames);
                                         });
        });
}

void QVAnyTLSSession::_streamFIN(int64_t streamId) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Session recv stream %ld close", long(streamId));
    _streamClose(streamId, std::nullopt);
}

void QVAnyTLSSession::_streamSYNACK(int64_t streamId, const std::optional<std::string>& reason) {
    if (reason) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Session close stream %ld closed with reason: %s server=%s:%ld",
                     long(streamId), QVLogManager::boundedString(*reason, kTextLogLimit).c_str(),
                     QVLogManager::boundedString(serverHost_, kHostLogLimit).c_str(),
                     long(serverPort_));
        _streamClose(streamId, reason);
        return;
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Session open stream %ld", long(streamId));
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        streamQueue_, [self = shared_from_this(), streamId] {
            auto it = self->streams_.find(streamId);
            if (it != self->streams_.end()) it->second->internalConnected();
        });
}

void QVAnyTLSSession::_streamClose(int64_t streamId, const std::optional<std::string>& reason) {
    QVQueueManager::executeOnInstanceQueueAsynchronizedly(
        streamQueue_, [self = shared_from_this(), streamId, reason] {
            auto it = self->streams_.find(streamId);
            if (it == self->streams_.end()) return;
            it->second->internalClosedWithReason(reason);
            self->streams_.erase(it);
        });
}

void QVAnyTLSSession::_updatePaddingScheme(const std::string& text) {
    writeQueue_->async([self = shared_from_this(), text] { self->_realUpdatePaddingScheme(text); });
}

void QVAnyTLSSession::_realUpdatePaddingScheme(const std::string& text) {
    std::vector<std::string> badLines;
    auto scheme = QVAnyTLSPaddingScheme::parseText(text, &badLines);
    for (size_t i = 0; i < badLines.size(); ++i)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "AnyTLS padding content parser error server=%s:%ld",
                     QVLogManager::boundedString(serverHost_, kHostLogLimit).c_str(),
                     long(serverPort_));
    if (!scheme) return;
    paddingStopCount_ = scheme->paddingStopCount;
    paddingScheme_ = scheme->paddingScheme;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Update padding: %s",
                 QVLogManager::boundedString(text, kTextLogLimit).c_str());
    if (auto d = internalDelegate())
        d->sessionRequireUpdatePaddingStop(this, paddingStopCount_, paddingScheme_);
}

// ---- Receive accounting ---------------------------------------------------

bool QVAnyTLSSession::_shouldPauseReadPumpLocked() const {
    return receiveBudgetSuspended_ || congestedStreamCount_ > 0;
}

bool QVAnyTLSSession::_clearReadPumpPauseLocked() {
    if (readPumpPaused_ && !_shouldPauseReadPumpLocked()) {
        readPumpPaused_ = false;
        return true;
    }
    return false;
}

bool QVAnyTLSSession::_updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(
    bool allowHighWatermarkResume) {
    const uint64_t P = pendingReceiveBytes_, Pf = pendingReceiveFrameCount_;
    const uint64_t B = bufferedReceiveBytes_, E = exactBufferedReceiveBytes_;
    const uint64_t Bf = bufferedReceiveFrameCount_, R = exactReadReservationBytes_;
    const uint64_t T = P + B;
    const uint64_t N = T - std::min(E, B);
    const uint64_t F = Pf + Bf;
    const bool over = Pf >= kReceiveFramesOver || (R == 0 && F >= kReceiveFramesOver) ||
                      T >= R + kReceiveBytesOver || N >= kReceiveBytesOver;
    const bool low = N <= kReceiveBytesLow && Pf <= kReceiveFramesLow &&
                     T <= R + kReceiveBytesLow && (F <= kReceiveFramesLow || R > 0);
    if (!receiveBudgetSuspended_) {
        if (over) receiveBudgetSuspended_ = true;
    } else if (low || (allowHighWatermarkResume && !over)) {
        receiveBudgetSuspended_ = false;
    }
    return _clearReadPumpPauseLocked();
}

void QVAnyTLSSession::_resumeReadPumpIfConnected() {
    if (isConnected()) _readCommand();
}

void QVAnyTLSSession::_reservePendingReceiveBytes(uint64_t bytes) {
    std::lock_guard lock(receivePumpLock_);
    if (bytes == 0 || receiveAccountingStopped_) return;
    pendingReceiveBytes_ += bytes;
    pendingReceiveFrameCount_ += 1;
    // A reservation only tightens, so it never restarts the pump.
    (void)_updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(false);
}

void QVAnyTLSSession::_transferPendingReceiveBytes(uint64_t bytes, uint64_t bufferedBytes,
                                                   uint64_t exactBytes, uint64_t frames) {
    bool byteUnderflow = false, frameUnderflow = false, resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (bytes == 0 || receiveAccountingStopped_) return;
        if (pendingReceiveBytes_ < bytes) {
            pendingReceiveBytes_ = 0;
            byteUnderflow = true;
        } else {
            pendingReceiveBytes_ -= bytes;
        }
        if (pendingReceiveFrameCount_ > 0)
            --pendingReceiveFrameCount_;
        else
            frameUnderflow = true;
        const uint64_t b = std::min(bufferedBytes, bytes);
        const uint64_t e = std::min(exactBytes, b);
        bufferedReceiveBytes_ += b;
        exactBufferedReceiveBytes_ += e;
        if (frames >= 1) ++bufferedReceiveFrameCount_;
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(e > 0);
    }
    if (byteUnderflow)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS pending receive byte budget underflow");
    if (frameUnderflow)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS pending receive frame budget underflow");
    if (resume) _resumeReadPumpIfConnected();
}

void QVAnyTLSSession::_stopReceiveAccounting() {
    std::lock_guard lock(receivePumpLock_);
    congestedStreamCount_ = 0;
    readPumpPaused_ = false;
    pendingReceiveBytes_ = 0;
    pendingReceiveFrameCount_ = 0;
    bufferedReceiveBytes_ = 0;
    exactBufferedReceiveBytes_ = 0;
    bufferedReceiveFrameCount_ = 0;
    exactReadReservationBytes_ = 0;
    receiveBudgetSuspended_ = false;
    receiveAccountingStopped_ = true;
}

void QVAnyTLSSession::streamSuspendReceive(QVAnyTLSStream*) {
    std::lock_guard lock(receivePumpLock_);
    if (receiveAccountingStopped_) return;
    ++congestedStreamCount_;
}

void QVAnyTLSSession::streamResumeReceive(QVAnyTLSStream*) {
    bool resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_) return;
        if (congestedStreamCount_ > 0) --congestedStreamCount_;
        resume = _clearReadPumpPauseLocked();
    }
    if (resume) _resumeReadPumpIfConnected();
}

void QVAnyTLSSession::streamDidConsumeBufferedBytes(QVAnyTLSStream*, uint64_t bytes,
                                                    uint64_t exactBytes, uint64_t frames) {
    bool byteUnderflow = false, frameUnderflow = false, resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_ || (bytes == 0 && frames == 0)) return;
        byteUnderflow = bufferedReceiveBytes_ < bytes || exactBufferedReceiveBytes_ < exactBytes;
        frameUnderflow = bufferedReceiveFrameCount_ < frames;
        bufferedReceiveBytes_ -= std::min(bufferedReceiveBytes_, bytes);
        exactBufferedReceiveBytes_ -= std::min(exactBufferedReceiveBytes_, exactBytes);
        bufferedReceiveFrameCount_ -= std::min(bufferedReceiveFrameCount_, frames);
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(false);
    }
    if (byteUnderflow)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS buffered receive byte budget underflow");
    if (frameUnderflow)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS buffered receive frame budget underflow");
    if (resume) _resumeReadPumpIfConnected();
}

void QVAnyTLSSession::streamDidClassifyBufferedBytesAsExact(QVAnyTLSStream*, uint64_t bytes) {
    bool resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_ || bytes == 0) return;
        const uint64_t open = exactBufferedReceiveBytes_ >= bufferedReceiveBytes_
                                  ? 0
                                  : bufferedReceiveBytes_ - exactBufferedReceiveBytes_;
        exactBufferedReceiveBytes_ += std::min(bytes, open);
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(true);
    }
    if (resume) _resumeReadPumpIfConnected();
}

void QVAnyTLSSession::streamDidReleaseExactBufferedBytes(QVAnyTLSStream*, uint64_t bytes) {
    bool underflow = false, resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_ || bytes == 0) return;
        underflow = exactBufferedReceiveBytes_ < bytes;
        exactBufferedReceiveBytes_ -= std::min(exactBufferedReceiveBytes_, bytes);
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(false);
    }
    if (underflow)
        QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS exact buffered byte budget underflow");
    if (resume) _resumeReadPumpIfConnected();
}

bool QVAnyTLSSession::streamReserveExactReadBytes(QVAnyTLSStream*, uint64_t bytes) {
    if (bytes == 0) return true;
    bool resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_ ||
            exactReadReservationBytes_ > kMaximumExactReadReservationBytes ||
            bytes > kMaximumExactReadReservationBytes - exactReadReservationBytes_)
            return false;
        exactReadReservationBytes_ += bytes;
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(true);
    }
    if (resume) _resumeReadPumpIfConnected();
    return true;
}

void QVAnyTLSSession::streamReleaseExactReadBytes(QVAnyTLSStream*, uint64_t bytes) {
    bool underflow = false, resume = false;
    {
        std::lock_guard lock(receivePumpLock_);
        if (receiveAccountingStopped_ || bytes == 0) return;
        underflow = exactReadReservationBytes_ < bytes;
        exactReadReservationBytes_ -= std::min(exactReadReservationBytes_, bytes);
        resume = _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(false);
    }
    if (underflow) QVLOG_SOURCE(*this, QVLogLevelTrace, "AnyTLS exact read reservation underflow");
    if (resume) _resumeReadPumpIfConnected();
}

#define QV_ANYTLS_READER(name, field)           \
    uint64_t QVAnyTLSSession::name() const {    \
        std::lock_guard lock(receivePumpLock_); \
        return field;                           \
    }
QV_ANYTLS_READER(_pendingReceiveBytes, pendingReceiveBytes_)
QV_ANYTLS_READER(_bufferedReceiveBytes, bufferedReceiveBytes_)
QV_ANYTLS_READER(_pendingReceiveFrameCount, pendingReceiveFrameCount_)
QV_ANYTLS_READER(_bufferedReceiveFrameCount, bufferedReceiveFrameCount_)
QV_ANYTLS_READER(_exactBufferedReceiveBytes, exactBufferedReceiveBytes_)
QV_ANYTLS_READER(_exactReadReservationBytes, exactReadReservationBytes_)
QV_ANYTLS_READER(_congestedStreamCount, congestedStreamCount_)
#undef QV_ANYTLS_READER

bool QVAnyTLSSession::_receiveBudgetSuspended() const {
    std::lock_guard lock(receivePumpLock_);
    return receiveBudgetSuspended_;
}

bool QVAnyTLSSession::_readPumpPaused() const {
    std::lock_guard lock(receivePumpLock_);
    return readPumpPaused_;
}
