#include "QVMASQUEAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVConnectionPoolManager.h"
#include "QVLogManager.h"
#include "QVMASQUEAdapterFactory.h"
#include "QVMASQUEFraming.h"
#include "QVQUICSocket.h"
#include "adapter_chain.h"

std::shared_ptr<QVMASQUEAdapterSocket> QVMASQUEAdapterSocket::initWithHost(
    std::string host, int64_t port, uint64_t mode, std::string token, std::string peerName,
    bool skipVerify, std::vector<std::string> alpn, std::string certFingerprint) {
    std::shared_ptr<QVMASQUEAdapterSocket> s(new QVMASQUEAdapterSocket());
    s->peerName_ = peerName.empty() ? host : std::move(peerName);
    s->serverHost_ = std::move(host);
    s->serverPort_ = port;
    s->mode_ = mode;
    s->token_ = std::move(token);
    s->skipVerify_ = skipVerify;
    s->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
    s->certFingerprint_ = std::move(certFingerprint);
    return s;
}

std::shared_ptr<QVMASQUEAdapterSocket> QVMASQUEAdapterSocket::sharedSelf() {
    return std::static_pointer_cast<QVMASQUEAdapterSocket>(shared_from_this());
}

// ---- Accessors --------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVMASQUEAdapterSocket::poolStream() const {
    std::lock_guard lock(masqueLock_);
    return poolStream_;
}
void QVMASQUEAdapterSocket::setPoolStream(std::shared_ptr<QVMuxStream> stream) {
    std::lock_guard lock(masqueLock_);
    poolStream_ = std::move(stream);
}
std::string QVMASQUEAdapterSocket::poolRouteSignature() const {
    std::lock_guard lock(masqueLock_);
    return poolRouteSignature_;
}
void QVMASQUEAdapterSocket::setPoolRouteSignature(std::string signature) {
    std::lock_guard lock(masqueLock_);
    poolRouteSignature_ = std::move(signature);
}
std::shared_ptr<QVMASQUEAdapterFactory> QVMASQUEAdapterSocket::factory() const {
    std::lock_guard lock(masqueLock_);
    return factory_.lock();
}
void QVMASQUEAdapterSocket::setFactory(std::weak_ptr<QVMASQUEAdapterFactory> factory) {
    std::lock_guard lock(masqueLock_);
    factory_ = std::move(factory);
}
uint64_t QVMASQUEAdapterSocket::internalStatus() const {
    std::lock_guard lock(masqueLock_);
    return internalStatus_;
}
int64_t QVMASQUEAdapterSocket::connectStreamID() const {
    std::lock_guard lock(masqueLock_);
    return connectStreamID_;
}
bool QVMASQUEAdapterSocket::registeredToPool() const {
    std::lock_guard lock(masqueLock_);
    return registeredToPool_;
}

bool QVMASQUEAdapterSocket::isDisconnected() const {
    const uint64_t current = status();
    if (current == QVAdapterSocketStatusDisconnected) return true;
    std::lock_guard lock(masqueLock_);
    return current == QVAdapterSocketStatusDisconnecting && finished_;
}

bool QVMASQUEAdapterSocket::isCancelled() const {
    const uint64_t current = status();
    return current == QVAdapterSocketStatusDisconnecting ||
           current == QVAdapterSocketStatusDisconnected;
}

std::string QVMASQUEAdapterSocket::destinationText() const {
    auto current = session();
    if (!current) return ":0";
    const std::string host = current->host().empty() ? current->ipAddress : current->host();
    return QVLogManager::boundedString(host, 253) + ":" + std::to_string(current->port);
}

// ---- Opening ----------------------------------------------------------------

