#include "QVHysteria2AdapterSocket.h"

#include <typeinfo>

#include "QVConnectSession.h"
#include "QVConnectionPoolManager.h"
#include "QVHysteria2AdapterFactory.h"
#include "QVHysteria2Wire.h"
#include "QVQUICSocket.h"
#include "QVQueueManager.h"
#include "adapter_chain.h"

using namespace qv::hysteria2;

std::shared_ptr<QVHysteria2AdapterSocket> QVHysteria2AdapterSocket::initWithHost(
    std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
    std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, uint64_t /*upMbps*/,
    uint64_t downMbps) {
    std::shared_ptr<QVHysteria2AdapterSocket> s(new QVHysteria2AdapterSocket());
    s->peerName_ = peerName.empty() ? host : std::move(peerName);
    s->serverHost_ = std::move(host);
    s->serverPort_ = port;
    s->auth_ = std::move(auth);
    s->skipVerify_ = skipVerify;
    s->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
    s->obfsKey_ = std::move(obfsKey);
    s->downMbps_ = downMbps;
    return s;
}

std::shared_ptr<QVHysteria2AdapterSocket> QVHysteria2AdapterSocket::sharedSelf() {
    return std::static_pointer_cast<QVHysteria2AdapterSocket>(shared_from_this());
}

// ---- Accessors --------------------------------------------------------------

std::shared_ptr<QVMuxStream> QVHysteria2AdapterSocket::poolStream() const {
    std::lock_guard lock(h2Lock_);
    return poolStream_;
}
void QVHysteria2AdapterSocket::setPoolStream(std::shared_ptr<QVMuxStream> stream) {
    std::lock_guard lock(h2Lock_);
    poolStream_ = std::move(stream);
}
std::string QVHysteria2AdapterSocket::poolRouteSignature() const {
    std::lock_guard lock(h2Lock_);
    return poolRouteSignature_;
}
void QVHysteria2AdapterSocket::setPoolRouteSignature(std::string signature) {
    std::lock_guard lock(h2Lock_);
    poolRouteSignature_ = std::move(signature);
}
std::shared_ptr<QVHysteria2AdapterFactory> QVHysteria2AdapterSocket::factory() const {
    std::lock_guard lock(h2Lock_);
    return factory_.lock();
}
void QVHysteria2AdapterSocket::setFactory(std::weak_ptr<QVHysteria2AdapterFactory> factory) {
    std::lock_guard lock(h2Lock_);
    factory_ = std::move(factory);
}
uint64_t QVHysteria2AdapterSocket::internalStatus() const {
    std::lock_guard lock(h2Lock_);
    return internalStatus_;
}
bool QVHysteria2AdapterSocket::registeredToPool() const {
    std::lock_guard lock(h2Lock_);
    return registeredToPool_;
}

bool QVHysteria2AdapterSocket::isDisconnected() const {
    const uint64_t current = status();
    if (current == QVAdapterSocketStatusDisconnected) return true;
    std::lock_guard lock(h2Lock_);
    return current == QVAdapterSocketStatusDisconnecting && finished_;
}

bool QVHysteria2AdapterSocket::isCancelled() const {
    const uint64_t current = status();
    return current == QVAdapterSocketStatusDisconnecting ||
           current == QVAdapterSocketStatusDisconnected;
}

// ---- Opening ----------------------------------------------------------------

void QVHysteria2AdapterSocket::initInternalSocket() {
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
    quic->setObfsKey(obfsKey_);
    quic->setEnableObfuscation(!obfsKey_.empty());
    quic->setUnderlyingProxyFactory(underlyingProxyFactory());
    setSocket(quic);
}

void QVHysteria2AdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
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
    auto transport = socket();
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(transport);
    if (!quic) {
        const QVTCPSocketProtocol* handed = transport.get();
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Hysteria2 adapter was handed a %s instead of a QUIC socket, disconnecting",
                     handed ? typeid(*handed).name() : "nil");
        _finishDisconnectWithError(std::nullopt);
        return;
    }
    quic->setAlpns(alpn_);
    quic->connectTo(serverHost_, serverPort_, true, peerName_, skipVerify_, false);
}

