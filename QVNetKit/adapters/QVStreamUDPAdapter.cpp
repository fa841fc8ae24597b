#include "QVStreamUDPAdapter.h"

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

}  // namespace

// ---- QVStreamUDPFlow --------------------------------------------------------

QVStreamUDPFlow::QVStreamUDPFlow(std::weak_ptr<QVStreamUDPAdapter> adapter, QVUDPFlowKey key,
                                 std::string sourceHost, int64_t sourcePort,
                                 std::string destinationHost, int64_t destinationPort)
    : adapter_(std::move(adapter)),
      key_(std::move(key)),
      sourceHost_(std::move(sourceHost)),
      sourcePort_(sourcePort),
      destinationHost_(std::move(destinationHost)),
      destinationPort_(destinationPort) {}

std::shared_ptr<QVAdapterSocket> QVStreamUDPFlow::socket() const {
    std::lock_guard lock(lock_);
    return socket_;
}

void QVStreamUDPFlow::setSocket(std::shared_ptr<QVAdapterSocket> socket) {
    std::lock_guard lock(lock_);
    socket_ = std::move(socket);
}

bool QVStreamUDPFlow::isClosed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

bool QVStreamUDPFlow::isForwarding() const {
    std::lock_guard lock(lock_);
    return forwarding_;
}

size_t QVStreamUDPFlow::pendingCount() const {
    std::lock_guard lock(lock_);
    return pending_.size();
}

uint64_t QVStreamUDPFlow::pendingBytes() const {
    std::lock_guard lock(lock_);
    return pendingBytes_;
}

std::vector<QVStreamUDPPending> QVStreamUDPFlow::close() {
    std::vector<QVStreamUDPPending> held;
    std::shared_ptr<QVAdapterSocket> stream;
    {
        std::lock_guard lock(lock_);
        if (closed_) return held;
        closed_ = true;
        forwarding_ = false;
        held.swap(pending_);
        pendingBytes_ = 0;
        stream = std::move(socket_);
    }
    if (stream) {
        stream->setDelegate(std::weak_ptr<QVSocketDelegate>());
        stream->forceDisconnect();
        // The flow may be closing from inside one of the socket's callbacks.
        QVQueueManager::releaseLater(std::move(stream));
    }
    return held;
}

void QVStreamUDPFlow::didConnectWith(QVSocketProtocol* socket) { socket->startAdapter(); }

void QVStreamUDPFlow::didBecomeReadyToForwardWith(QVSocketProtocol*) {
    if (auto adapter = adapter_.lock()) adapter->flowDidBecomeReady(shared_from_this());
}

void QVStreamUDPFlow::didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>& error) {
    if (auto adapter = adapter_.lock()) adapter->flowDidClose(shared_from_this(), error);
}

void QVStreamUDPFlow::didReadDatagram(std::vector<uint8_t> data, QVSocketProtocol*) {
    if (auto adapter = adapter_.lock())
        adapter->flowDidReceiveDatagram(shared_from_this(), std::move(data));
}

void QVStreamUDPFlow::didRead(std::vector<uint8_t> data, QVSocketProtocol* from) {
    auto adapter = adapter_.lock();
    if (!adapter) return;
    if (!adapter->splitsReplyStream() || data.empty() || isClosed()) {
        from->readData();
        return;
    }
    replyBuffer_.insert(replyBuffer_.end(), data.begin(), data.end());
    bool malformed = false;
    auto datagrams = adapter->datagramsFromReplyBuffer(replyBuffer_, malformed);
    auto self = shared_from_this();
    for (auto& datagram : datagrams) adapter->flowDidReceiveDatagram(self, std::move(datagram));
    if (malformed || replyBuffer_.size() > QVStreamUDPAdapter::kMaximumReplyBuffer) {
        const std::string name = adapter->name();
        QVLOG_SOURCE(*adapter, QVLogLevelWarning,
                     "%s UDP stream to %s:%ld cannot be framed; the flow is closed",
                     name.empty() ? "stream" : name.c_str(),
                     QVLogManager::boundedString(destinationHost_, 253).c_str(),
                     long(destinationPort_));
        replyBuffer_ = {};
        adapter->flowDidClose(self, std::nullopt);
        return;
    }
    from->readData();
}

// ---- QVStreamUDPAdapter ----------------------------------------------------

