#include "QVQUICSocket.h"

#include "QVLogManager.h"
#include "QVQUICSocketDatagram.h"
#include "QVQueueManager.h"
#include "QVUtils.h"

namespace {

std::mutex& generationSourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<uint64_t()>& generationSource() {
    static std::function<uint64_t()> source;
    return source;
}

uint64_t currentNetworkGeneration() {
    std::function<uint64_t()> source;
    {
        std::lock_guard lock(generationSourceMutex());
        source = generationSource();
    }
    return source ? source() : 0;
}

bool answers(const std::shared_ptr<QVQUICRawSocketDelegate>& delegate,
             QVQUICRawSocketCallback callback) {
    return delegate && (delegate->respondsTo() & callback) != 0;
}

// Same object as the held connection; a weak reference keeps its control
// block, so a later connection at the same address never compares equal.
bool sameRawSocket(const std::weak_ptr<QVQUICRawSocket>& reported,
                   const std::shared_ptr<QVQUICRawSocket>& current) {
    if (!current || reported.expired()) return false;
    return !reported.owner_before(current) && !current.owner_before(reported);
}

}  // namespace

std::shared_ptr<QVQUICSocket> QVQUICSocket::create() {
    return std::shared_ptr<QVQUICSocket>(new QVQUICSocket());
}

QVQUICSocket::QVQUICSocket() : queue_(QVQueueManager::getNewSerialQueue()) {}

QVQUICSocket::~QVQUICSocket() = default;

void QVQUICSocket::setNetworkGenerationSource(std::function<uint64_t()> source) {
    std::lock_guard lock(generationSourceMutex());
    generationSource() = std::move(source);
}

void QVQUICSocket::runSync(const std::function<void()>& block) const {
    QVUtils::runBlockInQueue(_queue(), block);
}

qv::dispatch::QueuePtr QVQUICSocket::_queue() const {
    std::lock_guard lock(queueMutex_);
    return queue_;
}

void QVQUICSocket::set_queue(qv::dispatch::QueuePtr queue) {
    std::lock_guard lock(queueMutex_);
    queue_ = std::move(queue);
}

// ---- Dial and close ----------------------------------------------------------

void QVQUICSocket::connectTo(const std::string& host, int64_t port, bool enableTLS,
                             const std::string& peerName, bool skipVerify, bool /*tfo*/) {
    runSync([&] {
        if (rawSocket_) {
            // The replaced connection ends silently: without its delegate
            // nothing of it reaches this socket again.
            auto old = std::move(rawSocket_);
            old->setDelegate({});
            old->forceDisconnect();
        }
        clearConnectionState();
        networkGenerationAtDial_ = currentNetworkGeneration();
        host_ = host;
        port_ = port;
        enableTLS_ = enableTLS;
        skipVerify_ = skipVerify;
        peerName_ = peerName.empty() ? host : peerName;

        auto raw = QVQUICRawSocket::create(host_, port_, peerName_, skipVerify_, alpns_);
        raw->setAutoOpenDefaultStream(autoOpenDefaultStream_);
        raw->setObfsKey(obfsKey_);
        raw->setEnableObfuscation(enableObfuscation_ && !obfsKey_.empty());
        raw->setKeepAliveInterval(keepAliveInterval_);
        raw->setCertFingerprint(certFingerprint_);
        raw->setUnderlyingProxyFactory(underlyingProxyFactory_);
        raw->setDelegate(weak_from_this());
        rawSocket_ = raw;
        raw->connect();
    });
}

void QVQUICSocket::disconnect() {
    runSync([&] {
        if (rawSocket_) rawSocket_->disconnect();
    });
}

void QVQUICSocket::forceDisconnect() {
    runSync([&] {
        if (rawSocket_) rawSocket_->forceDisconnect();
    });
}

void QVQUICSocket::clearConnectionState() {
    read_.clear();
    streamDelegates_.clear();
    readOverflowError_.reset();
}

// ---- Writes --------------------------------------------------------------------

void QVQUICSocket::write(std::span<const uint8_t> data) { write(data, -1); }

void QVQUICSocket::write(std::span<const uint8_t> data, int64_t tag) {
    runSync([&] {
        if (rawSocket_) rawSocket_->write(data, tag);
    });
}

