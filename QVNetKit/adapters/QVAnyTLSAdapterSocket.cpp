#include "QVAnyTLSAdapterSocket.h"

#include "QVAnyTLSClient.h"
#include "QVConnectSession.h"

std::shared_ptr<QVAnyTLSAdapterSocket> QVAnyTLSAdapterSocket::initWithClient(
    const std::shared_ptr<QVAnyTLSClient>& client, const std::string& host, int64_t port) {
    std::shared_ptr<QVAnyTLSAdapterSocket> socket(new QVAnyTLSAdapterSocket());
    socket->client_ = client;
    socket->serverHost_ = host;
    socket->serverPort_ = port;
    return socket;
}

std::shared_ptr<QVAnyTLSAdapterSocket> QVAnyTLSAdapterSocket::initWithSession(
    const std::shared_ptr<QVAnyTLSSession>& session) {
    std::shared_ptr<QVAnyTLSAdapterSocket> socket(new QVAnyTLSAdapterSocket());
    if (session) {
        socket->serverHost_ = session->serverHost();
        socket->serverPort_ = session->serverPort();
        socket->tlsSession_ = session;
        session->setDelegate(std::weak_ptr<QVAnyTLSSessionDelegate>(socket));
    }
    return socket;
}

std::shared_ptr<QVAnyTLSAdapterSocket> QVAnyTLSAdapterSocket::sharedSelf() {
    return std::static_pointer_cast<QVAnyTLSAdapterSocket>(shared_from_this());
}

std::shared_ptr<QVAnyTLSSession> QVAnyTLSAdapterSocket::tlsSession() const {
    std::lock_guard lock(streamLock_);
    return tlsSession_.lock();
}

std::shared_ptr<QVAnyTLSStream> QVAnyTLSAdapterSocket::stream() const {
    std::lock_guard lock(streamLock_);
    return stream_;
}

// ---- State ----------------------------------------------------------------

bool QVAnyTLSAdapterSocket::isDisconnected() const {
    const uint64_t current = status();
    if (current == QVAdapterSocketStatusDisconnected) return true;
    return current == QVAdapterSocketStatusDisconnecting && !stream();
}

bool QVAnyTLSAdapterSocket::isCancelled() const {
    return status() == QVAdapterSocketStatusDisconnecting || isDisconnected();
}

bool QVAnyTLSAdapterSocket::supportsUnderlyingProxy() const { return !client_.expired(); }

// ---- Opening --------------------------------------------------------------

void QVAnyTLSAdapterSocket::initInternalSocket() {
    setStatus(QVAdapterSocketStatusConnecting);
    auto session = tlsSession();
    if (!session) {
        // Without its pool the leg gets no session and reports nothing.
        auto client = client_.lock();
        if (!client) return;
        session = client->getSessionWithHost(serverHost_, serverPort_, underlyingProxyFactory());
        {
            std::lock_guard lock(streamLock_);
            tlsSession_ = session;
        }
        session->setDelegate(std::weak_ptr<QVAnyTLSSessionDelegate>(sharedSelf()));
    }
    if (session->isConnected()) {
        _openStream();
        return;
    }
    session->startSession();
    // A session closed before this leg became its delegate never reports
    // again: the leg ends here instead of waiting for it.
    if (!session->connecting() && !session->isConnected()) sessionDidDisconnect(session.get());
}

void QVAnyTLSAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> session) {
    QVAdapterSocket::openSocketWith(session);
    if (isCancelled() || !session) return;
    {
        std::lock_guard lock(streamLock_);
        tmpHost_ = session->ipAddress.empty() ? session->host() : session->ipAddress;
        tmpPort_ = session->port;
        destinationKnown_ = true;
    }
    _connectStreamIfReady();
}