void QVStreamUDPAdapter::initWithLabel(const std::string& label) {
    label_ = label.empty() ? "stream-udp" : label;
    flows_ = std::make_shared<QVUDPFlowStore>(label_, nullptr);
    flows_->setMaximumSessions(kMaximumFlows);
    flows_->setIdleTimeout(kFlowIdleTimeout);
    std::weak_ptr<QVStreamUDPAdapter> weak =
        std::static_pointer_cast<QVStreamUDPAdapter>(shared_from_this());
    flows_->setOnRemoval([weak](const std::shared_ptr<QVUDPFlowSession>& session, uint64_t) {
        auto flow = session->protocolStateAs<QVStreamUDPFlow>();
        if (!flow) return;
        if (auto self = weak.lock())
            self->_tearDownFlowState(flow);
        else
            flow->close();
    });
    timerObserver_ = QVUDPFlowStore::sweepOnHeartbeat(flows_);
    // Flows hold their own datagrams; the base never queues for this adapter.
    setIsReady(true);
}

QVStreamUDPAdapter::~QVStreamUDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(timerObserver_);
    if (flows_) flows_->removeAllFlows();
}

uint64_t QVStreamUDPAdapter::flowCount() const { return flows_->count(); }

QVUDPFlowKey QVStreamUDPAdapter::flowKey(const std::string& fromHost, int64_t fromPort,
                                         const std::string& toHost, int64_t toPort) const {
    return QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, label_);
}

std::shared_ptr<QVStreamUDPFlow> QVStreamUDPAdapter::flowForKey(const QVUDPFlowKey& key) const {
    auto session = flows_->existingSessionForKey(key);
    return session ? session->protocolStateAs<QVStreamUDPFlow>() : nullptr;
}

std::string QVStreamUDPAdapter::displayName() const {
    const std::string named = name();
    return named.empty() ? label_ : named;
}

// ---- What subclasses supply ------------------------------------------------

std::shared_ptr<QVAdapterSocket> QVStreamUDPAdapter::newStreamSocketForHost(const std::string&,
                                                                            int64_t) {
    return nullptr;
}

std::optional<std::vector<uint8_t>> QVStreamUDPAdapter::framedDatagram(
    std::span<const uint8_t> datagram, const std::string&, int64_t) {
    return std::vector<uint8_t>(datagram.begin(), datagram.end());
}

std::shared_ptr<QVConnectSession> QVStreamUDPAdapter::streamSessionForHost(const std::string& host,
                                                                           int64_t port) {
    auto session = std::make_shared<QVConnectSession>();
    session->setHost(host);
    session->port = port;
    session->transport = 2;
    session->oriIsIP = QVNetworkUtils::isIP(host);
    return session;
}

std::optional<std::vector<uint8_t>> QVStreamUDPAdapter::streamPreambleForHost(const std::string&,
                                                                              int64_t) {
    return std::nullopt;
}

std::vector<std::vector<uint8_t>> QVStreamUDPAdapter::datagramsFromReplyBuffer(
    std::vector<uint8_t>&, bool&) {
    return {};
}

// ---- Sending -----------------------------------------------------------------

void QVStreamUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    if (toPort <= 0 || toHost.empty()) {
        reportNotSent(tag);
        return;
    }
    const auto key = flowKey(fromHost, fromPort, toHost, toPort);
    std::shared_ptr<QVUDPFlowSession> session;
    std::shared_ptr<QVStreamUDPFlow> flow;
    bool created = false;
    {
        std::lock_guard lock(creationLock_);
        session = flows_->sessionForKey(key, 0, engineTime());
        if (session) {
            flow = session->protocolStateAs<QVStreamUDPFlow>();
            if (!flow) {
                flow = std::make_shared<QVStreamUDPFlow>(
                    std::static_pointer_cast<QVStreamUDPAdapter>(shared_from_this()), key, fromHost,
                    fromPort, toHost, toPort);
                session->setProtocolState(flow);
                created = true;
            }
        }
    }
    if (!session || (created && !openStream(flow, session))) {
        reportNotSent(tag);
        return;
    }
    {
        std::unique_lock lock(flow->lock_);
        if (!flow->closed_) {
            if (flow->forwarding_) {
                lock.unlock();
                _send(data, flow, tag);
                return;
            }
            if (flow->pending_.size() < kMaximumPendingDatagrams &&
                flow->pendingBytes_ + data.size() <= kMaximumPendingBytes) {
                flow->pending_.push_back(
                    QVStreamUDPPending{std::vector<uint8_t>(data.begin(), data.end()), tag});
                flow->pendingBytes_ += data.size();
                return;
            }
        }
    }
    reportNotSent(tag);
}

