#include "QVDNSUDPServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "QVDNSClock.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

namespace {

constexpr double kIdleSeconds = 180;  // a server not asked for this long is forgotten
constexpr double kSendTimeoutSeconds = 5.0;

// The 16 bytes of an IPv6 address or of an IPv4 one mapped into IPv6.
bool addressBytes(const std::string& text, uint8_t out[16]) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        std::memcpy(out + 12, &v4, 4);
        return true;
    }
    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    return inet_pton(AF_INET6, bare.c_str(), out) == 1;
}

bool sameEndpoint(const std::string& host, int64_t port, const std::string& serverHost,
                  int64_t serverPort) {
    if (port != serverPort) return false;
    if (host == serverHost) return true;
    uint8_t a[16], b[16];
    return addressBytes(host, a) && addressBytes(serverHost, b) && std::memcmp(a, b, 16) == 0;
}

bool answers(std::span<const uint8_t> reply, std::span<const uint8_t> replyQuestion,
             const std::array<uint8_t, 2>& id, const QVDNSBytes& question) {
    return reply[0] == id[0] && reply[1] == id[1] && replyQuestion.size() == question.size() &&
           std::equal(replyQuestion.begin(), replyQuestion.end(), question.begin());
}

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
            const auto question = qv_dns_question_wire(bytes);
            if (question.empty()) {
                QVLOG_SOURCE(*self, QVLogLevelWarning,
                             "Not sending a DNS message without one plain question to %s:%ld",
                             QVLogManager::boundedString(host, 253).c_str(), long(port));
                return;
            }
            QuerySocket* slot = self->_socketForQuery(host, port);
            if (!slot) return;
            const double now = qv_dns_now();
            slot->pending.push_back(
                {{bytes[0], bytes[1]}, QVDNSBytes(question.begin(), question.end()), now});
            ++slot->carried;
            self->senders[slot->key].lastSendTime = now;
            slot->socket->writeData(bytes, kSendTimeoutSeconds, 0);
        });
}

QVDNSUDPServer::QuerySocket* QVDNSUDPServer::_socketForQuery(const std::string& host,
                                                             int64_t port) {
    const std::string key = _senderKeyForHost(host, port);
    if (sockets_.size() >= maxSockets) {
        std::vector<QuerySocket*> open;
        for (auto& [raw, slot] : sockets_)
            if (slot.key == key && slot.carried < maxQueriesPerSocket) open.push_back(&slot);
        if (!open.empty()) {
            uint8_t pick[4];
            qv_dns_random_bytes(pick, sizeof pick);
            uint32_t value;
            std::memcpy(&value, pick, sizeof value);
            return open[value % open.size()];
        }
        if (sockets_.size() >= socketLimit) {
            if (QVLogManager::shouldLogWarningForKey("dns.udp-socket-budget", 1.0))
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Upstream UDP socket budget is full (%lu sockets); query to %s:%ld "
                             "not sent",
                             static_cast<unsigned long>(sockets_.size()),
                             QVLogManager::boundedString(host, 253).c_str(), long(port));
            return nullptr;
        }
    }
    auto socket = QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(
        std::static_pointer_cast<QVUDPSocketDelegate>(shared_from_this()), _serverRspQueue);
    if (!socket) return nullptr;
    if (!socket->connectToHost(host, port)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "UDP Socket(%s) init fail.",
                     QVLogManager::boundedString(host, 253).c_str());
        socket->setDelegate({});
        socket->disconnect();
        return nullptr;
    }
    QuerySocket slot;
    slot.socket = socket;
    slot.key = key;
    slot.host = host;
    slot.port = port;
    return &sockets_.emplace(socket.get(), std::move(slot)).first->second;
}

void QVDNSUDPServer::_retireSocket(const QVUDPSocketProtocol* raw) {
    auto it = sockets_.find(raw);
    if (it == sockets_.end()) return;
    auto socket = std::move(it->second.socket);
    sockets_.erase(it);
    socket->setDelegate({});
    // Closed on the next turn of the sender queue: this may run inside one
    // of the socket's own callbacks.
    _senderFindQueue->async([socket] { socket->disconnect(); });
}

void QVDNSUDPServer::_countTimeout(const std::string& key, const std::string& host, int64_t port) {
    auto it = senders.find(key);
    if (it == senders.end()) return;
    auto& s = it->second;
    ++s.totalTimeouts;
    ++s.consecutiveTimeouts;
    s.consecutiveSuccesses = 0;
    if (s.consecutiveTimeouts == 3)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Upstream UDP server %s:%ld missed %ld answers",
                     QVLogManager::boundedString(host, 253).c_str(), long(port),
                     long(s.consecutiveTimeouts));
}

