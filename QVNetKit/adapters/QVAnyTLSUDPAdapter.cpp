#include "QVAnyTLSUDPAdapter.h"

#include "NotificationCenter.h"
#include "QVTimerManager.h"
#include "QVUDPOverTCPAdapter.h"
#include "QVUDPResourceBudget.h"

namespace {

constexpr int64_t kUoTVersion = 2;
constexpr size_t kHostLogLimit = 253;

double engineTime() { return QVTimerManager::sharedInstance().time(); }

}  // namespace

// ---- QVAnyTLSUDPSocket -------------------------------------------------------

QVAnyTLSUDPSocket::QVAnyTLSUDPSocket(std::shared_ptr<QVAnyTLSStream> stream, std::string fromHost,
                                     int64_t fromPort, std::string toHost, int64_t toPort)
    : stream_(std::move(stream)),
      fromHost_(std::move(fromHost)),
      fromPort_(fromPort),
      toHost_(std::move(toHost)),
      toPort_(toPort) {}

std::shared_ptr<QVAnyTLSUDPSocket> QVAnyTLSUDPSocket::initWithStream(
    std::shared_ptr<QVAnyTLSStream> stream, const std::string& fromHost, int64_t fromPort,
    const std::string& toHost, int64_t toPort, std::weak_ptr<QVAnyTLSUDPSocketDelegate> delegate) {
    auto socket =
        std::make_shared<QVAnyTLSUDPSocket>(std::move(stream), fromHost, fromPort, toHost, toPort);
    socket->delegate_ = std::move(delegate);
    const auto& s = socket->stream_;
    s->setIsUDP(true);
    s->setDelegate(std::weak_ptr<QVAnyTLSStreamDelegate>(socket));
    s->openStream();
    s->connectToHost(QVUDPOverTCPAdapter::magicHostForVersion(kUoTVersion), 0);
    if (auto request = QVUDPOverTCPAdapter::requestForHost(toHost, toPort)) {
        std::lock_guard lock(socket->lock_);
        // The request's confirmation is nobody's datagram.
        socket->pendingWriteTags_.push_back(-1);
        s->write(*request);
    }
    return socket;
}

bool QVAnyTLSUDPSocket::writeData(std::span<const uint8_t> data, int64_t tag) {
    // The length field has 16 bits: a longer datagram would desynchronise the
    // stream, so it is refused rather than cut.
    auto frame = QVUDPOverTCPAdapter::frameDatagram(data, kUoTVersion, toHost_, toPort_);
    if (!frame) return false;
    std::lock_guard lock(lock_);
    if (retired_) return false;
    pendingWriteTags_.push_back(tag);
    stream_->write(*frame);
    return true;
}

int64_t QVAnyTLSUDPSocket::_takeNextPendingTag() {
    std::lock_guard lock(lock_);
    if (pendingWriteHead_ >= pendingWriteTags_.size()) return -1;
    const int64_t tag = pendingWriteTags_[size_t(pendingWriteHead_++)];
    if (pendingWriteHead_ >= kPendingTagCompactionHead &&
        pendingWriteHead_ * 2 >= pendingWriteTags_.size()) {
        pendingWriteTags_.erase(pendingWriteTags_.begin(),
                                pendingWriteTags_.begin() + ptrdiff_t(pendingWriteHead_));
        pendingWriteHead_ = 0;
    }
    return tag;
}

std::vector<int64_t> QVAnyTLSUDPSocket::takePendingWriteTags() {
    std::lock_guard lock(lock_);
    retired_ = true;
    std::vector<int64_t> tags;
    if (pendingWriteHead_ < pendingWriteTags_.size())
        tags.assign(pendingWriteTags_.begin() + ptrdiff_t(pendingWriteHead_),
                    pendingWriteTags_.end());
    pendingWriteTags_ = {};
    pendingWriteHead_ = 0;
    return tags;
}

void QVAnyTLSUDPSocket::disconnnect() { stream_->disconnect(); }

bool QVAnyTLSUDPSocket::retired() const {
    std::lock_guard lock(lock_);
    return retired_;
}

std::shared_ptr<QVAnyTLSUDPSocketDelegate> QVAnyTLSUDPSocket::delegate() const {
    std::lock_guard lock(lock_);
    return delegate_.lock();
}

