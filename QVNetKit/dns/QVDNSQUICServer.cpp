#include "QVDNSQUICServer.h"

#include <chrono>
#include <cinttypes>

#include "QVAdapterFactoryProtocol.h"
#include "QVDNSClock.h"
#include "QVLineText.h"
#include "QVQUICRawSocket.h"
#include "QVQueueManager.h"

namespace {

// The queue-specific key marking the sender queue.
const int kSenderQueueKey = 0;

int64_t messageID(std::span<const uint8_t> message) {
    return int64_t(message[0]) << 8 | message[1];
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return qv::detail::toLowerASCII(a) == qv::detail::toLowerASCII(b);
}

// One QUIC connection of the engine, seen as the client sees connections.
// The socket calls back on its own delegate queue; the client hops onto its
// sender queue itself.
class RawSocketConnection : public QVDNSQUICConnection,
                            public QVQUICRawSocketDelegate,
                            public std::enable_shared_from_this<RawSocketConnection> {
public:
    explicit RawSocketConnection(std::shared_ptr<QVQUICRawSocket> socket)
        : socket_(std::move(socket)) {}
    ~RawSocketConnection() override { socket_->setDelegate({}); }

    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory) override {
        socket_->setUnderlyingProxyFactory(std::move(factory));
    }
    void setDelegate(std::weak_ptr<QVDNSQUICConnectionDelegate> delegate) override {
        const bool none = delegate.expired();
        {
            std::lock_guard lock(mutex_);
            owner_ = std::move(delegate);
        }
        if (none)
            socket_->setDelegate({});
        else
            socket_->setDelegate(
                std::static_pointer_cast<QVQUICRawSocketDelegate>(shared_from_this()));
    }
    void setAutoOpenDefaultStream(bool autoOpen) override {
        socket_->setAutoOpenDefaultStream(autoOpen);
    }
    void connect() override { socket_->connect(); }
    bool isConnected() const override { return socket_->isConnected(); }
    int64_t openBidirectionalStream() override { return socket_->openBidirectionalStream(); }
    void writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag) override {
        socket_->writeData(data, streamID, tag);
    }
    void closeStreamWithFIN(int64_t streamID) override { socket_->closeStreamWithFIN(streamID); }
    void closeStreamID(int64_t streamID) override { socket_->closeStreamID(streamID); }
    void forceDisconnect() override { socket_->forceDisconnect(); }

    // QVQUICRawSocketDelegate
    uint32_t respondsTo() const override {
        return QVQUICRawSocketCallbackDidReceiveStreamData |
               QVQUICRawSocketCallbackDidReceiveStreamFIN | QVQUICRawSocketCallbackDidCloseStreamID;
    }
    void didConnectRawSocket(QVQUICRawSocket*) override {
        if (auto o = owner()) o->didConnectRawSocket(this);
    }
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>& error) override {
        if (auto o = owner()) o->didDisconnectRawSocket(this, error);
    }
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        if (auto o = owner()) o->didReceiveStreamData(std::move(data), streamID, this);
    }
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket*) override {
        if (auto o = owner()) o->didReceiveStreamFINForStreamID(streamID, this);
    }
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket*) override {
        if (auto o = owner()) o->didCloseStreamID(streamID, error, this);
    }

private:
    std::shared_ptr<QVDNSQUICConnectionDelegate> owner() {
        std::lock_guard lock(mutex_);
        return owner_.lock();
    }

    const std::shared_ptr<QVQUICRawSocket> socket_;
    std::mutex mutex_;
    std::weak_ptr<QVDNSQUICConnectionDelegate> owner_;
};

}  // namespace

QVDNSQUICConnectionFactory QVDNSQUICServer::rawSocketConnectionFactory() {
    return [](const std::string& host, int64_t port, const std::string& peerName, bool skipVerify,
              const std::vector<std::string>& alpns) -> std::shared_ptr<QVDNSQUICConnection> {
        auto socket = QVQUICRawSocket::create(host, port, peerName, skipVerify, alpns);
        if (!socket) return nullptr;
        return std::make_shared<RawSocketConnection>(std::move(socket));
    };
}