// ---- Reads ---------------------------------------------------------------------

void QVQUICSocket::readData() { queueReadRequest(0, 0, std::nullopt); }

void QVQUICSocket::readDataToLength(int64_t length) {
    if (length <= 0 || length > kReadBufferLimit) {
        QVLOG(QVLogSectionQUIC, QVLogLevelTrace, "Ignoring invalid QUIC socket read length: %ld",
              static_cast<long>(length));
        return;
    }
    queueReadRequest(1, length, std::nullopt);
}

void QVQUICSocket::readDataToData(std::span<const uint8_t> terminator) {
    if (terminator.empty() || terminator.size() > static_cast<uint64_t>(kReadBufferLimit)) {
        QVLOG(QVLogSectionQUIC, QVLogLevelTrace, "Ignoring invalid QUIC socket read terminator");
        return;
    }
    queueReadRequest(2, 0, Bytes(terminator.begin(), terminator.end()));
}

void QVQUICSocket::readDataToMaxLength(int64_t maximum) {
    if (maximum <= 0 || maximum > kReadBufferLimit) {
        QVLOG(QVLogSectionQUIC, QVLogLevelTrace,
              "Ignoring invalid QUIC socket maximum read length: %ld", static_cast<long>(maximum));
        return;
    }
    queueReadRequest(3, maximum, std::nullopt);
}

void QVQUICSocket::queueReadRequest(int64_t type, int64_t length, std::optional<Bytes> terminator) {
    std::weak_ptr<QVQUICSocket> weak = weak_from_this();
    _queue()->async([weak, type, length, terminator = std::move(terminator)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->read_.request(type, length, std::move(terminator));
        self->checkRead();
    });
}

void QVQUICSocket::appendReceivedBytes(std::vector<uint8_t> bytes) {
    if (readOverflowError_) return;
    if (read_.append(bytes)) {
        checkRead();
        return;
    }
    QVLOG(QVLogSectionQUIC, QVLogLevelWarning, "QUIC socket read buffer exceeded its limit");
    // The stream delegates stay registered: the end reaches them, with the
    // reason, when the connection reports it.
    read_.clear();
    readOverflowError_ =
        QVError{kQVQUICErrorDomain, -10, "QUIC socket read buffer exceeded its limit"};
    if (rawSocket_) rawSocket_->forceDisconnect();
}

void QVQUICSocket::checkRead() {
    auto chunk = read_.takeChunk();
    if (!chunk || chunk->empty()) return;
    if (auto owner = delegate_.lock()) owner->didRead(std::move(*chunk), this);
}

// ---- Queries -------------------------------------------------------------------

std::shared_ptr<QVTCPSocketDelegate> QVQUICSocket::delegate() const {
    std::shared_ptr<QVTCPSocketDelegate> result;
    runSync([&] { result = delegate_.lock(); });
    return result;
}

void QVQUICSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    runSync([&] { delegate_ = std::move(delegate); });
}

bool QVQUICSocket::isConnected() const {
    bool connected = false;
    runSync([&] { connected = rawSocket_ && rawSocket_->isConnected(); });
    return connected;
}

std::optional<std::string> QVQUICSocket::sourceIPAddress() const {
    std::optional<std::string> address;
    runSync([&] {
        if (rawSocket_) address = rawSocket_->host();
    });
    return address;
}

int64_t QVQUICSocket::sourcePort() const {
    int64_t port = 0;
    runSync([&] {
        if (rawSocket_) port = rawSocket_->port();
    });
    return port;
}

std::optional<std::string> QVQUICSocket::proxyIPAddress() const { return sourceIPAddress(); }

int64_t QVQUICSocket::proxyPort() const { return sourcePort(); }

std::optional<std::string> QVQUICSocket::destinationIPAddress() const {
    std::optional<std::string> address;
    runSync([&] { address = host_; });
    return address;
}

int64_t QVQUICSocket::destinationPort() const {
    int64_t port = 0;
    runSync([&] { port = port_; });
    return port;
}

// ---- QUIC operations -----------------------------------------------------------

bool QVQUICSocket::isHandshakeCompleted() {
    bool completed = false;
    runSync([&] { completed = rawSocket_ && rawSocket_->isHandshakeCompleted(); });
    return completed;
}