void QVDNSUDPServer::reportTimeoutForHost(const std::string& host, int64_t port) {
    if (host.empty() || port <= 0) return;
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak, host, port] {
        if (auto self = weak.lock()) self->_countTimeout(_senderKeyForHost(host, port), host, port);
    });
}

void QVDNSUDPServer::expiredCheckWithTime(double T) {
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak, T] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<const QVUDPSocketProtocol*> done;
        for (auto& [raw, slot] : self->sockets_) {
            std::erase_if(slot.pending, [T](const PendingQuery& q) {
                return T > q.sentAt + answerWindowSeconds;
            });
            if (slot.pending.empty() || slot.socket->isClosed()) done.push_back(raw);
        }
        for (auto* raw : done) self->_retireSocket(raw);
        std::erase_if(self->senders, [&](const auto& entry) {
            if (T <= entry.second.lastSendTime + kIdleSeconds) return false;
            for (const auto& [raw, slot] : self->sockets_)
                if (slot.key == entry.first) return false;
            return true;
        });
    });
}

void QVDNSUDPServer::networkChanged() {
    std::weak_ptr<QVDNSUDPServer> weak = weak_from_this();
    _senderFindQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (auto& [raw, slot] : self->sockets_) {
            slot.socket->setDelegate({});
            slot.socket->disconnect();
        }
        self->sockets_.clear();
        self->senders.clear();
    });
}

void QVDNSUDPServer::qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket,
                                                std::vector<uint8_t> data,
                                                const std::string& fromHost, int64_t port) {
    const auto question = qv_dns_question_wire(data);
    bool taken = false;
    // Waits for the sender queue (which never waits for this one): the
    // socket's queries live there.
    _senderFindQueue->sync([&] {
        auto it = sockets_.find(socket);
        if (it == sockets_.end() || question.empty() || !(data[2] & 0x80)) return;
        auto& slot = it->second;
        if (!sameEndpoint(fromHost, port, slot.host, slot.port)) return;
        auto query = std::find_if(
            slot.pending.begin(), slot.pending.end(),
            [&](const PendingQuery& q) { return answers(data, question, q.id, q.question); });
        if (query == slot.pending.end()) return;
        slot.pending.erase(query);
        taken = true;
        auto& s = senders[slot.key];
        s.lastReceiveTime = qv_dns_now();
        ++s.totalSuccesses;
        ++s.consecutiveSuccesses;
        s.consecutiveTimeouts = 0;
        if (slot.pending.empty()) _retireSocket(socket);
    });
    if (!taken) {
        ignoredReplies_.fetch_add(1, std::memory_order_relaxed);
        if (QVLogManager::shouldLogWarningForKey("dns.udp-unmatched-reply", 1.0))
            QVLOG_SOURCE(*this, QVLogLevelVerbose,
                         "Ignoring a datagram from %s:%ld that answers no query of its socket "
                         "(%lu ignored so far)",
                         QVLogManager::boundedString(fromHost, 64).c_str(), long(port),
                         static_cast<unsigned long>(ignoredReplies_.load()));
        return;
    }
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
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Upstream UDP socket closed upstream=%s:%ld error=%s",
                 QVLogManager::boundedString(socket->connectedHost(), 253).c_str(),
                 long(socket->connectedPort()), QVLogManager::errorSummary(error, 160).c_str());
    _senderFindQueue->sync([&] { _retireSocket(socket); });
}

std::optional<QVDNSUDPServerSenderState> QVDNSUDPServer::senderStateForHost(const std::string& host,
                                                                            int64_t port) const {
    std::optional<QVDNSUDPServerSenderState> result;
    _senderFindQueue->sync([&] {
        const std::string key = _senderKeyForHost(host, port);
        auto it = senders.find(key);
        if (it == senders.end()) return;
        result = it->second;
        for (const auto& [raw, slot] : sockets_)
            if (slot.key == key) ++result->openSockets;
    });
    return result;
}

size_t QVDNSUDPServer::senderCount() const {
    size_t count = 0;
    _senderFindQueue->sync([&] { count = senders.size(); });
    return count;
}

size_t QVDNSUDPServer::openSocketCount() const {
    size_t count = 0;
    _senderFindQueue->sync([&] { count = sockets_.size(); });
    return count;
}