std::shared_ptr<QVDNSQUICServer> QVDNSQUICServer::initWithDelegate(
    std::weak_ptr<QVDNDServerDelegate> delegate) {
    return initWithDelegate(std::move(delegate), rawSocketConnectionFactory());
}

std::shared_ptr<QVDNSQUICServer> QVDNSQUICServer::initWithDelegate(
    std::weak_ptr<QVDNDServerDelegate> delegate, QVDNSQUICConnectionFactory factory) {
    std::shared_ptr<QVDNSQUICServer> server(new QVDNSQUICServer());
    server->delegate_ = std::move(delegate);
    server->factory_ = std::move(factory);
    server->_senderFindQueue =
        QVQueueManager::createQueueWithLabel("QV.DNS.QUICServer.SenderFindQueue");
    server->_senderFindQueue->setSpecific(&kSenderQueueKey, server.get());
    return server;
}

std::vector<uint8_t> QVDNSQUICServer::encodeDoQMessage(std::span<const uint8_t> message) {
    if (message.size() >= 65536) return {};
    std::vector<uint8_t> framed;
    framed.reserve(message.size() + 2);
    framed.push_back(uint8_t(message.size() >> 8));
    framed.push_back(uint8_t(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

std::shared_ptr<QVDNDServerDelegate> QVDNSQUICServer::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVDNSQUICServer::setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void QVDNSQUICServer::setSkipCertVerify(bool flag) { _skipCertVerify = flag; }
bool QVDNSQUICServer::skipCertVerify() const { return _skipCertVerify; }

void QVDNSQUICServer::_syncOnSenderQueue(const std::function<void()>& block) const {
    if (qv::dispatch::Queue::currentSpecific(&kSenderQueueKey) == this)
        block();
    else
        _senderFindQueue->sync(block);
}

void QVDNSQUICServer::onSenderQueue(std::function<void(QVDNSQUICServer&)> work) {
    std::weak_ptr<QVDNSQUICServer> weak = weak_from_this();
    _senderFindQueue->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

std::string QVDNSQUICServer::_keyForHost(uint64_t generation, const std::string& host, int64_t port,
                                         const std::string& peerName, bool skipVerify,
                                         const std::optional<std::string>& routeKey) {
    std::string key = std::to_string(generation) + "\t" + qv::detail::toLowerASCII(host) + "\t" +
                      std::to_string(port) + "\t" + qv::detail::toLowerASCII(peerName);
    if (skipVerify) key += "\tinsecure";
    if (routeKey) key += "\tvia=" + *routeKey;
    return key;
}

// ---- Sends ------------------------------------------------------------------------------------

void QVDNSQUICServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                               const std::string& peerName) {
    sendData(data, host, port, peerName, false, nullptr, "");
}

void QVDNSQUICServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                               const std::string& peerName, bool skipCertVerify) {
    sendData(data, host, port, peerName, skipCertVerify, nullptr, "");
}

void QVDNSQUICServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                               const std::string& peerNameIn, bool skipCertVerify,
                               std::shared_ptr<QVAdapterFactoryProtocol> throughPolicy,
                               const std::string& routeKeyIn) {
    if (data.size() < 2 || port <= 0 || host.empty()) return;
    auto framed = encodeDoQMessage(data);
    if (framed.empty()) return;
    // DNS over QUIC carries message ID 0 (a stream names its query); the
    // resolver's ID goes back onto the reply.
    framed[2] = framed[3] = 0;
    const int64_t requestID = messageID(data);
    const std::string peerName = peerNameIn.empty() ? host : peerNameIn;
    _syncOnSenderQueue([&] {
        std::optional<std::string> routeKey;
        if (throughPolicy) routeKey = routeKeyIn.empty() ? throughPolicy->policyName() : routeKeyIn;
        auto request = std::make_shared<QVDNSQUICPendingRequest>();
        request->framedData = std::move(framed);
        request->host = host;
        request->peerName = peerName;
        request->port = port;
        request->requestID = requestID;
        request->skipCertVerify = skipCertVerify;
        request->routeKey = routeKey;
        if (routeKey) request->routeFactory = throughPolicy;
        request->serverKey =
            _keyForHost(_networkGeneration, host, port, peerName, skipCertVerify, routeKey);
        request->deadline = qv_dns_now() + kRequestLifetime;
        if (!_enqueueNewRequest(request)) return;
        const std::string key = request->serverKey;
        _ensureSocketForKey(key);
        auto sender = senders.find(key);
        if (sender != senders.end() && sender->second->isConnected())
            _flushQueuedRequestsForKey(key, sender->second.get());
    });
}

bool QVDNSQUICServer::_enqueueNewRequest(const RequestPtr& request) {
    const std::string& key = request->serverKey;
    const uint64_t size = request->framedData.size();
    const uint64_t count = outstandingRequestCounts.count(key) ? outstandingRequestCounts[key] : 0;
    const uint64_t bytes = outstandingByteCounts.count(key) ? outstandingByteCounts[key] : 0;
    if (count > kMaxRequestsPerKey - 1 || bytes + size > kMaxBytesPerKey ||
        _totalOutstandingBytes + size > kMaxBytesPerClient) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Dropping DoQ request for %s because the outstanding-request limit was "
                     "reached",
                     key.c_str());
        return false;
    }
    pendingRequestsByKey[key].push_back(request);
    outstandingRequestCounts[key] = count + 1;
    outstandingByteCounts[key] = bytes + size;
    _totalOutstandingBytes += size;
    return true;
}