bool QVStreamUDPAdapter::openStream(const std::shared_ptr<QVStreamUDPFlow>& flow,
                                    const std::shared_ptr<QVUDPFlowSession>& session) {
    auto stream = newStreamSocketForHost(flow->destinationHost(), flow->destinationPort());
    if (!stream) {
        flows_->removeSession(session, QVUDPFlowRemovalReasonClosed);
        return false;
    }
    if (auto upstream = underlyingProxyFactory()) {
        if (!stream->supportsUnderlyingProxy()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "%s UDP cannot reach its server through %s; the flow is refused",
                         displayName().c_str(),
                         upstream->name.empty() ? "its upstream" : upstream->name.c_str());
            flows_->removeSession(session, QVUDPFlowRemovalReasonClosed);
            return false;
        }
        stream->setUnderlyingProxyFactory(upstream);
        stream->setChainDepth(0);
    }
    stream->setName(name());
    stream->setDelegate(std::weak_ptr<QVSocketDelegate>(flow));
    flow->setSocket(stream);
    stream->initInternalSocket();
    stream->openSocketWith(streamSessionForHost(flow->destinationHost(), flow->destinationPort()));
    return true;
}

void QVStreamUDPAdapter::_send(std::span<const uint8_t> data,
                               const std::shared_ptr<QVStreamUDPFlow>& flow, int64_t tag) {
    auto stream = flow->socket();
    auto framed = stream ? framedDatagram(data, flow->destinationHost(), flow->destinationPort())
                         : std::nullopt;
    if (!framed) {
        reportNotSent(tag);
        return;
    }
    stream->write(std::move(*framed));
    reportSent(tag);
}

// ---- Reports of the flows ----------------------------------------------------

void QVStreamUDPAdapter::flowDidBecomeReady(const std::shared_ptr<QVStreamUDPFlow>& flow) {
    if (flow->isClosed() || flow->isForwarding()) return;
    auto stream = flow->socket();
    if (!stream) return;
    if (auto preamble = streamPreambleForHost(flow->destinationHost(), flow->destinationPort());
        preamble && !preamble->empty())
        stream->write(std::move(*preamble));
    for (;;) {
        std::vector<QVStreamUDPPending> batch;
        {
            std::lock_guard lock(flow->lock_);
            if (flow->closed_) return;
            if (flow->pending_.empty()) {
                flow->forwarding_ = true;
                break;
            }
            batch.swap(flow->pending_);
            flow->pendingBytes_ = 0;
        }
        // Datagrams that arrive meanwhile are held and go in the next pass.
        for (const auto& held : batch) _send(held.payload, flow, held.tag);
    }
    stream->readData();
}

void QVStreamUDPAdapter::flowDidReceiveDatagram(const std::shared_ptr<QVStreamUDPFlow>& flow,
                                                std::vector<uint8_t> datagram) {
    if (datagram.empty() || flow->isClosed()) return;
    if (auto session = flows_->existingSessionForKey(flow->key());
        session && session->protocolState() == flow)
        flows_->touchSession(session, engineTime());
    if (auto owner = delegate())
        owner->didReceiveData(std::move(datagram), flow->destinationHost(), flow->destinationPort(),
                              flow->sourceHost(), flow->sourcePort(), this);
}

void QVStreamUDPAdapter::flowDidClose(const std::shared_ptr<QVStreamUDPFlow>& flow,
                                      const std::optional<QVError>&) {
    if (flow->isClosed()) return;
    auto session = flows_->existingSessionForKey(flow->key());
    if (session && session->protocolState() == flow)
        flows_->removeSession(session, QVUDPFlowRemovalReasonClosed);
    else
        _tearDownFlowState(flow);
}

void QVStreamUDPAdapter::_tearDownFlowState(const std::shared_ptr<QVStreamUDPFlow>& flow) {
    for (const auto& held : flow->close()) reportNotSent(held.tag);
}

void QVStreamUDPAdapter::disconnect() {
    flows_->removeAllFlows();
    QVBaseUDPAdapter::disconnect();
}
