#include "QVGCDHTTPServer.h"

#include <algorithm>

#include "QVGCDTCPSocket.h"
#include "QVQueueManager.h"

QVGCDHTTPServer::QVGCDHTTPServer()
    : listenerCallbackQueue_(
          QVOperationQueue::create("com.quavex.qvnetkit.gcd-http-listener-callbacks", 2)),
      budget_(QVHTTPServerResourceBudget::initWithResidentByteLimit(33554432, 64, 4)) {}

QVGCDHTTPServer::~QVGCDHTTPServer() {
    std::shared_ptr<GCDStreamSocket> listening;
    std::vector<std::shared_ptr<QVHTTPSession>> open;
    {
        std::lock_guard lock(monitor_);
        listening = std::move(listener_);
        open = std::move(sessions_);
    }
    for (auto& s : open) {
        s->setDelegate({});
        s->close();
    }
    if (listening) {
        listening->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        listening->disconnect();
    }
}

std::shared_ptr<QVGCDHTTPServer> QVGCDHTTPServer::init() {
    return std::shared_ptr<QVGCDHTTPServer>(new QVGCDHTTPServer());
}

std::shared_ptr<QVGCDHTTPServer> QVGCDHTTPServer::initWithPort(
    int64_t port, std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    auto server = init();
    server->startWithPort(port, std::move(delegate));
    return server;
}

std::shared_ptr<QVGCDHTTPServer> QVGCDHTTPServer::initWithDelegate(
    std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    return initWithPort(0, std::move(delegate));
}

void QVGCDHTTPServer::startWithDelegate(std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    startWithPort(0, std::move(delegate));
}

void QVGCDHTTPServer::startWithPort(int64_t port, std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    startWithInterface(std::nullopt, port, std::move(delegate));
}

void QVGCDHTTPServer::startWithInterface(const std::optional<std::string>& interface, int64_t port,
                                         std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    _performListenerLifecycleOperation(
        [&] { _startWithInterface(interface, port, std::move(delegate)); });
}

void QVGCDHTTPServer::stop() {
    _performListenerLifecycleOperation([&] { _stop(); });
}

void QVGCDHTTPServer::_performListenerLifecycleOperation(const std::function<void()>& operation) {
    std::lock_guard lock(listenerLifecycleLock_);
    try {
        operation();
    } catch (...) {
        // The lock is released either way; nothing escapes the server.
    }
}

bool QVGCDHTTPServer::isRunning() const {
    std::lock_guard lock(monitor_);
    return listener_ != nullptr;
}

int64_t QVGCDHTTPServer::listenOnPort() const {
    std::shared_ptr<GCDStreamSocket> l;
    {
        std::lock_guard lock(monitor_);
        l = listener_;
    }
    return l ? int64_t(l->localPort()) : -1;
}

size_t QVGCDHTTPServer::sessionCount() const {
    std::lock_guard lock(monitor_);
    return sessions_.size();
}

bool QVGCDHTTPServer::_listenerIsCurrentForGeneration(const GCDStreamSocket* l,
                                                      uint64_t generation) const {
    std::lock_guard lock(monitor_);
    return l && listener_.get() == l && generation == listenerLifecycleGeneration_;
}

std::shared_ptr<GCDStreamSocket> QVGCDHTTPServer::_newListener() {
    auto queue = QVQueueManager::getQueue();
    return GCDStreamSocket::create(
        std::weak_ptr<GCDStreamSocketDelegate>(
            std::static_pointer_cast<GCDStreamSocketDelegate>(shared_from_this())),
        queue, queue);
}

std::shared_ptr<GCDStreamSocket> QVGCDHTTPServer::listener() {
    std::lock_guard lock(monitor_);
    if (!listener_) listener_ = _newListener();
    return listener_;
}

void QVGCDHTTPServer::dropListener(const std::shared_ptr<GCDStreamSocket>& socket) {
    if (!socket) return;
    socket->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
    socket->disconnect();
    std::lock_guard lock(monitor_);
    if (listener_ == socket) listener_.reset();
}