void QVDNSQUICServer::_requeueRequest(const RequestPtr& request) {
    pendingRequestsByKey[request->serverKey].push_front(request);
}

QVDNSQUICServer::RequestPtr QVDNSQUICServer::_takeFirstPendingRequestForKey(
    const std::string& key) {
    auto it = pendingRequestsByKey.find(key);
    if (it == pendingRequestsByKey.end() || it->second.empty()) return nullptr;
    auto request = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) pendingRequestsByKey.erase(it);
    return request;
}

void QVDNSQUICServer::_finishRequest(QVDNSQUICPendingRequest& request) {
    if (request.completed) return;
    request.completed = true;
    const std::string& key = request.serverKey;
    const uint64_t size = request.framedData.size();
    uint64_t& bytes = outstandingByteCounts[key];
    bytes = bytes > size ? bytes - size : 0;
    _totalOutstandingBytes = _totalOutstandingBytes > size ? _totalOutstandingBytes - size : 0;
    auto count = outstandingRequestCounts.find(key);
    if (count == outstandingRequestCounts.end() || count->second <= 1) {
        outstandingRequestCounts.erase(key);
        outstandingByteCounts.erase(key);
        connectAttempts.erase(key);
        nextConnectTimes.erase(key);
    } else {
        --count->second;
    }
}

// ---- Connections ------------------------------------------------------------------------------

bool QVDNSQUICServer::_isCurrent(Socket* socket, std::string* keyOut) const {
    auto known = socketKeys.find(socket);
    if (known == socketKeys.end()) return false;
    auto sender = senders.find(known->second.first);
    if (sender == senders.end() || sender->second.get() != socket) return false;
    if (keyOut) *keyOut = known->second.first;
    return true;
}

