#include "QVMASQUEUDPAdapter.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "QVAdapterFactory.h"
#include "QVMASQUEFraming.h"
#include "QVQUICSocket.h"
#include "QVTimerManager.h"
#include "QVUDPFlowStore.h"

namespace {
double engineTime() { return QVTimerManager::sharedInstance().time(); }
std::string bounded(const std::string& host) { return QVLogManager::boundedString(host, 253); }
}  // namespace

std::shared_ptr<QVMASQUEUDPAdapter> QVMASQUEUDPAdapter::initWithHost(
    std::string host, int64_t port, std::string token, std::string peerName, bool skipVerify,
    std::vector<std::string> alpn, std::string certFingerprint,
    std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVMASQUEUDPAdapter> a(new QVMASQUEUDPAdapter());
    a->peerName_ = peerName.empty() ? host : std::move(peerName);
    a->host_ = std::move(host);
    a->port_ = port;
    a->token_ = std::move(token);
    a->skipVerify_ = skipVerify;
    a->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
    a->factoryDelegate_ = std::move(factoryDelegate);
    a->setUnderlyingProxyFactory(underlyingProxy);

    a->socket_ = QVQUICSocket::create();
    a->socket_->setAlpns(a->alpn_);
    a->socket_->setAutoOpenDefaultStream(false);
    a->socket_->setKeepAliveInterval(15.0);
    a->socket_->setCertFingerprint(std::move(certFingerprint));
    a->socket_->setUnderlyingProxyFactory(underlyingProxy);
    a->socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(a));
    a->socket_->connectTo(a->host_, a->port_, true, a->peerName_, a->skipVerify_, false);

    std::weak_ptr<QVMASQUEUDPAdapter> weak = a;
    a->flowTimerObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->contains("time") || !(*object)["time"].is_number())
                return;
            self->_reapIdleSessionsAsOf((*object)["time"].get<double>());
        });
    return a;
}

QVMASQUEUDPAdapter::~QVMASQUEUDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(flowTimerObserver_);
}

std::shared_ptr<QVUDPAdapterFactoryDelegate> QVMASQUEUDPAdapter::factoryDelegate() const {
    std::lock_guard lock(tableLock_);
    return factoryDelegate_.lock();
}
void QVMASQUEUDPAdapter::setFactoryDelegate(std::weak_ptr<QVUDPAdapterFactoryDelegate> delegate) {
    std::lock_guard lock(tableLock_);
    factoryDelegate_ = std::move(delegate);
}
size_t QVMASQUEUDPAdapter::sessionCount() const {
    std::lock_guard lock(tableLock_);
    return sessionsByFlow_.size();
}
std::shared_ptr<QVMASQUEUDPSession> QVMASQUEUDPAdapter::sessionForStreamID(int64_t id) const {
    std::lock_guard lock(tableLock_);
    const auto it = sessionsByStreamID_.find(id);
    return it == sessionsByStreamID_.end() ? nullptr : it->second;
}

uint32_t QVMASQUEUDPAdapter::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidReceiveDatagram;
}

// ---- The connection ---------------------------------------------------------

void QVMASQUEUDPAdapter::didConnectWith(QVTCPSocketProtocol*) {
    bool send;
    {
        std::lock_guard lock(tableLock_);
        send = !controlStreamReady_;
        controlStreamReady_ = true;
    }
    if (send) {
        const QVMASQUEPreambleStreams streams = qv_masque_send_client_preamble(*socket_);
        std::lock_guard lock(tableLock_);
        controlStreamID_ = streams.controlStreamID;
        qpackEncStreamID_ = streams.qpackEncStreamID;
        qpackDecStreamID_ = streams.qpackDecStreamID;
    }
    connected();
    if (auto f = factoryDelegate()) f->didConnect(this);
}

void QVMASQUEUDPAdapter::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {
    setIsReady(false);
    _failAllPendingWithReason("connection lost");
    if (auto f = factoryDelegate()) f->didDisconnect(this);
}