void QVGCDHTTPServer::_startWithInterface(const std::optional<std::string>& interface, int64_t port,
                                          std::weak_ptr<QVGCDHTTPServerDelegate> delegate) {
    if (uint64_t(port) >= 65536) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP server port %ld is outside 0...%u", long(port),
                     65535u);
        return;
    }
    _stop();
    {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(delegate);
    }
    {
        std::lock_guard lock(monitor_);
        sessions_.clear();
    }
    auto l = listener();
    uint64_t generation;
    {
        std::lock_guard lock(monitor_);
        ++listenerLifecycleGeneration_;
        generation = listenerLifecycleGeneration_;
    }
    budget_->updateResidentByteLimit(maximumResidentRequestBytes, maximumPendingRequestHandlers,
                                     maximumConcurrentRequestHandlers);
    if (!_listenerIsCurrentForGeneration(l.get(), generation)) {
        dropListener(l);
        return;
    }
    QVError error;
    error.domain.clear();
    bool accepted;
    if (!interface || interface->empty() || *interface == "0.0.0.0") {
        accepted = l->acceptOnPort(uint16_t(port), &error);
    } else {
        accepted = l->acceptOnInterface(interface, uint16_t(port), &error);
    }
    if (accepted && error.domain.empty() && _listenerIsCurrentForGeneration(l.get(), generation)) {
        _enqueueOnPort(int64_t(l->localPort()), l, generation);
        return;
    }
    if (error.domain.empty()) error = QVError{QVPOSIXErrorDomain, 5, "Input/output error"};
    QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP server start failed: %s",
                 QVLogManager::errorSummary(error, 256).c_str());
    dropListener(l);
}

void QVGCDHTTPServer::_stop() {
    {
        std::lock_guard lock(delegateMutex_);
        delegate_.reset();
    }
    std::shared_ptr<GCDStreamSocket> l;
    std::vector<std::shared_ptr<QVHTTPSession>> open;
    {
        std::lock_guard lock(monitor_);
        ++listenerLifecycleGeneration_;
        l = std::move(listener_);
        listener_.reset();
        open = std::move(sessions_);
        sessions_.clear();
    }
    for (auto& s : open) {
        s->setDelegate({});
        s->close();
    }
    if (l) {
        l->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        l->disconnect();
    }
}

void QVGCDHTTPServer::_enqueueOnPort(int64_t port, std::shared_ptr<GCDStreamSocket> l,
                                     uint64_t generation) {
    {
        std::lock_guard lock(monitor_);
        if (!(l && listener_ == l && generation == listenerLifecycleGeneration_) ||
            pendingListenerCallbacks_ >= 16)
            return;
        ++pendingListenerCallbacks_;
    }
    std::weak_ptr<QVGCDHTTPServer> weak = shared_from_this();
    std::weak_ptr<GCDStreamSocket> weakListener = l;
    listenerCallbackQueue_->addOperationWithBlock([weak, weakListener, port, generation] {
        auto self = weak.lock();
        if (!self) return;
        auto listening = weakListener.lock();
        try {
            if (listening && self->_listenerIsCurrentForGeneration(listening.get(), generation)) {
                std::shared_ptr<QVGCDHTTPServerDelegate> d;
                {
                    std::lock_guard lock(self->delegateMutex_);
                    d = self->delegate_.lock();
                }
                if (d && self->_listenerIsCurrentForGeneration(listening.get(), generation))
                    d->HTTPServer(self.get(), port);
            }
        } catch (...) {
        }
        std::lock_guard lock(self->monitor_);
        if (self->pendingListenerCallbacks_ > 0) --self->pendingListenerCallbacks_;
    });
}

// ---- Listening socket callbacks --------------------------------------------------------

qv::dispatch::QueuePtr QVGCDHTTPServer::newSocketQueueForConnectionFromAddress(
    std::span<const uint8_t>, GCDStreamSocket*) {
    return QVQueueManager::getNewSerialQueue();
}

