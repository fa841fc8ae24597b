#include "QVDNSUDPServer.h"

#include "QVDNSClock.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

namespace {

constexpr double kIdleSeconds = 180;       // no send for this long: closed
constexpr double kUnansweredSeconds = 8;   // sent but no reply for this long: rebuilt
constexpr double kYoungSocketSeconds = 5;  // a socket this young is never rebuilt
constexpr int64_t kTimeoutsBeforeRebuild = 3;
constexpr double kSendTimeoutSeconds = 5.0;

}  // namespace

std::shared_ptr<QVDNSUDPServer> QVDNSUDPServer::initWithDelegate(
    std::weak_ptr<QVDNDServerDelegate> delegate) {
    std::shared_ptr<QVDNSUDPServer> server(new QVDNSUDPServer());
    server->delegate_ = std::move(delegate);
    server->_senderFindQueue =
        QVQueueManager::createQueueWithLabel("QV.DNS.UDPServer.SenderFindQueue");
    server->_serverRspQueue =
        QVQueueManager::createQueueWithLabel("QV.DNS.UDPServer.ServerResponseQueue");
    return server;
}

std::shared_ptr<QVDNDServerDelegate> QVDNSUDPServer::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void QVDNSUDPServer::setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::string QVDNSUDPServer::_senderKeyForHost(const std::string& host, int64_t port) {
    return host + "\n" + std::to_string(port);
}

void QVDNSUDPServer::sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                              const std::string&) {
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async(
        [weak, bytes = std::vector<uint8_t>(data.begin(), data.end()), host, port] {
            auto self = weak.lock();
            if (!self) return;
            if (auto socket = self->_findOrCreateSocketForHost(host, port))
                socket->writeData(bytes, kSendTimeoutSeconds, 0);
        });
}

std::shared_ptr<QVUDPSocketProtocol> QVDNSUDPServer::_findOrCreateSocketForHost(
    const std::string& host, int64_t port) {
    const std::string key = _senderKeyForHost(host, port);
    const double now = qv_dns_now();
    auto it = senders.find(key);
    if (it != senders.end()) {
        auto& state = it->second;
        if (!state.socket->isClosed()) {
            // The previous query was answered: a new unanswered stretch starts.
            if (state.lastReceiveTime > state.lastSendTime) state.unansweredSince = now;
            state.lastSendTime = now;
            return state.socket;
        }
        QVLOG_SOURCE(*this, QVLogLevelVerbose, "Upstream UDP Socket(%s) closed", host.c_str());
        senders.erase(it);
    }
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Create new Upstream UDP Socket(%s)", host.c_str());
    auto socket = QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(
        std::static_pointer_cast<QVUDPSocketDelegate>(shared_from_this()), _serverRspQueue);
    if (!socket) return nullptr;
    if (!socket->connectToHost(host, port)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "UDP Socket(%s) init fail.", host.c_str());
        socket->setDelegate({});
        socket->disconnect();
        return nullptr;
    }
    QVDNSUDPServerSenderState state;
    state.socket = socket;
    state.lastSendTime = state.lastReceiveTime = state.lastRebuildTime = state.unansweredSince =
        now;
    senders.emplace(key, std::move(state));
    return socket;
}

void QVDNSUDPServer::_closeAndRemoveState(const std::string& key, const char* reason) {
    auto it = senders.find(key);
    if (it == senders.end()) return;
    auto state = std::move(it->second);
    senders.erase(it);
    state.socket->setDelegate({});
    state.socket->disconnect();
    QVLOG_SOURCE(*this, QVLogLevelInfo,
                 "Upstream UDP Socket(%s:%ld) rebuilt trigger=%s totalTimeouts=%ld "
                 "totalSuccesses=%ld",
                 state.socket->connectedHost().c_str(), long(state.socket->connectedPort()), reason,
                 long(state.totalTimeouts), long(state.totalSuccesses));
}

void QVDNSUDPServer::reportSuccessForHost(const std::string& host, int64_t port) {
    if (host.empty() || port <= 0) return;
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak, host, port] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->senders.find(_senderKeyForHost(host, port));
        if (it == self->senders.end()) return;
        auto& s = it->second;
        s.lastReceiveTime = s.unansweredSince = qv_dns_now();
        ++s.totalSuccesses;
        ++s.consecutiveSuccesses;
        if (s.consecutiveTimeouts > 0)
            QVLOG_SOURCE(*self, QVLogLevelVerbose,
                         "Upstream UDP Socket(%s:%ld) health recovered after %ld consecutive "
                         "timeouts",
                         host.c_str(), long(port), long(s.consecutiveTimeouts));
        s.consecutiveTimeouts = 0;
    });
}