void QVMASQUEAdapterSocket::initInternalSocket() {
    if (auto stream = poolStream()) {
        const std::string mine =
            adapter_chain_route_signature(underlyingProxyFactory()).value_or("");
        if (mine == poolRouteSignature()) return;
        setPoolStream(nullptr);
        stream->setDelegate({});
        stream->forceDisconnect();
    }
    auto quic = QVQUICSocket::create();
    quic->setAlpns(alpn_);
    quic->setAutoOpenDefaultStream(false);
    quic->setKeepAliveInterval(15.0);
    quic->setCertFingerprint(certFingerprint_);
    quic->setUnderlyingProxyFactory(underlyingProxyFactory());
    setSocket(quic);
}

void QVMASQUEAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    if (auto stream = poolStream()) {
        setSession(session);
        stream->setSession(session);
        stream->setDelegate(std::weak_ptr<QVSocketDelegate>(sharedSelf()));
        setStatus(QVAdapterSocketStatusConnected);
        stream->open();
        withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
        startAdapter();
        return;
    }
    QVAdapterSocket::openSocketWith(session);
    if (isCancelled()) return;
    {
        std::lock_guard lock(masqueLock_);
        internalStatus_ = InternalDialling;
    }
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) {
        // Nothing would ever connect: end here rather than wait forever.
        forceDisconnect();
        return;
    }
    quic->setAlpns(alpn_);
    quic->connectTo(serverHost_, serverPort_, true, peerName_, skipVerify_, false);
}

void QVMASQUEAdapterSocket::didConnectWith(QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    {
        std::lock_guard lock(masqueLock_);
        internalStatus_ = InternalConnectSent;
    }
    sendConnect();
}

void QVMASQUEAdapterSocket::sendConnect() {
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) {
        forceDisconnect();
        return;
    }
    qv_masque_send_client_preamble(*quic);
    const int64_t id = quic->openBidirectionalStream();
    if (id < 0) {
        forceDisconnect();
        return;
    }
    quic->setRawStreamDelegate(std::weak_ptr<QVQUICRawSocketDelegate>(sharedSelf()), id);
    {
        std::lock_guard lock(masqueLock_);
        connectStreamID_ = id;
    }
    auto current = session();
    const std::string host =
        !current ? std::string() : (current->host().empty() ? current->ipAddress : current->host());
    const int64_t port = current ? current->port : 0;
    if (!qv_masque_write_headers_frame(qv_masque_connect_headers(host, port, token_), *quic, id))
        forceDisconnect();
}

uint32_t QVMASQUEAdapterSocket::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidWriteDataStreamID;
}

// ---- Receiving on the own CONNECT stream --------------------------------------

void QVMASQUEAdapterSocket::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                                 QVQUICRawSocket*) {
    bool parsed;
    {
        std::lock_guard lock(masqueLock_);
        if (streamID != connectStreamID_ || connectStreamID_ < 0) return;
        parsed = connectResponseParsed_;
    }
    if (parsed)
        deliver(std::move(data));
    else
        handleResponseBytes(std::move(data));
}

void QVMASQUEAdapterSocket::handleResponseBytes(std::vector<uint8_t> data) {
    QVMASQUEResponseHead head;
    int64_t stream;
    bool tooLarge = false;
    std::vector<uint8_t> leftover;
    {
        std::lock_guard lock(masqueLock_);
        stream = connectStreamID_;
        responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
        if (responseBuffer_.size() > kQVMASQUEResponseHeadLimit) {
            tooLarge = true;
        } else {
            head = qv_masque_parse_response_head(responseBuffer_, stream);
            if (head.result == QVMASQUEHeadResult::Accepted) {
                connectResponseParsed_ = true;
                internalStatus_ = InternalTunnelOpen;
                leftover = std::move(responseBuffer_);
                responseBuffer_ = {};
            }
        }
    }
    if (tooLarge) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MASQUE CONNECT response exceeded 64KB destination=%s stream=%lld, "
                     "disconnecting",
                     destinationText().c_str(), static_cast<long long>(stream));
        forceDisconnect();
        return;
    }
    if (head.result == QVMASQUEHeadResult::Incomplete) return;
    if (head.result == QVMASQUEHeadResult::Rejected) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "MASQUE CONNECT rejected destination=%s stream=%lld",
                     destinationText().c_str(), static_cast<long long>(stream));
        forceDisconnect();
        return;
    }
    if (isCancelled()) return;
    setStatus(QVAdapterSocketStatusConnected);
    if (auto f = factory()) {
        const bool registered = f->registerQUICSocketFromAdapter(sharedSelf());
        std::lock_guard lock(masqueLock_);
        registeredToPool_ = registered;
    }
    withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
    if (choosed()) notifyReadyOnce();
    if (!leftover.empty()) deliver(std::move(leftover));
}