void QVDNSQUICServer::_ensureSocketForKey(const std::string& key) {
    if (senders.count(key)) return;
    auto waiting = pendingRequestsByKey.find(key);
    if (waiting == pendingRequestsByKey.end() || waiting->second.empty()) return;
    const double now = qv_dns_now();
    auto next = nextConnectTimes.find(key);
    if (next != nextConnectTimes.end() && next->second > now) {
        if (scheduledReconnectKeys.insert(key).second) {
            const auto delay = std::chrono::duration_cast<qv::dispatch::Duration>(
                std::chrono::duration<double>(next->second - now));
            std::weak_ptr<QVDNSQUICServer> weak = weak_from_this();
            _senderFindQueue->after(delay, [weak, key] {
                auto self = weak.lock();
                if (!self) return;
                self->scheduledReconnectKeys.erase(key);
                self->_ensureSocketForKey(key);
            });
        }
        return;
    }
    const auto& first = waiting->second.front();
    if (first->deadline <= now || !factory_) return;
    auto socket = factory_(first->host, first->port, first->peerName,
                           first->skipCertVerify || _skipCertVerify, {"doq"});
    if (!socket) return;
    socket->setUnderlyingProxyFactory(first->routeFactory);
    socket->setDelegate(std::static_pointer_cast<QVDNSQUICConnectionDelegate>(shared_from_this()));
    socket->setAutoOpenDefaultStream(false);
    senders[key] = socket;
    socketKeys[socket.get()] = {key, socket};
    ++connectAttempts[key];
    ++_connectionsOpened;
    socket->connect();
}

void QVDNSQUICServer::_scheduleReconnectForKey(const std::string& key) {
    auto waiting = pendingRequestsByKey.find(key);
    if (waiting == pendingRequestsByKey.end() || waiting->second.empty()) return;
    uint64_t& attempts = connectAttempts[key];
    double delay = 0.25;
    if (attempts == 2) {
        delay = 0.5;
    } else if (attempts >= 3) {
        attempts = 0;
        delay = 2.0;
    }
    nextConnectTimes[key] = qv_dns_now() + delay;
    _ensureSocketForKey(key);
}

void QVDNSQUICServer::_flushQueuedRequestsForKey(const std::string& key, Socket* socket) {
    for (;;) {
        auto sender = senders.find(key);
        if (sender == senders.end() || sender->second.get() != socket || !socket->isConnected())
            return;
        auto request = _takeFirstPendingRequestForKey(key);
        if (!request) return;
        if (!_sendRequest(request, socket)) {
            _requeueRequest(request);
            return;
        }
    }
}

bool QVDNSQUICServer::_sendRequest(const RequestPtr& request, Socket* socket) {
    if (request->deadline <= qv_dns_now()) {
        _finishRequest(*request);
        return true;
    }
    const int64_t streamID = socket->openBidirectionalStream();
    if (streamID < 0) return false;
    inFlightBySocket[socket][streamID] = request;
    socket->writeData(request->framedData, streamID, kWriteTag);
    socket->closeStreamWithFIN(streamID);
    return true;
}

void QVDNSQUICServer::_retryOrFinishRequest(const RequestPtr& request) {
    if (!request->completed && request->deadline > qv_dns_now() &&
        request->retryCount < kMaxRetries) {
        ++request->retryCount;
        _requeueRequest(request);
        return;
    }
    _finishRequest(*request);
}

void QVDNSQUICServer::_disconnectUnusedConnectingSocketForKey(const std::string& key) {
    if (outstandingRequestCounts.count(key)) return;
    auto sender = senders.find(key);
    if (sender == senders.end() || sender->second->isConnected()) return;
    auto socket = sender->second;
    socket->setDelegate({});
    socket->forceDisconnect();
    senders.erase(sender);
    _forgetSocket(socket.get());
}

void QVDNSQUICServer::_forgetSocket(Socket* socket) {
    _removeAllDecodersForSocket(socket);
    inFlightBySocket.erase(socket);
    auto known = socketKeys.find(socket);
    if (known == socketKeys.end()) return;
    // Not released inside one of its own callbacks.
    _senderFindQueue->async([keep = std::move(known->second.second)] {});
    socketKeys.erase(known);
}