void QVHysteria2AdapterSocket::didConnectWith(QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    {
        std::lock_guard lock(h2Lock_);
        internalStatus_ = InternalAuthenticating;
    }
    _sendHTTP3Auth();
}

void QVHysteria2AdapterSocket::_sendHTTP3Auth() {
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) return;
    const AuthStreams streams = openAuthStreams(*quic);
    const auto frame = authRequestFrame(auth_, downMbps_);
    if (streams.request < 0 || !frame) {
        forceDisconnect();
        return;
    }
    quic->setRawStreamDelegate(std::weak_ptr<QVQUICRawSocketDelegate>(sharedSelf()),
                               streams.request);
    {
        std::lock_guard lock(h2Lock_);
        authStreamID_ = streams.request;
    }
    quic->writeData(*frame, streams.request, -1);
    quic->closeStreamWithFIN(streams.request);
}

uint32_t QVHysteria2AdapterSocket::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidWriteDataStreamID;
}

void QVHysteria2AdapterSocket::_handleAuthBytes(std::vector<uint8_t> data) {
    bool tooLarge = false;
    {
        std::lock_guard lock(h2Lock_);
        if (responseBuffer_.size() + data.size() > kAuthBufferLimit)
            tooLarge = true;
        else
            responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
    }
    if (tooLarge) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Hysteria2 auth response exceeded 64KB, disconnecting");
        forceDisconnect();
        return;
    }
    _tryParseAuthResponse();
}

void QVHysteria2AdapterSocket::_tryParseAuthResponse() {
    ParseResult result;
    int64_t authStream = -1;
    {
        std::lock_guard lock(h2Lock_);
        if (internalStatus_ != InternalAuthenticating) return;
        result = parseAuthResponse(responseBuffer_);
        if (result == ParseResult::Success) {
            internalStatus_ = InternalEstablished;
            responseBuffer_ = {};
            tcpResponseParsed_ = false;
            authStream = authStreamID_;
        }
    }
    if (result == ParseResult::Wait) return;
    if (result == ParseResult::Failure) {
        forceDisconnect();
        return;
    }
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (quic) quic->removeRawStreamDelegateForStreamID(authStream);
    setStatus(QVAdapterSocketStatusConnected);
    if (auto f = factory()) {
        const bool registered = f->registerQUICSocketFromAdapter(sharedSelf());
        std::lock_guard lock(h2Lock_);
        registeredToPool_ = registered;
    }
    if (delegate()) {
        withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
        if (choosed()) _sendTCPRequest();
    }
}

void QVHysteria2AdapterSocket::startAdapter() {
    auto stream = poolStream();
    if (stream) {
        setChoosed(true);
        notifyPoolReadyIfDue();
        return;
    }
    setChoosed(true);
    if (internalStatus() == InternalEstablished) _sendTCPRequest();
}

void QVHysteria2AdapterSocket::_sendTCPRequest() {
    auto current = session();
    if (!current) return;
    const std::string host = current->ipAddress.empty() ? current->host() : current->ipAddress;
    if (host.empty() || current->port < 1) return;
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) return;
    {
        // Sent once: both the authentication's end and the owner's choice
        // may come here, on different queues at the same time, so the
        // request is claimed before the stream is opened.
        std::lock_guard lock(h2Lock_);
        if (tcpRequestClaimed_ || dataStreamID_ >= 0 || finished_) return;
        tcpRequestClaimed_ = true;
    }
    const int64_t id = quic->openBidirectionalStream();
    if (id < 0) {
        forceDisconnect();
        return;
    }
    {
        std::lock_guard lock(h2Lock_);
        dataStreamID_ = id;
        responseBuffer_ = {};
    }
    quic->setRawStreamDelegate(std::weak_ptr<QVQUICRawSocketDelegate>(sharedSelf()), id);
    quic->writeData(tcpRequest(host, current->port), id, -1);
}

// ---- Receiving --------------------------------------------------------------