void QVMASQUEAdapterSocket::notifyReadyOnce() {
    {
        std::lock_guard lock(masqueLock_);
        if (readyNotified_ || !delegate()) return;
        readyNotified_ = true;
    }
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

void QVMASQUEAdapterSocket::deliver(std::vector<uint8_t> data) {
    std::vector<uint8_t> payload;
    {
        std::lock_guard lock(masqueLock_);
        recvBuffer_.insert(recvBuffer_.end(), data.begin(), data.end());
        payload = qv_masque_extract_data(recvBuffer_, recvFrameRemaining_, recvFrameIsData_);
    }
    if (payload.empty()) return;
    withDelegate([&](QVSocketDelegate& d) {
        d.recordDataLength(static_cast<int64_t>(payload.size()), false);
        d.didRead(std::move(payload), this);
    });
}

void QVMASQUEAdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    // The socket's byte-stream view carries only the server's streams that
    // nobody claimed (its control stream): counted, not passed on.
    QVAdapterSocket::didRead(std::move(data), from);
}

void QVMASQUEAdapterSocket::startAdapter() {
    if (poolStream()) {
        setChoosed(true);
        notifyPoolReadyIfDue();
        return;
    }
    setChoosed(true);
    if (internalStatus() == InternalTunnelOpen) notifyReadyOnce();
}

// ---- Writing ----------------------------------------------------------------

void QVMASQUEAdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled()) return;
    if (auto stream = poolStream()) {
        stream->write(std::move(data));
        return;
    }
    int64_t id;
    {
        std::lock_guard lock(masqueLock_);
        if (internalStatus_ != InternalTunnelOpen || connectStreamID_ < 0) return;
        id = connectStreamID_;
    }
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) return;
    if (!data.empty()) {
        if (auto owner = delegate()) owner->recordDataLength(int64_t(data.size()), true);
    }
    // Tagged, so that each write is reported done exactly once: the relay
    // counts one completion per write and reads on for each.
    qv_masque_write_data_frame(data, *quic, id, nextWriteTag_.fetch_add(1));
}

void QVMASQUEAdapterSocket::didWriteData(const std::vector<uint8_t>*, int64_t, QVQUICRawSocket*) {
    // Acknowledged ranges, many per write: completions are reported by tag.
}

void QVMASQUEAdapterSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    if (tag < 0) return;
    didWrite(nullptr, by);
}

void QVMASQUEAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    if (internalStatus() == InternalTunnelOpen)
        withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}

// ---- The pooled stream --------------------------------------------------------

