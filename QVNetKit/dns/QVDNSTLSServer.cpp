#include "QVDNSTLSServer.h"

#include <climits>

#include "QVDNSClock.h"
#include "QVLineText.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

namespace {

// The queue-specific key marking the sender queue.
const int kSenderQueueKey = 0;

}  // namespace

std::shared_ptr<QVDNSTLSServer> QVDNSTLSServer::initWithDelegate(
    std::weak_ptr<QVDNDServerDelegate> delegate) {
    std::shared_ptr<QVDNSTLSServer> server(new QVDNSTLSServer());
    server->delegate_ = std::move(delegate);
    server->_senderFindQueue =
        QVQueueManager::createQueueWithLabel("QV.DNS.TLSServer.SenderFindQueue");
    server->_senderFindQueue->setSpecific(&kSenderQueueKey, server.get());
    return server;
}

std::shared_ptr<QVDNDServerDelegate> QVDNSTLSServer::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVDNSTLSServer::setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void QVDNSTLSServer::setSkipCertVerify(bool flag) { _skipCertVerify = flag; }
bool QVDNSTLSServer::skipCertVerify() const { return _skipCertVerify; }

void QVDNSTLSServer::_syncOnSenderQueue(const std::function<void()>& block) {
    if (qv::dispatch::Queue::currentSpecific(&kSenderQueueKey) == this)
        block();
    else
        _senderFindQueue->sync(block);
}

std::string QVDNSTLSServer::_keyForHost(const std::string& host, int64_t port,
                                        const std::string& peerName, const std::string& routeKey,
                                        bool enableTLS, bool skipVerify) {
    std::string key = qv::detail::toLowerASCII(host) + "\t" + std::to_string(port) + "\t" +
                      qv::detail::toLowerASCII(peerName);
    if (!enableTLS || skipVerify || !routeKey.empty()) {
        key += "\t" + routeKey + "\t" + (enableTLS ? "1" : "0");
        if (skipVerify) key += "\tinsecure";
    }
    return key;
}

void QVDNSTLSServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                              const std::string& peerName) {
    sendData(data, host, port, peerName, true, nullptr, "", false);
}

void QVDNSTLSServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                              const std::string& peerName, bool skipCertVerify) {
    sendData(data, host, port, peerName, true, nullptr, "", skipCertVerify);
}

void QVDNSTLSServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                              const std::string& peerNameIn, bool enableTLS,
                              const QVDNSTransportProvider& transportProvider,
                              const std::string& routeKey, bool skipCertVerify) {
    if (data.size() < 12 || data.size() > 65535 || port <= 0 || host.empty()) return;
    const std::string peerName = peerNameIn.empty() ? host : peerNameIn;
    _syncOnSenderQueue([&] {
        std::vector<uint8_t> framed;
        framed.reserve(data.size() + 2);
        framed.push_back(uint8_t(data.size() >> 8));
        framed.push_back(uint8_t(data.size()));
        framed.insert(framed.end(), data.begin(), data.end());
        const bool skipVerify = skipCertVerify || _skipCertVerify;
        const std::string key =
            _keyForHost(host, port, peerName, routeKey, enableTLS, skipCertVerify);
        auto request = _reserveRequestForData(framed, key);
        if (!request) return;
        request->framedData = std::move(framed);
        auto& endpoint = endpoints[key];
        if (endpoint.socket) {
            auto it = connections.find(endpoint.socket.get());
            if (endpoint.socket->isConnected() && it != connections.end()) {
                _writeRequest(request, it->second);
                return;
            }
            endpoint.pending.push_back(request);
            return;
        }
        endpoint.pending.push_back(request);
        std::shared_ptr<QVTCPSocketProtocol> socket =
            transportProvider ? transportProvider(enableTLS)
                              : QVRawSocketManager::sharedInstance().getRawTCPSocket();
        if (!socket) return;  // the request expires with its deadline
        socket->setDelegate(std::static_pointer_cast<QVTCPSocketDelegate>(shared_from_this()));
        endpoint.socket = socket;
        endpoint.host = host;
        endpoint.port = port;
        endpoint.peerName = peerName;
        endpoint.routeKey = routeKey.empty() ? std::nullopt : std::optional(routeKey);
        connections[socket.get()] = Connection{socket, key, {}, true};
        ++_connectionsOpened;
        socket->connectTo(host, port, enableTLS && !transportProvider, peerName, skipVerify, false);
    });
}