void QVGCDHTTPServer::socketDidAcceptNewSocket(GCDStreamSocket* l,
                                               std::shared_ptr<GCDStreamSocket> newSocket) {
    if (!newSocket) return;
    newSocket->setAutoDisconnectOnClosedReadStream(false);
    auto wrapper = QVGCDTCPSocket::createWithSocket(newSocket);
    auto session = QVHTTPSession::initWithSocket(wrapper);
    session->headerReadTimeout = headerReadTimeout;
    session->bodyReadTimeout = bodyReadTimeout;
    session->handlerResponseTimeout = handlerResponseTimeout;
    session->maxRequestHeaderSize = maximumRequestHeaderSize;
    session->maxRequestBodySize = maximumRequestBodySize;
    session->resourceBudget = budget_;
    session->peerAddress = newSocket->connectedHost().value_or("");
    bool current = false, admitted = false;
    std::shared_ptr<QVHTTPSession> evicted;
    {
        std::lock_guard lock(monitor_);
        current = listener_.get() == l;
        if (current) {
            const uint64_t cap = std::max<uint64_t>(maximumConcurrentSessions, 1);
            const uint64_t perPeer =
                maximumSessionsPerPeer ? std::min(maximumSessionsPerPeer, cap) : cap;
            // Sessions that are closing are on their way out and take no place.
            uint64_t live = 0, peerReading = 0;
            for (const auto& s : sessions_) {
                live += !s->_isClosingOrClosed();
                peerReading += s->isReadingHead() && s->peerAddress == session->peerAddress;
            }
            // Room is made from the oldest session still reading its head: of
            // the same peer when that peer holds its share of slow sessions,
            // else of anyone.
            const bool peerFull = peerReading >= perPeer, tableFull = live >= cap;
            if (peerFull || tableFull) {
                auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
                    return s->isReadingHead() &&
                           (!peerFull || s->peerAddress == session->peerAddress);
                });
                if (it != sessions_.end()) {
                    evicted = std::move(*it);
                    sessions_.erase(it);
                }
            }
            admitted = (!peerFull && !tableFull) || evicted;
            if (admitted) {
                session->setDelegate(
                    std::static_pointer_cast<QVHTTPSessionDelegate>(shared_from_this()));
                sessions_.push_back(session);
                QVQueueManager::executeOnInstanceQueueAsynchronizedly(
                    wrapper->_queue(), [session] { session->open(); });
            }
        }
    }
    if (evicted) {
        QVLOG_SOURCE(*this, QVLogLevelVerbose,
                     "HTTP server full: closing the oldest connection still sending its head");
        evicted->close();  // its disconnect finds it gone from the table
    }
    if (!current) {
        session->close();
    } else if (!admitted) {
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(
            wrapper->_queue(), [session] { session->refuseForCapacity(); });
    }
}

void QVGCDHTTPServer::socketDidDisconnect(GCDStreamSocket* sock, const std::optional<QVError>&) {
    std::lock_guard lock(monitor_);
    if (sock && listener_.get() == sock) {
        listener_.reset();
        ++listenerLifecycleGeneration_;
    }
}

// ---- Session delegate ------------------------------------------------------------------------

QVHTTPSessionResponse::Ptr QVGCDHTTPServer::responseMethod(
    const std::string& method, const std::string& path,
    const std::optional<std::vector<uint8_t>>& body) {
    std::shared_ptr<QVGCDHTTPServerDelegate> d;
    {
        std::lock_guard lock(delegateMutex_);
        d = delegate_.lock();
    }
    return d ? d->HTTPServer(this, method, path, body) : nullptr;
}

QVHTTPSessionResponse::Ptr QVGCDHTTPServer::responseMethod(
    const std::string& method, const std::string& path, const QVHTTPHeaders& headers,
    const std::optional<std::vector<uint8_t>>& body) {
    std::shared_ptr<QVGCDHTTPServerDelegate> d;
    {
        std::lock_guard lock(delegateMutex_);
        d = delegate_.lock();
    }
    if (!d) return nullptr;
    if (d->implementsHeadersForm()) return d->HTTPServer(this, method, path, headers, body);
    return d->HTTPServer(this, method, path, body);
}

void QVGCDHTTPServer::responseMethod(const std::string& method, const std::string& path,
                                     const QVHTTPHeaders& headers,
                                     const std::optional<std::vector<uint8_t>>& body,
                                     QVHTTPResponseCompletion complete) {
    std::shared_ptr<QVGCDHTTPServerDelegate> d;
    {
        std::lock_guard lock(delegateMutex_);
        d = delegate_.lock();
    }
    if (!d) {
        complete(nullptr);
        return;
    }
    if (d->implementsAsynchronousForm()) {
        d->HTTPServer(this, method, path, headers, body, std::move(complete));
        return;
    }
    complete(responseMethod(method, path, headers, body));
}

void QVGCDHTTPServer::didDisconnect(QVHTTPSession* session) {
    std::shared_ptr<QVHTTPSession> removed;  // released outside the monitor
    std::lock_guard lock(monitor_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [session](const auto& s) { return s.get() == session; });
    if (it != sessions_.end()) {
        removed = std::move(*it);
        sessions_.erase(it);
    }
}