std::optional<QVQUICSocket::Bytes> QVQUICSocket::exportKeyingMaterialWithLabel(
    std::span<const uint8_t> label, std::span<const uint8_t> context, int64_t length) {
    std::optional<Bytes> material;
    runSync([&] {
        if (rawSocket_)
            material = rawSocket_->exportKeyingMaterialWithLabel(label, context, length);
    });
    return material;
}

int64_t QVQUICSocket::openBidirectionalStream() {
    int64_t streamID = -1;
    runSync([&] {
        if (rawSocket_) streamID = rawSocket_->openBidirectionalStream();
    });
    return streamID;
}

int64_t QVQUICSocket::openUnidirectionalStream() {
    int64_t streamID = -1;
    runSync([&] {
        if (rawSocket_) streamID = rawSocket_->openUnidirectionalStream();
    });
    return streamID;
}

void QVQUICSocket::writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag) {
    runSync([&] {
        if (rawSocket_) rawSocket_->writeData(data, streamID, tag);
    });
}

void QVQUICSocket::closeStreamID(int64_t streamID) {
    runSync([&] {
        if (rawSocket_) rawSocket_->closeStreamID(streamID);
    });
}

void QVQUICSocket::closeStreamWithFIN(int64_t streamID) {
    runSync([&] {
        if (rawSocket_) rawSocket_->closeStreamWithFIN(streamID);
    });
}

uint64_t QVQUICSocket::sendDatagram(std::span<const uint8_t> datagram) {
    uint64_t dgramID = 0;
    runSync([&] {
        if (rawSocket_) dgramID = rawSocket_->sendDatagram(datagram);
    });
    return dgramID;
}

void QVQUICSocket::setRawStreamDelegate(std::weak_ptr<QVQUICRawSocketDelegate> delegate,
                                        int64_t streamID) {
    if (streamID < 0) return;
    runSync([&] {
        if (delegate.expired()) {
            streamDelegates_.erase(streamID);
        } else {
            streamDelegates_[streamID] = std::move(delegate);
        }
    });
}

void QVQUICSocket::removeRawStreamDelegateForStreamID(int64_t streamID) {
    setRawStreamDelegate({}, streamID);
}

std::shared_ptr<QVQUICRawSocketDelegate> QVQUICSocket::streamDelegateFor(int64_t streamID) const {
    const auto found = streamDelegates_.find(streamID);
    return found == streamDelegates_.end() ? nullptr : found->second.lock();
}

// ---- Configuration and state ---------------------------------------------------

#define QV_QUIC_SOCKET_FIELD(Type, getter, setter, field) \
    Type QVQUICSocket::getter() const {                   \
        Type value{};                                     \
        runSync([&] { value = field; });                  \
        return value;                                     \
    }                                                     \
    void QVQUICSocket::setter(Type value) {               \
        runSync([&] { field = std::move(value); });       \
    }

QV_QUIC_SOCKET_FIELD(std::vector<std::string>, alpns, setAlpns, alpns_)
QV_QUIC_SOCKET_FIELD(bool, autoOpenDefaultStream, setAutoOpenDefaultStream, autoOpenDefaultStream_)
QV_QUIC_SOCKET_FIELD(QVQUICSocket::Bytes, obfsKey, setObfsKey, obfsKey_)
QV_QUIC_SOCKET_FIELD(bool, enableObfuscation, setEnableObfuscation, enableObfuscation_)
QV_QUIC_SOCKET_FIELD(double, keepAliveInterval, setKeepAliveInterval, keepAliveInterval_)
QV_QUIC_SOCKET_FIELD(std::string, certFingerprint, setCertFingerprint, certFingerprint_)
QV_QUIC_SOCKET_FIELD(std::shared_ptr<QVAdapterFactoryProtocol>, underlyingProxyFactory,
                     setUnderlyingProxyFactory, underlyingProxyFactory_)
#undef QV_QUIC_SOCKET_FIELD

#define QV_QUIC_SOCKET_STATE(Type, getter, expression) \
    Type QVQUICSocket::getter() const {                \
        Type value{};                                  \
        runSync([&] { value = expression; });          \
        return value;                                  \
    }