std::shared_ptr<QVDNSTLSPendingRequest> QVDNSTLSServer::_reserveRequestForData(
    std::span<const uint8_t> framed, const std::string& key) {
    auto it = endpoints.find(key);
    const size_t count = it == endpoints.end() ? 0 : it->second.unsettled;
    const uint64_t bytes = it == endpoints.end() ? 0 : it->second.bytes;
    if (count >= kMaxRequestsPerEndpoint || bytes + framed.size() > kMaxBytesPerEndpoint ||
        _totalPendingBytes + framed.size() > kMaxBytesPerClient) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Dropping DoT request for %s because the outstanding write queue reached its "
                     "memory limit",
                     key.c_str());
        return nullptr;
    }
    auto request = std::make_shared<QVDNSTLSPendingRequest>();
    request->endpointKey = key;
    request->deadline = qv_dns_now() + kRequestLifetime;
    auto& endpoint = endpoints[key];
    ++endpoint.unsettled;
    endpoint.bytes += framed.size();
    _totalPendingBytes += framed.size();
    return request;
}

void QVDNSTLSServer::_settleRequest(QVDNSTLSPendingRequest& request) {
    if (request.settled) return;
    request.settled = true;
    const uint64_t size = request.framedData.size();
    _totalPendingBytes = _totalPendingBytes > size ? _totalPendingBytes - size : 0;
    auto it = endpoints.find(request.endpointKey);
    if (it == endpoints.end()) return;
    auto& e = it->second;
    e.bytes = e.bytes > size ? e.bytes - size : 0;
    if (e.unsettled > 0) --e.unsettled;
    if (e.unsettled == 0) {
        e.bytes = 0;
        if (!e.socket && e.pending.empty()) endpoints.erase(it);
    }
}

int64_t QVDNSTLSServer::_nextWriteTagForSocket(const Connection& connection) {
    do {
        _nextWriteTag = (_nextWriteTag == 0 || _nextWriteTag == INT64_MAX) ? 1 : _nextWriteTag + 1;
    } while (connection.inFlight.count(_nextWriteTag));
    return _nextWriteTag;
}

void QVDNSTLSServer::_writeRequest(const std::shared_ptr<QVDNSTLSPendingRequest>& request,
                                   Connection& connection) {
    request->writeTag = _nextWriteTagForSocket(connection);
    connection.inFlight[request->writeTag] = request;
    connection.socket->write(request->framedData, request->writeTag);
}

void QVDNSTLSServer::onSenderQueue(QVTCPSocketProtocol* socket,
                                   std::function<void(QVDNSTLSServer&, Connection&)> work) {
    std::weak_ptr<QVDNSTLSServer> weak = weak_from_this();
    _senderFindQueue->async([weak, socket, work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->connections.find(socket);
        if (it != self->connections.end()) work(*self, it->second);
    });
}

void QVDNSTLSServer::didConnectWith(QVTCPSocketProtocol* socket) {
    onSenderQueue(socket, [](QVDNSTLSServer& self, Connection& c) {
        auto e = self.endpoints.find(c.key);
        if (e == self.endpoints.end() || e->second.socket != c.socket) return;
        const double now = qv_dns_now();
        auto pending = std::move(e->second.pending);
        e->second.pending.clear();
        for (auto& request : pending) {
            if (request->deadline > now)
                self._writeRequest(request, c);
            else
                self._settleRequest(*request);
        }
        c.awaitingLength = true;
        c.socket->readDataToLength(2);
    });
}

void QVDNSTLSServer::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) {
    onSenderQueue(from, [data = std::move(data)](QVDNSTLSServer& self, Connection& c) mutable {
        auto e = self.endpoints.find(c.key);
        if (e == self.endpoints.end() || e->second.socket != c.socket) return;
        auto& endpoint = e->second;
        if (c.awaitingLength) {
            const int64_t length = data.size() == 2 ? (data[0] << 8 | data[1]) : 0;
            if (length < 12) {
                QVLOG_SOURCE(self, QVLogLevelWarning,
                             "DoT server %s returned an invalid DNS frame length %ld",
                             endpoint.host.c_str(), long(length));
                self._dropSocket(c.socket.get());
                return;
            }
            c.awaitingLength = false;
            c.socket->readDataToLength(length);
            return;
        }
        auto socket = c.socket;  // c may go away while the delegate runs
        if (data.size() > 11) {
            if (auto d = self.delegate()) {
                if (endpoint.routeKey)
                    d->service(&self, std::move(data), endpoint.host, endpoint.port,
                               endpoint.peerName, *endpoint.routeKey);
                else
                    d->service(&self, std::move(data), endpoint.host, endpoint.port,
                               endpoint.peerName);
            }
        }
        auto again = self.connections.find(socket.get());
        if (again == self.connections.end()) return;
        again->second.awaitingLength = true;
        socket->readDataToLength(2);
    });
}