// ---- Decoders ---------------------------------------------------------------------------------

void QVDNSQUICServer::_removeDecoderForStreamKey(int64_t streamID, Socket* socket) {
    auto table = decodersBySocket.find(socket);
    if (table == decodersBySocket.end()) return;
    auto it = table->second.find(streamID);
    if (it == table->second.end()) return;
    const uint64_t held = it->second->retainedByteCount();
    if (_totalDecoderRetainedBytes < held) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "DoQ decoder retained-byte accounting underflow (%lu > %lu)",
                     static_cast<unsigned long>(held),
                     static_cast<unsigned long>(_totalDecoderRetainedBytes));
        _totalDecoderRetainedBytes = 0;
    } else {
        _totalDecoderRetainedBytes -= held;
    }
    table->second.erase(it);
    if (table->second.empty()) decodersBySocket.erase(table);
}

void QVDNSQUICServer::_removeAllDecodersForSocket(Socket* socket) {
    auto table = decodersBySocket.find(socket);
    if (table == decodersBySocket.end()) return;
    std::vector<int64_t> streams;
    for (const auto& [streamID, decoder] : table->second) streams.push_back(streamID);
    for (int64_t streamID : streams) _removeDecoderForStreamKey(streamID, socket);
}

void QVDNSQUICServer::_failProtocolForStreamKey(int64_t streamID, Socket* socket,
                                                const QVError& error) {
    _removeDecoderForStreamKey(streamID, socket);
    auto table = inFlightBySocket.find(socket);
    if (table == inFlightBySocket.end()) return;
    auto it = table->second.find(streamID);
    if (it == table->second.end()) return;
    auto request = it->second;
    std::string key;
    const bool current = _isCurrent(socket, &key);
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Closing invalid DoQ response stream %lld for %s: %s",
                 static_cast<long long>(streamID), request->serverKey.c_str(),
                 error.message.empty() ? "protocol error" : error.message.c_str());
    table->second.erase(it);
    if (table->second.empty()) inFlightBySocket.erase(table);
    socket->closeStreamID(streamID);
    _finishRequest(*request);
    if (current) _flushQueuedRequestsForKey(key, socket);
}

// ---- Connection callbacks ---------------------------------------------------------------------

void QVDNSQUICServer::didConnectRawSocket(Socket* sock) {
    onSenderQueue([sock](QVDNSQUICServer& self) {
        std::string key;
        if (!self._isCurrent(sock, &key)) return;
        self.nextConnectTimes.erase(key);
        self._flushQueuedRequestsForKey(key, sock);
    });
}