QV_QUIC_SOCKET_STATE(uint64_t, networkGenerationAtDial, networkGenerationAtDial_)
QV_QUIC_SOCKET_STATE(std::shared_ptr<QVQUICRawSocket>, rawSocket, rawSocket_)
QV_QUIC_SOCKET_STATE(std::string, host, host_)
QV_QUIC_SOCKET_STATE(int64_t, port, port_)
QV_QUIC_SOCKET_STATE(std::string, peerName, peerName_)
QV_QUIC_SOCKET_STATE(bool, enableTLS, enableTLS_)
QV_QUIC_SOCKET_STATE(bool, skipVerify, skipVerify_)
QV_QUIC_SOCKET_STATE(bool, isReading, read_.isReading())
QV_QUIC_SOCKET_STATE(int64_t, readType, read_.readType())
QV_QUIC_SOCKET_STATE(int64_t, readLength, read_.readLength())
QV_QUIC_SOCKET_STATE(std::optional<QVQUICSocket::Bytes>, readTerminator, read_.readTerminator())
QV_QUIC_SOCKET_STATE(QVQUICSocket::Bytes, readBuffer,
                     Bytes(read_.readBuffer().begin(), read_.readBuffer().end()))
#undef QV_QUIC_SOCKET_STATE

std::map<int64_t, std::shared_ptr<QVQUICRawSocketDelegate>> QVQUICSocket::streamDelegates() const {
    std::map<int64_t, std::shared_ptr<QVQUICRawSocketDelegate>> live;
    runSync([&] {
        for (const auto& [streamID, weak] : streamDelegates_) {
            if (auto delegate = weak.lock()) live.emplace(streamID, std::move(delegate));
        }
    });
    return live;
}

// ---- Connection callbacks ------------------------------------------------------

uint32_t QVQUICSocket::respondsTo() const {
    return QVQUICRawSocketCallbackDidWriteTag | QVQUICRawSocketCallbackDidWriteDataStreamID |
           QVQUICRawSocketCallbackDidReceiveStreamData |
           QVQUICRawSocketCallbackDidReceiveStreamFIN | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidReceiveDatagram;
}

void QVQUICSocket::onQueueForRawSocket(QVQUICRawSocket* sock, bool strong,
                                       std::function<void(QVQUICSocket&)> body) {
    std::weak_ptr<QVQUICRawSocket> reported =
        sock ? sock->weak_from_this() : std::weak_ptr<QVQUICRawSocket>();
    auto run = [reported = std::move(reported), body = std::move(body)](QVQUICSocket& self) {
        if (sameRawSocket(reported, self.rawSocket_)) body(self);
    };
    if (strong) {
        _queue()->async([self = shared_from_this(), run = std::move(run)] { run(*self); });
    } else {
        _queue()->async([weak = weak_from_this(), run = std::move(run)] {
            if (auto self = weak.lock()) run(*self);
        });
    }
}

void QVQUICSocket::didConnectRawSocket(QVQUICRawSocket* sock) {
    onQueueForRawSocket(sock, true, [](QVQUICSocket& self) {
        if (auto owner = self.delegate_.lock()) owner->didConnectWith(&self);
    });
}

void QVQUICSocket::didReadData(std::vector<uint8_t> data, QVQUICRawSocket* sock) {
    if (data.empty()) return;
    onQueueForRawSocket(sock, false, [data = std::move(data)](QVQUICSocket& self) mutable {
        self.appendReceivedBytes(std::move(data));
    });
}

void QVQUICSocket::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                        QVQUICRawSocket* sock) {
    if (data.empty()) return;
    onQueueForRawSocket(
        sock, false, [data = std::move(data), streamID](QVQUICSocket& self) mutable {
            auto delegate = self.streamDelegateFor(streamID);
            if (answers(delegate, QVQUICRawSocketCallbackDidReceiveStreamData)) {
                delegate->didReceiveStreamData(std::move(data), streamID, self.rawSocket_.get());
                return;
            }
            self.appendReceivedBytes(std::move(data));
        });
}