void QVHysteria2AdapterSocket::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                                    QVQUICRawSocket*) {
    uint64_t state;
    int64_t authStream, dataStream;
    bool parsed;
    {
        std::lock_guard lock(h2Lock_);
        state = internalStatus_;
        authStream = authStreamID_;
        dataStream = dataStreamID_;
        parsed = tcpResponseParsed_;
    }
    if (state == InternalAuthenticating && streamID == authStream) {
        _handleAuthBytes(std::move(data));
        return;
    }
    if (state != InternalEstablished || streamID != dataStream) return;
    if (parsed) {
        countRead(data.size());
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
        return;
    }
    bool tooLarge = false;
    {
        std::lock_guard lock(h2Lock_);
        if (data.size() > kStreamBufferLimit - responseBuffer_.size())
            tooLarge = true;
        else
            responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
    }
    if (tooLarge) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Hysteria2 TCP response exceeded its platform buffer limit, disconnecting");
        forceDisconnect();
        return;
    }
    _tryParseTCPResponse();
}

void QVHysteria2AdapterSocket::_tryParseTCPResponse() {
    TCPResponse response;
    std::vector<uint8_t> leftover;
    {
        std::lock_guard lock(h2Lock_);
        response = parseTCPResponse(responseBuffer_);
        if (response.result == ParseResult::Success && response.status == 0x00) {
            tcpResponseParsed_ = true;
            leftover.assign(responseBuffer_.begin() + static_cast<ptrdiff_t>(response.consumed),
                            responseBuffer_.end());
            responseBuffer_ = {};
        }
    }
    if (response.result == ParseResult::Wait) return;
    if (response.result == ParseResult::Failure) {
        if (response.error == TCPResponse::Error::MessageTooLarge)
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Hysteria2 frame too large: %llu",
                         static_cast<unsigned long long>(response.length));
        else
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Hysteria2 padding too large: %llu",
                         static_cast<unsigned long long>(response.length));
        forceDisconnect();
        return;
    }
    if (response.status != 0x00) {
        forceDisconnect();
        return;
    }
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
    if (!leftover.empty()) {
        countRead(leftover.size());
        withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(leftover), this); });
    }
}

void QVHysteria2AdapterSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    // The stream socket's own read path carries nothing here: every stream
    // this adapter uses is registered, and the default stream is not opened.
    // Bytes that still come this way during the authentication are read as
    // its answer.
    QVAdapterSocket::didRead({}, nullptr);
    if (internalStatus() == InternalAuthenticating) _handleAuthBytes(std::move(data));
}

// ---- Writing ----------------------------------------------------------------

void QVHysteria2AdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled()) return;
    if (auto stream = poolStream()) {
        stream->write(std::move(data));
        return;
    }
    int64_t id;
    {
        std::lock_guard lock(h2Lock_);
        if (internalStatus_ != InternalEstablished || dataStreamID_ < 0) return;
        id = dataStreamID_;
    }
    auto quic = std::dynamic_pointer_cast<QVQUICSocket>(socket());
    if (!quic) return;
    if (!data.empty()) {
        if (auto owner = delegate()) owner->recordDataLength(int64_t(data.size()), true);
    }
    // Tagged, so that each write is reported done exactly once: the relay
    // counts one completion per write and reads on for each.
    quic->writeData(data, id, nextWriteTag_.fetch_add(1));
}

void QVHysteria2AdapterSocket::didWriteData(const std::vector<uint8_t>*, int64_t,
                                            QVQUICRawSocket*) {
    // Acknowledged ranges, many per write: completions are reported by tag.
}

void QVHysteria2AdapterSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    if (tag < 0) return;
    didWrite(nullptr, by);
}

void QVHysteria2AdapterSocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVAdapterSocket::didWrite(data, by);
    if (internalStatus() == InternalEstablished)
        withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}

// ---- The pool stream ----------------------------------------------------------