void QVDNSQUICServer::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                           Socket* sock) {
    if (data.empty()) return;
    onSenderQueue([sock, streamID, data = std::move(data)](QVDNSQUICServer& self) {
        std::string key;
        if (!self._isCurrent(sock, &key)) return;
        auto table = self.inFlightBySocket.find(sock);
        if (table == self.inFlightBySocket.end()) return;
        auto inFlight = table->second.find(streamID);
        if (inFlight == table->second.end()) return;

        auto& decoder = self.decodersBySocket[sock][streamID];
        if (!decoder) decoder = std::make_unique<QVDNSDoQMessageDecoder>();
        const uint64_t before = decoder->retainedByteCount();
        auto messages = decoder->appendData(data);
        const uint64_t after = decoder->retainedByteCount();
        if (after < before) {
            const uint64_t fall = before - after;
            self._totalDecoderRetainedBytes =
                self._totalDecoderRetainedBytes > fall ? self._totalDecoderRetainedBytes - fall : 0;
        } else if (after > before) {
            const uint64_t rise = after - before;
            if (self._totalDecoderRetainedBytes > UINT64_MAX - rise) {
                decoder->_failRetainedByteBudget();
            } else {
                self._totalDecoderRetainedBytes += rise;
            }
        }
        if (!decoder->protocolError() && self._totalDecoderRetainedBytes > kMaxDecoderBytes) {
            const uint64_t held = decoder->retainedByteCount();
            decoder->_failRetainedByteBudget();
            self._totalDecoderRetainedBytes =
                self._totalDecoderRetainedBytes > held ? self._totalDecoderRetainedBytes - held : 0;
        }
        if (decoder->protocolError()) {
            const QVError error = *decoder->protocolError();
            self._failProtocolForStreamKey(streamID, sock, error);
            return;
        }
        if (messages.empty()) return;
        auto request = inFlight->second;
        const int64_t replyID = messageID(messages.front());
        const int64_t wireID = messageID(std::span(request->framedData).subspan(2));
        if (replyID != wireID) {
            char text[96];
            std::snprintf(text, sizeof text, "DNS transaction ID %ld did not match request %ld",
                          long(replyID), long(wireID));
            self._failProtocolForStreamKey(streamID, sock,
                                           QVError{kQVDNSDoQMessageDecoderErrorDomain, 3, text});
            return;
        }
        table->second.erase(inFlight);
        if (table->second.empty()) self.inFlightBySocket.erase(table);
        self._removeDecoderForStreamKey(streamID, sock);
        self.connectAttempts[key] = 0;
        self._finishRequest(*request);
        auto& reply = messages.front();
        reply[0] = uint8_t(request->requestID >> 8);
        reply[1] = uint8_t(request->requestID);
        self._deliver(*request, std::move(reply));
        self._flushQueuedRequestsForKey(key, sock);
    });
}

void QVDNSQUICServer::_deliver(const QVDNSQUICPendingRequest& request, std::vector<uint8_t> reply) {
    auto d = delegate();
    if (!d) return;
    if (request.routeKey)
        d->service(this, std::move(reply), request.host, request.port, request.peerName,
                   *request.routeKey);
    else
        d->service(this, std::move(reply), request.host, request.port, request.peerName);
}

void QVDNSQUICServer::didReceiveStreamFINForStreamID(int64_t streamID, Socket* sock) {
    onSenderQueue([sock, streamID](QVDNSQUICServer& self) {
        auto table = self.inFlightBySocket.find(sock);
        if (table == self.inFlightBySocket.end() || !table->second.count(streamID)) return;
        self._failProtocolForStreamKey(
            streamID, sock,
            QVError{kQVDNSDoQMessageDecoderErrorDomain, 3,
                    "DoQ response stream ended before one complete DNS message"});
    });
}

void QVDNSQUICServer::didCloseStreamID(int64_t streamID, const std::optional<QVError>&,
                                       Socket* sock) {
    onSenderQueue([sock, streamID](QVDNSQUICServer& self) {
        self._removeDecoderForStreamKey(streamID, sock);
        RequestPtr request;
        auto table = self.inFlightBySocket.find(sock);
        if (table != self.inFlightBySocket.end()) {
            auto it = table->second.find(streamID);
            if (it != table->second.end()) {
                request = it->second;
                table->second.erase(it);
                if (table->second.empty()) self.inFlightBySocket.erase(table);
            }
        }
        if (request) self._retryOrFinishRequest(request);
        std::string key;
        if (self._isCurrent(sock, &key)) self._flushQueuedRequestsForKey(key, sock);
    });
}