void QVMASQUEUDPAdapter::disconnect() {
    socket_->setDelegate({});
    socket_->disconnect();
    _failAllPendingWithReason("adapter disconnected");
    QVBaseUDPAdapter::disconnect();
}

// ---- Sending ----------------------------------------------------------------

std::string QVMASQUEUDPAdapter::_flowKeyFrom(const std::string& fromHost, int64_t fromPort,
                                             const std::string& toHost, int64_t toPort) {
    const QVUDPFlowKey key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, "masque");
    return key.sourceHost() + ":" + std::to_string(key.sourcePort()) + "->" +
           key.destinationHost() + ":" + std::to_string(key.destinationPort());
}

void QVMASQUEUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    const std::string key = _flowKeyFrom(fromHost, fromPort, toHost, toPort);
    SessionPtr session;
    bool created = false;
    std::vector<SessionPtr> evicted;
    {
        std::lock_guard lock(tableLock_);
        if (auto it = sessionsByFlow_.find(key); it != sessionsByFlow_.end()) session = it->second;
        if (!session) {
            evicted = _detachSessionsToHoldLocked(kMaxSessions - 1);
            session = std::make_shared<QVMASQUEUDPSession>();
            session->toHost = toHost;
            session->toPort = toPort;
            session->fromHost = fromHost;
            session->fromPort = fromPort;
            session->flowKey = key;
            sessionsByFlow_[key] = session;
            created = true;
        }
        session->lastActive = engineTime();
        session->beginWrite();
    }
    for (const auto& gone : evicted) _finalizeDetachedSession(gone, true, "evicted");
    // The stream is opened outside the table lock: the socket runs it on
    // its queue, whose callbacks take that lock. Datagrams of this flow that
    // come meanwhile wait as pending on the session, which is not ready.
    if (created && !_openConnectStreamForSession(session)) {
        session->endWrite();
        _removeSession(session);
        reportNotSent(tag);
        return;
    }
    std::unique_lock sessionLock(session->lock);
    if (session->ready) {
        sessionLock.unlock();
        sendHTTPDatagram(session, data, tag);
        session->endWrite();
        return;
    }
    if (session->pendingPackets.size() < kMaxPendingPackets &&
        session->pendingBytes + data.size() <= kMaxPendingBytes) {
        session->pendingPackets.push_back({std::vector<uint8_t>(data.begin(), data.end()), tag});
        session->pendingBytes += data.size();
        session->endWrite();
        return;
    }
    const size_t count = session->pendingPackets.size();
    const uint64_t bytes = session->pendingBytes;
    sessionLock.unlock();
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "MASQUE pending queue full for %s:%lld (%zu packets / %llu bytes), dropping "
                 "datagram",
                 bounded(session->toHost).c_str(), static_cast<long long>(session->toPort), count,
                 static_cast<unsigned long long>(bytes));
    session->endWrite();
    reportNotSent(tag);
}

void QVMASQUEUDPAdapter::sendHTTPDatagram(const SessionPtr& session,
                                          std::span<const uint8_t> payload, int64_t tag) {
    int64_t streamID;
    {
        std::lock_guard lock(tableLock_);
        streamID = session->streamID;
    }
    std::vector<uint8_t> datagram = qv_masque_varint_encode(static_cast<uint64_t>(streamID) / 4);
    datagram.push_back(0x00);  // context ID: UDP payload
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    if (streamID >= 0 && socket_->sendDatagram(datagram) != 0)
        reportSent(tag);
    else
        reportNotSent(tag);
}