void QVAnyTLSAdapterSocket::_openStream() {
    auto session = tlsSession();
    if (!session) return;
    std::shared_ptr<QVAnyTLSStream> stream;
    {
        // Checked under the lock `disconnect` takes to find the stream, so a
        // stream opened here is always the one a closing leg closes.
        std::lock_guard lock(streamLock_);
        const uint64_t current = status();
        if (streamOpened_ || current == QVAdapterSocketStatusDisconnecting ||
            current == QVAdapterSocketStatusDisconnected)
            return;
        streamOpened_ = true;
        stream_ = session->createNewStream();
        stream = stream_;
    }
    if (!stream) {
        // The session has used up its stream ids; it can carry no more.
        setStatus(QVAdapterSocketStatusDisconnected);
        session->disconnect();
        withDelegate([&](QVSocketDelegate& d) {
            d.didDisconnectWith(
                this, QVError{QVAnyTLSStream::kErrorDomain, QVAnyTLSStream::kErrorCodeClosed,
                              "AnyTLS session has no stream ids left"});
        });
        return;
    }
    stream->setDelegate(std::weak_ptr<QVAnyTLSStreamDelegate>(sharedSelf()));
    stream->openStream();
    _connectStreamIfReady();
}

void QVAnyTLSAdapterSocket::_connectStreamIfReady() {
    std::shared_ptr<QVAnyTLSStream> stream;
    std::string host;
    int64_t port = 0;
    {
        std::lock_guard lock(streamLock_);
        if (!stream_ || !destinationKnown_ || destinationSent_) return;
        destinationSent_ = true;
        stream = stream_;
        host = tmpHost_;
        port = tmpPort_;
    }
    stream->connectToHost(host, port);
}

void QVAnyTLSAdapterSocket::sessionDidConnect(QVAnyTLSSession*) { _openStream(); }

void QVAnyTLSAdapterSocket::sessionDidDisconnect(QVAnyTLSSession*) {
    withDelegate([&](QVSocketDelegate& d) { d.didDisconnectWith(this, std::nullopt); });
}

// ---- Relaying -------------------------------------------------------------

void QVAnyTLSAdapterSocket::didConnectWith(QVAnyTLSStream*) {
    setStatus(QVAdapterSocketStatusConnected);
    {
        // A pooled session opens the stream before the owner sets itself as
        // delegate, and the server may answer in between.
        std::lock_guard lock(streamLock_);
        if (!delegate()) {
            connectUnheard_ = true;
            return;
        }
    }
    withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
}

void QVAnyTLSAdapterSocket::setDelegate(std::weak_ptr<QVSocketDelegate> owner) {
    QVAdapterSocket::setDelegate(std::move(owner));
    bool deliver = false;
    {
        std::lock_guard lock(streamLock_);
        deliver = connectUnheard_ && delegate();
        if (deliver) connectUnheard_ = false;
    }
    if (deliver) withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
}

void QVAnyTLSAdapterSocket::startAdapter() {
    setChoosed(true);
    withDelegate([&](QVSocketDelegate& d) { d.didBecomeReadyToForwardWith(this); });
}

void QVAnyTLSAdapterSocket::readData() {
    if (isCancelled()) return;
    if (auto s = stream()) s->readData();
}

void QVAnyTLSAdapterSocket::write(std::vector<uint8_t> data) {
    if (isCancelled()) return;
    auto s = stream();
    if (!s) return;
    if (!data.empty()) {
        if (auto owner = delegate()) owner->recordDataLength(int64_t(data.size()), true);
    }
    s->write(data);
}

void QVAnyTLSAdapterSocket::didRead(std::vector<uint8_t> data, QVAnyTLSStream*) {
    countRead(data.size());
    withDelegate([&](QVSocketDelegate& d) { d.didRead(std::move(data), this); });
}

void QVAnyTLSAdapterSocket::didWriteBy(QVAnyTLSStream*) {
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}

// ---- Closing --------------------------------------------------------------

void QVAnyTLSAdapterSocket::disconnect() {
    if (isCancelled()) return;
    setStatus(QVAdapterSocketStatusDisconnecting);
    if (auto s = stream()) s->disconnect();
}

void QVAnyTLSAdapterSocket::forceDisconnect() { disconnect(); }

void QVAnyTLSAdapterSocket::didDisconnectWith(QVAnyTLSStream*,
                                              const std::optional<QVError>& error) {
    setStatus(QVAdapterSocketStatusDisconnected);
    {
        std::lock_guard lock(streamLock_);
        stream_.reset();
    }
    withDelegate([&](QVSocketDelegate& d) { d.didDisconnectWith(this, error); });
}