void QVDNSQUICServer::didDisconnectRawSocket(Socket* sock, const std::optional<QVError>& error) {
    onSenderQueue([sock, error](QVDNSQUICServer& self) {
        auto known = self.socketKeys.find(sock);
        if (known == self.socketKeys.end()) return;
        const std::string key = known->second.first;
        const bool current = self._isCurrent(sock);
        std::vector<RequestPtr> inFlight;
        if (auto table = self.inFlightBySocket.find(sock); table != self.inFlightBySocket.end())
            for (auto& [streamID, request] : table->second) inFlight.push_back(request);
        self._forgetSocket(sock);
        // Back to the front in their original order.
        for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it)
            self._retryOrFinishRequest(*it);
        if (!current) return;
        self.senders.erase(key);
        auto waiting = self.pendingRequestsByKey.find(key);
        if (waiting == self.pendingRequestsByKey.end() || waiting->second.empty()) return;
        QVLOG_SOURCE(self, QVLogLevelWarning,
                     "DoQ socket %s disconnected with %lu request(s) still pending: %s",
                     key.c_str(), static_cast<unsigned long>(waiting->second.size()),
                     error ? error->message.c_str() : "(null)");
        self._scheduleReconnectForKey(key);
    });
}

// ---- Cancellation, heartbeat, network changes -------------------------------------------------

void QVDNSQUICServer::cancelRequestWithID(int64_t requestID, const std::string& host,
                                          int64_t port) {
    cancelRequestWithID(requestID, host, port, "", "");
}

void QVDNSQUICServer::cancelRequestWithID(int64_t requestID, const std::string& host, int64_t port,
                                          const std::string& peerName) {
    cancelRequestWithID(requestID, host, port, peerName, "");
}

bool QVDNSQUICServer::cancelRequestWithID(int64_t requestID, const std::string& host, int64_t port,
                                          const std::string& peerName,
                                          const std::string& routeKey) {
    onSenderQueue([=](QVDNSQUICServer& self) {
        auto matches = [&](const QVDNSQUICPendingRequest& r) {
            if (r.requestID != requestID || r.port != port || !equalsIgnoringCase(r.host, host))
                return false;
            if (!peerName.empty() && !equalsIgnoringCase(r.peerName, peerName)) return false;
            if (!routeKey.empty()) return r.routeKey && *r.routeKey == routeKey;
            return !r.routeKey || r.routeKey->empty();
        };
        std::vector<std::string> keys;
        for (auto& [key, list] : self.pendingRequestsByKey) {
            keys.push_back(key);
            for (auto it = list.begin(); it != list.end();) {
                if (matches(**it)) {
                    auto request = *it;
                    it = list.erase(it);
                    self._finishRequest(*request);
                } else {
                    ++it;
                }
            }
        }
        std::erase_if(self.pendingRequestsByKey,
                      [](const auto& entry) { return entry.second.empty(); });
        for (const auto& key : keys) self._disconnectUnusedConnectingSocketForKey(key);
        for (auto table = self.inFlightBySocket.begin(); table != self.inFlightBySocket.end();) {
            Socket* socket = table->first;
            for (auto it = table->second.begin(); it != table->second.end();) {
                if (!matches(*it->second)) {
                    ++it;
                    continue;
                }
                auto request = it->second;
                const int64_t streamID = it->first;
                it = table->second.erase(it);
                self._removeDecoderForStreamKey(streamID, socket);
                socket->closeStreamID(streamID);
                self._finishRequest(*request);
            }
            table = table->second.empty() ? self.inFlightBySocket.erase(table) : std::next(table);
        }
    });
    return true;
}

void QVDNSQUICServer::expiredCheckWithTime(double T) {
    onSenderQueue([T](QVDNSQUICServer& self) {
        std::vector<std::string> keys;
        for (const auto& [key, list] : self.pendingRequestsByKey) keys.push_back(key);
        for (const auto& key : keys) {
            auto list = self.pendingRequestsByKey.find(key);
            if (list == self.pendingRequestsByKey.end()) continue;
            std::deque<RequestPtr> keep;
            std::vector<RequestPtr> expired;
            for (auto& request : list->second) {
                if (request->deadline <= T)
                    expired.push_back(request);
                else
                    keep.push_back(request);
            }
            list->second = std::move(keep);
            const bool waiting = !list->second.empty();
            if (!waiting) self.pendingRequestsByKey.erase(list);
            for (auto& request : expired) self._finishRequest(*request);
            if (waiting) self._ensureSocketForKey(key);
            self._disconnectUnusedConnectingSocketForKey(key);
        }
        for (auto table = self.inFlightBySocket.begin(); table != self.inFlightBySocket.end();) {
            Socket* socket = table->first;
            for (auto it = table->second.begin(); it != table->second.end();) {
                if (it->second->deadline > T) {
                    ++it;
                    continue;
                }
                auto request = it->second;
                const int64_t streamID = it->first;
                it = table->second.erase(it);
                self._removeDecoderForStreamKey(streamID, socket);
                socket->closeStreamID(streamID);
                self._finishRequest(*request);
            }
            table = table->second.empty() ? self.inFlightBySocket.erase(table) : std::next(table);
        }
    });
}