void QVMASQUEAdapterSocket::notifyPoolReadyIfDue() {
    bool tell = false;
    {
        std::lock_guard lock(masqueLock_);
        const uint64_t current = status();
        if (poolStreamReady_ && !poolReadyNotified_ && choosed() &&
            current != QVAdapterSocketStatusDisconnecting &&
            current != QVAdapterSocketStatusDisconnected && delegate()) {
            poolReadyNotified_ = true;
            tell = true;
        }
    }
    if (tell) withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

void QVMASQUEAdapterSocket::didBecomeReadyToForwardWith(QVSocketProtocol* from) {
    {
        std::lock_guard lock(masqueLock_);
        if (!poolStream_ || from != poolStream_.get()) return;
    }
    if (isCancelled()) return;
    {
        std::lock_guard lock(masqueLock_);
        poolStreamReady_ = true;
        internalStatus_ = InternalTunnelOpen;
    }
    notifyPoolReadyIfDue();
}

void QVMASQUEAdapterSocket::didRead(std::vector<uint8_t> data, QVSocketProtocol*) {
    QVAdapterSocket::didRead({}, nullptr);
    if (!poolStream() || status() != QVAdapterSocketStatusConnected) return;
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}

void QVMASQUEAdapterSocket::didWrite(const std::vector<uint8_t>* data, QVSocketProtocol*) {
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}

void QVMASQUEAdapterSocket::recordDataLength(int64_t length, bool isSend) {
    if (auto owner = delegate()) owner->recordDataLength(length, isSend);
}

void QVMASQUEAdapterSocket::didDisconnectWith(QVSocketProtocol*,
                                              const std::optional<QVError>& error) {
    _finishDisconnectWithError(error);
}

// ---- Ends ---------------------------------------------------------------------

void QVMASQUEAdapterSocket::didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                                             QVQUICRawSocket*) {
    bool answered;
    {
        std::lock_guard lock(masqueLock_);
        if (streamID != connectStreamID_ || connectStreamID_ < 0) return;
        answered = connectResponseParsed_;
        if (answered) connectStreamID_ = -1;
    }
    if (answered || isCancelled())
        _finishDisconnectWithError(error);
    else
        forceDisconnect();
}

void QVMASQUEAdapterSocket::didDisconnectRawSocket(QVQUICRawSocket*,
                                                   const std::optional<QVError>& error) {
    _finishDisconnectWithError(error);
}

void QVMASQUEAdapterSocket::didDisconnectWith(QVTCPSocketProtocol*,
                                              const std::optional<QVError>& error) {
    _finishDisconnectWithError(error);
}

void QVMASQUEAdapterSocket::_finishDisconnectWithError(const std::optional<QVError>& error) {
    {
        std::lock_guard lock(masqueLock_);
        if (finished_) return;
        finished_ = true;
    }
    setStatus(QVAdapterSocketStatusDisconnected);
    QVConnectionPoolManager::sharedInstance().seedAdapterDidClose(shared_from_this());
    withDelegate([&](QVSocketDelegate& d) { d.didDisconnectWith(this, error); });
}

void QVMASQUEAdapterSocket::disconnect() { closeOwn(false); }
void QVMASQUEAdapterSocket::forceDisconnect() { closeOwn(true); }

void QVMASQUEAdapterSocket::closeOwn(bool force) {
    if (isCancelled()) return;
    setStatus(QVAdapterSocketStatusDisconnecting);
    if (auto stream = poolStream()) {
        if (force)
            stream->forceDisconnect();
        else
            stream->disconnect();
        return;
    }
    auto transport = socket();
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(transport);
    bool registered;
    int64_t stream;
    {
        std::lock_guard lock(masqueLock_);
        registered = registeredToPool_;
        stream = connectStreamID_;
        if (stream >= 0 && quic && (registered || !force)) connectStreamID_ = -1;
    }
    if (stream >= 0 && quic && (registered || !force)) {
        quic->removeRawStreamDelegateForStreamID(stream);
        if (force)
            quic->closeStreamID(stream);
        else
            quic->closeStreamWithFIN(stream);
    }
    if (registered) {
        // The QUIC connection belongs to the pooled connection: only this
        // CONNECT stream ends.
        _finishDisconnectWithError(std::nullopt);
        return;
    }
    if (transport) {
        if (transport->delegate().get() == static_cast<QVTCPSocketDelegate*>(this))
            transport->setDelegate({});
        if (force)
            transport->forceDisconnect();
        else
            transport->disconnect();
    }
    // With the socket's delegate cleared, only a registered CONNECT stream
    // would hear the end; without one (still dialling, or a stream already
    // let go) the adapter ends here so the owner is never left waiting.
    if (!force || stream < 0 || !quic) _finishDisconnectWithError(std::nullopt);
}