void QVAnyTLSUDPSocket::setDelegate(std::weak_ptr<QVAnyTLSUDPSocketDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

void QVAnyTLSUDPSocket::didConnectWith(QVAnyTLSStream*) {
    if (auto owner = delegate()) owner->udpSocketConnected(this);
}

void QVAnyTLSUDPSocket::didRead(std::vector<uint8_t> data, QVAnyTLSStream*) {
    // At most one incomplete datagram stays behind, so `data_` never holds
    // more than one record and one payload of the stream.
    if (data_.empty())
        data_ = std::move(data);
    else
        data_.insert(data_.end(), data.begin(), data.end());
    bool malformed = false;  // version 2 has no form to get wrong
    auto datagrams = QVUDPOverTCPAdapter::datagramsFromBuffer(data_, kUoTVersion, malformed);
    if (data_.empty()) data_ = {};
    auto owner = delegate();
    if (!owner) return;
    for (auto& datagram : datagrams) owner->udpSocketDidReadData(this, std::move(datagram));
}

void QVAnyTLSUDPSocket::didWriteBy(QVAnyTLSStream*) {
    const int64_t tag = _takeNextPendingTag();
    if (tag == -1) return;
    if (auto owner = delegate()) owner->udpSocketDidWriteTag(this, tag);
}

void QVAnyTLSUDPSocket::didDisconnectWith(QVAnyTLSStream*, const std::optional<QVError>&) {
    auto tags = takePendingWriteTags();
    auto owner = delegate();
    if (!owner) return;
    if (!tags.empty()) owner->udpSocketDidFailTags(this, tags);
    owner->udpSocketDisconnect(this);
}

// ---- QVAnyTLSUDPAdapter ------------------------------------------------------

std::shared_ptr<QVAnyTLSUDPAdapter> QVAnyTLSUDPAdapter::initWithSession(
    const std::shared_ptr<QVAnyTLSSession>& session,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    auto adapter = std::make_shared<QVAnyTLSUDPAdapter>();
    adapter->session_ = session;
    if (session) {
        adapter->serverHost_ = session->serverHost();
        adapter->serverPort_ = session->serverPort();
    }
    adapter->factoryDelegate_ = std::move(factoryDelegate);
    if (session) session->setDelegate(std::weak_ptr<QVAnyTLSSessionDelegate>(adapter));

    adapter->flowStore_ =
        std::make_shared<QVUDPFlowStore>(kFlowStoreLabel, QVUDPResourceBudget::sharedBudget());
    adapter->flowStore_->setIdleTimeout(kFlowIdleTimeout);
    adapter->flowStore_->setMaximumSessions(kMaximumFlows);
    std::weak_ptr<QVAnyTLSUDPAdapter> weak = adapter;
    adapter->flowStore_->setOnRemoval(
        [weak](const std::shared_ptr<QVUDPFlowSession>& flow, uint64_t) {
            auto socket = flow->protocolStateAs<QVAnyTLSUDPSocket>();
            if (!socket) return;
            auto tags = socket->takePendingWriteTags();
            if (auto self = weak.lock())
                for (int64_t tag : tags) self->reportNotSent(tag);
            socket->setDelegate({});
            socket->disconnnect();
        });
    adapter->flowTimerObserver_ = QVUDPFlowStore::sweepOnHeartbeat(adapter->flowStore_);

    if (session && session->isConnected())
        adapter->connected();
    else if (session)
        session->startSession();
    return adapter;
}

QVAnyTLSUDPAdapter::~QVAnyTLSUDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(flowTimerObserver_);
    if (flowStore_) flowStore_->removeAllFlows();
}

void QVAnyTLSUDPAdapter::disconnect() {
    QVBaseUDPAdapter::disconnect();
    flowStore_->removeAllFlows();
}

std::shared_ptr<QVAnyTLSSession> QVAnyTLSUDPAdapter::session() const { return session_.lock(); }

QVUDPFlowKey QVAnyTLSUDPAdapter::flowKey(const std::string& fromHost, int64_t fromPort,
                                         const std::string& toHost, int64_t toPort) const {
    return QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowKeyContext);
}

std::shared_ptr<QVAnyTLSUDPSocket> QVAnyTLSUDPAdapter::socketForKey(const QVUDPFlowKey& key) const {
    auto flow = flowStore_->existingSessionForKey(key);
    return flow ? flow->protocolStateAs<QVAnyTLSUDPSocket>() : nullptr;
}

void QVAnyTLSUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    // A destination the request cannot name, or a datagram its length field
    // cannot carry, never gets a flow: the stream would be unreadable.
    if (data.size() > QVUDPOverTCPAdapter::kMaximumDatagramLength ||
        !QVUDPOverTCPAdapter::requestForHost(toHost, toPort)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "[AnyTLS-UDP]datagram to %s:%ld cannot be framed, dropping it",
                     QVLogManager::boundedString(toHost, kHostLogLimit).c_str(), long(toPort));
        reportNotSent(tag);
        return;
    }
    const auto key = flowKey(fromHost, fromPort, toHost, toPort);
    const double now = engineTime();
    std::shared_ptr<QVAnyTLSUDPSocket> socket;
    bool refused = false, lost = false;
    {
        std::lock_guard lock(lock_);
        if (auto flow = flowStore_->existingSessionForKey(key)) {
            flowStore_->touchSession(flow, now);
            socket = flow->protocolStateAs<QVAnyTLSUDPSocket>();
        } else if (auto created = flowStore_->sessionForKey(key, 0, now)) {
            auto session = session_.lock();
            // A lost session's new stream would never be answered nor closed.
            auto stream = session && session->isConnected() ? session->createNewStream() : nullptr;
            if (stream) {
                socket = QVAnyTLSUDPSocket::initWithStream(
                    std::move(stream), fromHost, fromPort, toHost, toPort,
                    std::static_pointer_cast<QVAnyTLSUDPAdapter>(shared_from_this()));
                created->setProtocolState(socket);
            } else {
                // Left in the store, a flow without a stream would drop every
                // datagram of its pair until it idled out.
                flowStore_->removeSession(created, QVUDPFlowRemovalReasonClosed);
                lost = !session || !session->isConnected();
            }
        } else {
            refused = true;
        }
    }
    if (refused) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "[AnyTLS-UDP]flow budget exhausted, dropping datagram");
        reportNotSent(tag);
        return;
    }
    if (!socket) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "[AnyTLS-UDP]flow has no stream, dropping datagram");
        reportNotSent(tag);
        if (lost) _sessionLost();
        return;
    }
    if (!socket->writeData(data, tag)) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "[AnyTLS-UDP]stream retired before the write, reporting the tag");
        reportNotSent(tag);
    }
}

// ---- QVAnyTLSSessionDelegate ---------------------------------------------------

void QVAnyTLSUDPAdapter::sessionDidConnect(QVAnyTLSSession*) { connected(); }

void QVAnyTLSUDPAdapter::sessionDidDisconnect(QVAnyTLSSession*) { _sessionLost(); }

void QVAnyTLSUDPAdapter::_sessionLost() {
    if (sessionLost_.exchange(true)) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "[AnyTLS-UDP]sessionDidDisconnect server=%s:%ld",
                 QVLogManager::boundedString(serverHost_, kHostLogLimit).c_str(),
                 long(serverPort_));
    setIsReady(false);
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

// ---- QVAnyTLSUDPSocketDelegate -------------------------------------------------

void QVAnyTLSUDPAdapter::udpSocketDidReadData(QVAnyTLSUDPSocket* socket,
                                              std::vector<uint8_t> data) {
    auto flow = flowStore_->existingSessionForKey(
        flowKey(socket->fromHost(), socket->fromPort(), socket->toHost(), socket->toPort()));
    if (flow && flow->protocolState().get() == socket) flowStore_->touchSession(flow, engineTime());
    reportReceived(std::move(data), socket->toHost(), socket->toPort(), socket->fromHost(),
                   socket->fromPort());
}

void QVAnyTLSUDPAdapter::udpSocketDidWriteTag(QVAnyTLSUDPSocket*, int64_t tag) { reportSent(tag); }

void QVAnyTLSUDPAdapter::udpSocketDidFailTags(QVAnyTLSUDPSocket*,
                                              const std::vector<int64_t>& tags) {
    for (int64_t tag : tags) reportNotSent(tag);
}

void QVAnyTLSUDPAdapter::udpSocketConnected(QVAnyTLSUDPSocket*) {
    if (auto factory = factoryDelegate_.lock()) factory->didConnect(this);
}

void QVAnyTLSUDPAdapter::udpSocketDisconnect(QVAnyTLSUDPSocket* socket) {
    auto flow = flowStore_->existingSessionForKey(
        flowKey(socket->fromHost(), socket->fromPort(), socket->toHost(), socket->toPort()));
    if (flow && flow->protocolState().get() == socket)
        flowStore_->removeSession(flow, QVUDPFlowRemovalReasonClosed);
}