bool QVMASQUEUDPAdapter::_openConnectStreamForSession(const SessionPtr& session) {
    const int64_t id = socket_->openBidirectionalStream();
    if (id < 0) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MASQUE could not open a CONNECT-UDP stream for %s:%lld",
                     bounded(session->toHost).c_str(), static_cast<long long>(session->toPort));
        return false;
    }
    std::string toHost;
    int64_t toPort;
    {
        std::lock_guard lock(tableLock_);
        session->streamID = id;
        sessionsByStreamID_[id] = session;
        toHost = session->toHost;
        toPort = session->toPort;
    }
    socket_->setRawStreamDelegate(
        std::weak_ptr<QVQUICRawSocketDelegate>(
            std::static_pointer_cast<QVMASQUEUDPAdapter>(shared_from_this())),
        id);
    qv_masque_write_headers_frame(
        qv_masque_connect_udp_headers(host_, port_, toHost, toPort, token_), *socket_, id);
    std::lock_guard lock(tableLock_);
    session->connectSent = true;
    return true;
}

// ---- The table --------------------------------------------------------------

bool QVMASQUEUDPAdapter::_detachSessionLocked(const SessionPtr& session) {
    bool removed = false;
    if (auto it = sessionsByFlow_.find(session->flowKey);
        it != sessionsByFlow_.end() && it->second == session) {
        sessionsByFlow_.erase(it);
        removed = true;
    }
    if (session->streamID >= 0) {
        if (auto it = sessionsByStreamID_.find(session->streamID);
            it != sessionsByStreamID_.end() && it->second == session) {
            sessionsByStreamID_.erase(it);
            removed = true;
        }
    }
    return removed;
}

std::vector<QVMASQUEUDPAdapter::SessionPtr> QVMASQUEUDPAdapter::_detachSessionsToHoldLocked(
    size_t limit) {
    std::vector<SessionPtr> detached;
    while (sessionsByFlow_.size() > limit) {
        SessionPtr oldest;
        for (const auto& [key, s] : sessionsByFlow_) {
            if (s->hasWritesInFlight()) continue;
            if (!oldest || s->lastActive < oldest->lastActive) oldest = s;
        }
        if (!oldest) break;
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MASQUE session table full (%zu), evicting the least recently active flow to "
                     "%s:%lld",
                     kMaxSessions, bounded(oldest->toHost).c_str(),
                     static_cast<long long>(oldest->toPort));
        _detachSessionLocked(oldest);
        detached.push_back(oldest);
    }
    return detached;
}

void QVMASQUEUDPAdapter::_finalizeDetachedSession(const SessionPtr& session, bool closeStream,
                                                  const std::string& reason) {
    int64_t id;
    {
        std::lock_guard lock(tableLock_);
        id = session->streamID;
    }
    if (closeStream && id >= 0) {
        socket_->removeRawStreamDelegateForStreamID(id);
        socket_->closeStreamID(id);
    }
    _failPendingForSession(session, reason);
}

void QVMASQUEUDPAdapter::_failPendingForSession(const SessionPtr& session,
                                                const std::string& reason) {
    std::vector<QVMASQUEPendingPacket> pending;
    {
        std::lock_guard lock(session->lock);
        pending.swap(session->pendingPackets);
        session->pendingBytes = 0;
    }
    if (pending.empty()) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "MASQUE dropping %zu queued datagram(s) for %s:%lld (%s)", pending.size(),
                 bounded(session->toHost).c_str(), static_cast<long long>(session->toPort),
                 reason.c_str());
    for (const auto& packet : pending) reportNotSent(packet.tag);
}

void QVMASQUEUDPAdapter::_failAllPendingWithReason(const std::string& reason) {
    std::vector<SessionPtr> sessions;
    {
        std::lock_guard lock(tableLock_);
        for (const auto& [key, s] : sessionsByFlow_) sessions.push_back(s);
    }
    for (const auto& s : sessions) _failPendingForSession(s, reason);
}

void QVMASQUEUDPAdapter::_removeSession(const SessionPtr& session) {
    {
        std::lock_guard lock(tableLock_);
        _detachSessionLocked(session);
    }
    _finalizeDetachedSession(session, false, "session retired");
}