void QVHysteria2AdapterSocket::notifyPoolReadyIfDue() {
    bool tell = false;
    {
        std::lock_guard lock(h2Lock_);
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

void QVHysteria2AdapterSocket::didBecomeReadyToForwardWith(QVSocketProtocol* from) {
    {
        std::lock_guard lock(h2Lock_);
        if (!poolStream_ || from != poolStream_.get()) return;
    }
    if (isCancelled()) return;
    {
        std::lock_guard lock(h2Lock_);
        poolStreamReady_ = true;
        internalStatus_ = InternalEstablished;
    }
    notifyPoolReadyIfDue();
}

void QVHysteria2AdapterSocket::didRead(std::vector<uint8_t> data, QVSocketProtocol*) {
    countRead(data.size());
    if (internalStatus() != InternalEstablished) return;
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}

void QVHysteria2AdapterSocket::didWrite(const std::vector<uint8_t>* data, QVSocketProtocol*) {
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(data, this); });
}

void QVHysteria2AdapterSocket::recordDataLength(int64_t length, bool isSend) {
    if (auto owner = delegate()) owner->recordDataLength(length, isSend);
}

void QVHysteria2AdapterSocket::didDisconnectWith(QVSocketProtocol*,
                                                 const std::optional<QVError>& error) {
    _finishDisconnectWithError(error);
}

// ---- Ends -----------------------------------------------------------------------

void QVHysteria2AdapterSocket::didCloseStreamID(int64_t streamID,
                                                const std::optional<QVError>& error,
                                                QVQUICRawSocket*) {
    uint64_t state;
    int64_t authStream, dataStream;
    {
        std::lock_guard lock(h2Lock_);
        state = internalStatus_;
        authStream = authStreamID_;
        dataStream = dataStreamID_;
        if (state == InternalEstablished && streamID == dataStream) dataStreamID_ = -1;
    }
    if (state == InternalEstablished && streamID == dataStream) {
        _finishDisconnectWithError(error);
    } else if (state == InternalAuthenticating && streamID == authStream) {
        _failAuthenticationWithError(error);
    }
}

void QVHysteria2AdapterSocket::didDisconnectRawSocket(QVQUICRawSocket*,
                                                      const std::optional<QVError>& error) {
    _failAuthenticationWithError(error);
}

void QVHysteria2AdapterSocket::didDisconnectWith(QVTCPSocketProtocol*,
                                                 const std::optional<QVError>& error) {
    _finishDisconnectWithError(error);
}

void QVHysteria2AdapterSocket::_failAuthenticationWithError(const std::optional<QVError>& error) {
    {
        std::lock_guard lock(h2Lock_);
        if (internalStatus_ != InternalAuthenticating) return;
        internalStatus_ = InternalIdle;
    }
    _finishDisconnectWithError(error);
}

void QVHysteria2AdapterSocket::_finishDisconnectWithError(const std::optional<QVError>& error) {
    {
        std::lock_guard lock(h2Lock_);
        if (finished_) return;
        finished_ = true;
    }
    setStatus(QVAdapterSocketStatusDisconnected);
    QVConnectionPoolManager::sharedInstance().seedAdapterDidClose(shared_from_this());
    withDelegate([&](QVSocketDelegate& d) { d.didDisconnectWith(this, error); });
}

void QVHysteria2AdapterSocket::disconnect() { closeOwn(false); }
void QVHysteria2AdapterSocket::forceDisconnect() { closeOwn(true); }

void QVHysteria2AdapterSocket::closeOwn(bool force) {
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
    int64_t dataStream, authStream;
    uint64_t state;
    {
        std::lock_guard lock(h2Lock_);
        registered = registeredToPool_;
        dataStream = dataStreamID_;
        authStream = authStreamID_;
        state = internalStatus_;
        if (registered && dataStream >= 0 && quic) dataStreamID_ = -1;
    }
    if (registered) {
        // The QUIC connection belongs to the pooled connection now: only
        // this connection's own stream ends.
        if (dataStream >= 0 && quic) {
            quic->removeRawStreamDelegateForStreamID(dataStream);
            if (force)
                quic->closeStreamID(dataStream);
            else
                quic->closeStreamWithFIN(dataStream);
        }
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
    // The end is heard through the close of a registered stream; with none
    // registered (still dialling, or no stream could be opened) nothing
    // would ever report it, so the adapter ends here.
    const bool streamWillReport = (state == InternalAuthenticating && authStream >= 0) ||
                                  (state == InternalEstablished && dataStream >= 0);
    if (!streamWillReport || !quic) _finishDisconnectWithError(std::nullopt);
}