void QVDNSTLSServer::didWriteTag(int64_t tag, QVTCPSocketProtocol* by) {
    onSenderQueue(by, [tag](QVDNSTLSServer& self, Connection& c) {
        auto it = c.inFlight.find(tag);
        if (it == c.inFlight.end()) return;
        auto request = it->second;
        c.inFlight.erase(it);
        self._settleRequest(*request);
    });
}

void QVDNSTLSServer::didDisconnectWith(QVTCPSocketProtocol* socket, const std::optional<QVError>&) {
    onSenderQueue(socket,
                  [](QVDNSTLSServer& self, Connection& c) { self._removeSocket(c.socket.get()); });
}

void QVDNSTLSServer::_removeSocket(QVTCPSocketProtocol* socket) {
    auto it = connections.find(socket);
    if (it == connections.end()) return;
    Connection connection = std::move(it->second);
    connections.erase(it);
    for (auto& [tag, request] : connection.inFlight) _settleRequest(*request);
    auto e = endpoints.find(connection.key);
    if (e != endpoints.end() && e->second.socket == connection.socket) {
        auto pending = std::move(e->second.pending);
        e->second.pending.clear();
        e->second.socket.reset();
        for (auto& request : pending) _settleRequest(*request);
        e = endpoints.find(connection.key);
        if (e != endpoints.end() && e->second.unsettled == 0) endpoints.erase(e);
    }
    // Not released inside one of its own callbacks.
    _senderFindQueue->async([keep = std::move(connection.socket)] {});
}

void QVDNSTLSServer::_dropSocket(QVTCPSocketProtocol* socket) {
    auto it = connections.find(socket);
    if (it == connections.end()) return;
    auto keep = it->second.socket;
    keep->setDelegate({});
    keep->forceDisconnect();
    _removeSocket(socket);
}

void QVDNSTLSServer::expiredCheckWithTime(double T) {
    std::weak_ptr<QVDNSTLSServer> weak = weak_from_this();
    _senderFindQueue->async([weak, T] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<QVTCPSocketProtocol*> abandoned, stalled;
        for (auto& [key, endpoint] : self->endpoints) {
            if (endpoint.pending.empty()) continue;
            std::vector<std::shared_ptr<QVDNSTLSPendingRequest>> keep, expired;
            for (auto& request : endpoint.pending)
                (request->deadline <= T ? expired : keep).push_back(request);
            endpoint.pending = std::move(keep);
            for (auto& request : expired) self->_settleRequest(*request);
            if (endpoint.pending.empty() && endpoint.socket && !expired.empty())
                abandoned.push_back(endpoint.socket.get());
        }
        for (auto& [socket, connection] : self->connections) {
            for (auto& [tag, request] : connection.inFlight) {
                if (request->deadline > T) continue;
                QVLOG_SOURCE(*self, QVLogLevelWarning,
                             "Disconnecting DoT server %s because a socket write did not complete "
                             "before its deadline",
                             connection.key.c_str());
                stalled.push_back(socket);
                break;
            }
        }
        for (auto* socket : abandoned) self->_dropSocket(socket);
        for (auto* socket : stalled) self->_dropSocket(socket);
        // Endpoints left with nothing at all.
        std::erase_if(self->endpoints, [](const auto& entry) {
            return !entry.second.socket && entry.second.pending.empty() &&
                   entry.second.unsettled == 0;
        });
    });
}

void QVDNSTLSServer::networkChanged() {
    std::weak_ptr<QVDNSTLSServer> weak = weak_from_this();
    _senderFindQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::shared_ptr<QVTCPSocketProtocol>> sockets;
        for (auto& [raw, connection] : self->connections) sockets.push_back(connection.socket);
        for (auto& socket : sockets) {
            socket->setDelegate({});
            socket->forceDisconnect();
        }
        self->_removeAllPendingRequests();
        self->_senderFindQueue->async([sockets = std::move(sockets)] {});
    });
}

void QVDNSTLSServer::_removeAllPendingRequests() {
    connections.clear();
    endpoints.clear();
    _totalPendingBytes = 0;
}

QVDNSTLSServer::Counts QVDNSTLSServer::counts() const {
    Counts c;
    const_cast<QVDNSTLSServer*>(this)->_syncOnSenderQueue([&] {
        c.connections = connections.size();
        c.connectionsOpened = _connectionsOpened;
        for (const auto& [key, endpoint] : endpoints) c.unsettledRequests += endpoint.unsettled;
        c.pendingBytes = _totalPendingBytes;
    });
    return c;
}