void QVQUICSocket::didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket* sock) {
    onQueueForRawSocket(sock, false, [streamID](QVQUICSocket& self) {
        auto delegate = self.streamDelegateFor(streamID);
        if (answers(delegate, QVQUICRawSocketCallbackDidReceiveStreamFIN))
            delegate->didReceiveStreamFINForStreamID(streamID, self.rawSocket_.get());
    });
}

void QVQUICSocket::didWriteData(const std::vector<uint8_t>* data, QVQUICRawSocket* sock) {
    std::optional<Bytes> bytes;
    if (data) bytes = *data;
    onQueueForRawSocket(sock, true, [bytes = std::move(bytes)](QVQUICSocket& self) {
        if (auto owner = self.delegate_.lock()) owner->didWrite(bytes ? &*bytes : nullptr, &self);
    });
}

void QVQUICSocket::didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                                QVQUICRawSocket* sock) {
    std::optional<Bytes> bytes;
    if (data) bytes = *data;
    onQueueForRawSocket(sock, true, [bytes = std::move(bytes), streamID](QVQUICSocket& self) {
        const Bytes* reported = bytes ? &*bytes : nullptr;
        if (auto delegate = self.streamDelegateFor(streamID)) {
            // didWriteData without a stream ID is required of every delegate,
            // so a stream delegate always takes the report itself.
            if (answers(delegate, QVQUICRawSocketCallbackDidWriteDataStreamID)) {
                delegate->didWriteData(reported, streamID, self.rawSocket_.get());
            } else {
                delegate->didWriteData(reported, self.rawSocket_.get());
            }
            return;
        }
        if (auto owner = self.delegate_.lock()) owner->didWrite(reported, &self);
    });
}

void QVQUICSocket::didWriteTag(int64_t tag, QVQUICRawSocket* sock) {
    onQueueForRawSocket(sock, true, [tag](QVQUICSocket& self) {
        if (auto owner = self.delegate_.lock()) owner->didWriteTag(tag, &self);
    });
}

void QVQUICSocket::didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                                    QVQUICRawSocket* sock) {
    onQueueForRawSocket(sock, false, [streamID, error](QVQUICSocket& self) {
        auto delegate = self.streamDelegateFor(streamID);
        self.streamDelegates_.erase(streamID);
        if (answers(delegate, QVQUICRawSocketCallbackDidCloseStreamID))
            delegate->didCloseStreamID(streamID, error, self.rawSocket_.get());
    });
}

void QVQUICSocket::didDisconnectRawSocket(QVQUICRawSocket* sock,
                                          const std::optional<QVError>& error) {
    onQueueForRawSocket(sock, true, [error](QVQUICSocket& self) {
        std::vector<std::pair<int64_t, std::shared_ptr<QVQUICRawSocketDelegate>>> live;
        for (const auto& [streamID, weak] : self.streamDelegates_) {
            if (auto delegate = weak.lock()) live.emplace_back(streamID, std::move(delegate));
        }
        // Held until the stream delegates have heard of the end, which names it.
        auto ended = std::move(self.rawSocket_);
        ended->setDelegate({});
        // An end forced by a read-buffer overflow is a failure, even though
        // the connection itself was closed on request.
        std::optional<QVError> reported = error ? error : self.readOverflowError_;
        self.clearConnectionState();
        for (const auto& [streamID, delegate] : live) {
            if (answers(delegate, QVQUICRawSocketCallbackDidCloseStreamID))
                delegate->didCloseStreamID(streamID, reported, ended.get());
        }
        if (auto owner = self.delegate_.lock()) owner->didDisconnectWith(&self, reported);
    });
}

void QVQUICSocket::didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t /*dgramID*/,
                                      QVQUICRawSocket* sock) {
    if (datagram.empty()) return;
    onQueueForRawSocket(sock, true, [datagram = std::move(datagram)](QVQUICSocket& self) {
        const auto parsed = qv::detail::parseQUICSocketHTTPDatagram(datagram);
        if (!parsed) return;
        auto delegate = self.streamDelegateFor(parsed->streamID);
        if (!answers(delegate, QVQUICRawSocketCallbackDidReceiveDatagram)) return;
        delegate->didReceiveDatagram(Bytes(parsed->payload.begin(), parsed->payload.end()),
                                     static_cast<uint64_t>(parsed->streamID),
                                     self.rawSocket_.get());
    });
}