void QVMASQUEUDPAdapter::_reapIdleSessionsAsOf(double now) {
    std::vector<SessionPtr> idle;
    {
        std::lock_guard lock(tableLock_);
        std::vector<SessionPtr> candidates;
        for (const auto& [key, s] : sessionsByFlow_)
            if (now - s->lastActive >= kIdleSeconds && !s->hasWritesInFlight())
                candidates.push_back(s);
        for (const auto& s : candidates)
            if (_detachSessionLocked(s)) idle.push_back(s);
    }
    for (const auto& s : idle) _finalizeDetachedSession(s, true, "idle");
}

// ---- Request streams and datagrams --------------------------------------------

void QVMASQUEUDPAdapter::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                              QVQUICRawSocket*) {
    auto session = sessionForStreamID(streamID);
    if (!session) return;
    {
        std::lock_guard lock(session->lock);
        if (session->ready) {
            std::lock_guard table(tableLock_);
            session->lastActive = engineTime();
            return;  // capsules and whatever else follows the head
        }
    }
    size_t size;
    {
        std::lock_guard lock(tableLock_);
        session->lastActive = engineTime();
        session->buffer.insert(session->buffer.end(), data.begin(), data.end());
        size = session->buffer.size();
    }
    if (size > kQVMASQUEResponseHeadLimit) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MASQUE CONNECT-UDP response exceeded 64KB target=%s:%lld stream=%lld",
                     bounded(session->toHost).c_str(), static_cast<long long>(session->toPort),
                     static_cast<long long>(streamID));
        _removeSession(session);
        return;
    }
    _tryParseConnectResponseForSession(session);
}

void QVMASQUEUDPAdapter::_tryParseConnectResponseForSession(const SessionPtr& session) {
    QVMASQUEResponseHead head;
    int64_t streamID;
    {
        std::lock_guard lock(tableLock_);
        streamID = session->streamID;
        head = qv_masque_parse_response_head(session->buffer, streamID);
    }
    if (head.result == QVMASQUEHeadResult::Incomplete) return;
    if (head.result == QVMASQUEHeadResult::Rejected) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MASQUE CONNECT-UDP rejected target=%s:%lld stream=%lld",
                     bounded(session->toHost).c_str(), static_cast<long long>(session->toPort),
                     static_cast<long long>(streamID));
        _removeSession(session);
        return;
    }
    std::vector<QVMASQUEPendingPacket> pending;
    {
        std::lock_guard lock(session->lock);
        session->ready = true;
        pending.swap(session->pendingPackets);
        session->pendingBytes = 0;
    }
    for (const auto& packet : pending) sendHTTPDatagram(session, packet.payload, packet.tag);
    std::lock_guard lock(tableLock_);
    session->buffer.clear();
}

void QVMASQUEUDPAdapter::didCloseStreamID(int64_t streamID, const std::optional<QVError>&,
                                          QVQUICRawSocket*) {
    if (auto session = sessionForStreamID(streamID)) _removeSession(session);
}

void QVMASQUEUDPAdapter::didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t dgramID,
                                            QVQUICRawSocket*) {
    if (dgramID > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
    auto session = sessionForStreamID(static_cast<int64_t>(dgramID));
    if (!session) return;
    {
        std::lock_guard lock(session->lock);
        if (!session->ready) return;
    }
    std::string toHost, fromHost;
    int64_t toPort, fromPort;
    {
        std::lock_guard lock(tableLock_);
        session->lastActive = engineTime();
        toHost = session->toHost;
        toPort = session->toPort;
        fromHost = session->fromHost;
        fromPort = session->fromPort;
    }
    size_t consumed = 0;
    qv_masque_varint_decode(datagram, 0, consumed);
    if (consumed == 0 || consumed >= datagram.size()) return;
    reportReceived(std::vector<uint8_t>(datagram.begin() + static_cast<std::ptrdiff_t>(consumed),
                                        datagram.end()),
                   toHost, toPort, fromHost, fromPort);
}