void QVDNSUDPServer::reportTimeoutForHost(const std::string& host, int64_t port) {
    if (host.empty() || port <= 0) return;
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak, host, port] {
        auto self = weak.lock();
        if (!self) return;
        const std::string key = _senderKeyForHost(host, port);
        auto it = self->senders.find(key);
        if (it == self->senders.end()) return;
        auto& s = it->second;
        ++s.totalTimeouts;
        ++s.consecutiveTimeouts;
        s.consecutiveSuccesses = 0;
        if (s.consecutiveTimeouts >= kTimeoutsBeforeRebuild &&
            qv_dns_now() > s.lastRebuildTime + kYoungSocketSeconds) {
            QVLOG_SOURCE(*self, QVLogLevelWarning,
                         "Upstream UDP Socket(%s:%ld) unhealthy, rebuild after %ld consecutive "
                         "timeouts",
                         host.c_str(), long(port), long(s.consecutiveTimeouts));
            self->_closeAndRemoveState(key, "consecutive-timeout");
        }
    });
}

void QVDNSUDPServer::expiredCheckWithTime(double T) {
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak, T] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> keys;
        keys.reserve(self->senders.size());
        for (const auto& entry : self->senders) keys.push_back(entry.first);
        for (const auto& key : keys) {
            auto it = self->senders.find(key);
            if (it == self->senders.end()) continue;
            auto& s = it->second;
            if (T > s.lastSendTime + kIdleSeconds) {
                QVLOG_SOURCE(*self, QVLogLevelVerbose,
                             "Upstream UDP socket timeout upstream=%s:%ld",
                             QVLogManager::boundedString(s.socket->connectedHost(), 253).c_str(),
                             long(s.socket->connectedPort()));
                s.socket->setDelegate({});
                s.socket->disconnect();
                self->senders.erase(it);
            } else if (s.lastSendTime > s.lastReceiveTime &&
                       T > s.unansweredSince + kUnansweredSeconds &&
                       T > s.lastRebuildTime + kYoungSocketSeconds) {
                QVLOG_SOURCE(*self, QVLogLevelWarning,
                             "Upstream UDP Socket(%s:%ld) half-dead: sent but no response for "
                             "%.1fs, rebuild (lastSend=%.1f lastRecv=%.1f unansweredSince=%.1f "
                             "now=%.1f)",
                             s.socket->connectedHost().c_str(), long(s.socket->connectedPort()),
                             T - s.unansweredSince, s.lastSendTime, s.lastReceiveTime,
                             s.unansweredSince, T);
                self->_closeAndRemoveState(key, "response-watchdog");
            }
        }
    });
}

void QVDNSUDPServer::networkChanged() {
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (auto& [key, state] : self->senders) {
            state.socket->setDelegate({});
            state.socket->disconnect();
        }
        self->senders.clear();
    });
}

void QVDNSUDPServer::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                std::vector<uint8_t> data,
                                                const std::string& fromHost, int64_t port) {
    reportSuccessForHost(socket->connectedHost(), socket->connectedPort());
    if (auto d = delegate()) d->service(this, std::move(data), fromHost, port);
}

void QVDNSUDPServer::qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                                       const std::optional<QVError>& error) {
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Upstream UDP socket send failed upstream=%s:%ld tag=%ld error=%s",
                 QVLogManager::boundedString(socket->connectedHost(), 253).c_str(),
                 long(socket->connectedPort()), long(tag),
                 QVLogManager::errorSummary(error, 160).c_str());
    reportTimeoutForHost(socket->connectedHost(), socket->connectedPort());
}

void QVDNSUDPServer::qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                                          const std::optional<QVError>& error) {
    const std::string host = socket->connectedHost();
    const int64_t port = socket->connectedPort();
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Upstream UDP socket closed upstream=%s:%ld error=%s",
                 QVLogManager::boundedString(host, 253).c_str(), long(port),
                 QVLogManager::errorSummary(error, 160).c_str());
    // Waits for the sender queue (which never waits for this one) so the
    // socket is still alive while it is compared: a newer socket under the
    // same key stays.
    std::shared_ptr<QVUDPSocketProtocol> removed;
    _senderFindQueue->sync([&] {
        auto it = senders.find(_senderKeyForHost(host, port));
        if (it != senders.end() && it->second.socket.get() == socket) {
            removed = std::move(it->second.socket);
            senders.erase(it);
        }
    });
    // Not released inside its own callback.
    if (removed) _serverRspQueue->async([removed] {});
}

std::optional<QVDNSUDPServerSenderState> QVDNSUDPServer::senderStateForHost(const std::string& host,
                                                                            int64_t port) const {
    std::optional<QVDNSUDPServerSenderState> result;
    _senderFindQueue->sync([&] {
        auto it = senders.find(_senderKeyForHost(host, port));
        if (it != senders.end()) result = it->second;
    });
    return result;
}

size_t QVDNSUDPServer::senderCount() const {
    size_t count = 0;
    _senderFindQueue->sync([&] { count = senders.size(); });
    return count;
}