void QVDNSQUICServer::networkChanged() {
    onSenderQueue([](QVDNSQUICServer& self) {
        ++self._networkGeneration;
        std::vector<std::shared_ptr<Socket>> sockets;
        for (auto& [socket, entry] : self.socketKeys) sockets.push_back(entry.second);
        for (auto& socket : sockets) {
            socket->setDelegate({});
            socket->forceDisconnect();
        }
        self.senders.clear();
        self.socketKeys.clear();
        std::vector<Socket*> withDecoders;
        for (auto& [socket, table] : self.decodersBySocket) withDecoders.push_back(socket);
        for (auto* socket : withDecoders) self._removeAllDecodersForSocket(socket);
        if (self._totalDecoderRetainedBytes != 0) {
            QVLOG_SOURCE(self, QVLogLevelTrace,
                         "Resetting leaked DoQ decoder retained-byte accounting (%lu)",
                         static_cast<unsigned long>(self._totalDecoderRetainedBytes));
            self._totalDecoderRetainedBytes = 0;
        }
        self._removeAllRequests();
        self.connectAttempts.clear();
        self.nextConnectTimes.clear();
        self.scheduledReconnectKeys.clear();
        self._senderFindQueue->async([sockets = std::move(sockets)] {});
    });
}

void QVDNSQUICServer::_removeAllRequests() {
    for (auto& [key, list] : pendingRequestsByKey)
        for (auto& request : list) request->completed = true;
    for (auto& [socket, table] : inFlightBySocket)
        for (auto& [streamID, request] : table) request->completed = true;
    pendingRequestsByKey.clear();
    outstandingRequestCounts.clear();
    outstandingByteCounts.clear();
    inFlightBySocket.clear();
    _totalOutstandingBytes = 0;
}

// ---- Diagnostics ------------------------------------------------------------------------------

QVDNSQUICServer::Counts QVDNSQUICServer::counts() const {
    Counts c;
    _syncOnSenderQueue([&] {
        c.connections = senders.size();
        c.connectionsOpened = _connectionsOpened;
        for (const auto& [key, count] : outstandingRequestCounts) c.unfinishedRequests += count;
        for (const auto& [key, list] : pendingRequestsByKey) c.waitingRequests += list.size();
        for (const auto& [socket, table] : inFlightBySocket) c.inFlightRequests += table.size();
        c.outstandingBytes = _totalOutstandingBytes;
        c.decoderRetainedBytes = _totalDecoderRetainedBytes;
        c.networkGeneration = _networkGeneration;
    });
    return c;
}

std::optional<double> QVDNSQUICServer::nextConnectTimeForKey(const std::string& key) const {
    std::optional<double> out;
    _syncOnSenderQueue([&] {
        if (auto it = nextConnectTimes.find(key); it != nextConnectTimes.end()) out = it->second;
    });
    return out;
}

uint64_t QVDNSQUICServer::connectAttemptsForKey(const std::string& key) const {
    uint64_t out = 0;
    _syncOnSenderQueue([&] {
        if (auto it = connectAttempts.find(key); it != connectAttempts.end()) out = it->second;
    });
    return out;
}
