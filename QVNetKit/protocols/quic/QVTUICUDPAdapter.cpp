#include "QVTUICUDPAdapter.h"

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVQUICSocket.h"
#include "QVRange.h"
#include "QVTimerManager.h"
#include "QVUDPResourceBudget.h"
#include "QVUtils.h"

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

std::shared_ptr<void> associationState(uint16_t id) { return std::make_shared<uint16_t>(id); }

}  // namespace

// Takes the server streams' events for the adapter, which it holds weakly.
class QVTUICUDPAdapter::StreamReceiver : public QVQUICRawSocketDelegate {
public:
    explicit StreamReceiver(std::weak_ptr<QVTUICUDPAdapter> owner) : owner_(std::move(owner)) {}
    uint32_t respondsTo() const override {
        return QVQUICRawSocketCallbackDidReceiveStreamData |
               QVQUICRawSocketCallbackDidReceiveStreamFIN | QVQUICRawSocketCallbackDidCloseStreamID;
    }
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>&) override {}
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket*) override {
        if (auto owner = owner_.lock())
            owner->didReceiveServerStreamData(std::move(data), streamID);
    }
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket*) override {
        if (auto owner = owner_.lock()) owner->didEndServerStream(streamID);
    }
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>&,
                          QVQUICRawSocket*) override {
        if (auto owner = owner_.lock()) owner->didEndServerStream(streamID);
    }

private:
    std::weak_ptr<QVTUICUDPAdapter> owner_;
};

std::shared_ptr<QVTUICUDPAdapter> QVTUICUDPAdapter::initWithHost(
    std::string host, int64_t port, std::string uuid, std::string password,
    const std::string& peerName, bool skipVerify, const std::vector<std::string>& alpn,
    std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVTUICUDPAdapter> adapter(new QVTUICUDPAdapter());
    adapter->peerName_ = peerName.empty() ? host : peerName;
    adapter->host_ = std::move(host);
    adapter->port_ = port;
    adapter->uuidString_ = std::move(uuid);
    adapter->password_ = std::move(password);
    adapter->skipVerify_ = skipVerify;
    adapter->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : alpn;
    adapter->assocId_ = static_cast<uint16_t>(QVUtils::randomIn(QVRange{1, 65534}));

    adapter->flowStore_ =
        std::make_shared<QVUDPFlowStore>(kFlowStoreLabel, QVUDPResourceBudget::sharedBudget());
    adapter->flowStore_->setIdleTimeout(kFlowIdleTimeout);
    adapter->flowStore_->setMaximumSessions(kMaximumFlows);
    std::weak_ptr<QVTUICUDPAdapter> weak = adapter;
    adapter->flowStore_->setOnRemoval(
        [weak](const std::shared_ptr<QVUDPFlowSession>& flow, uint64_t reason) {
            if (auto self = weak.lock()) self->_flowRemoved(flow, reason);
        });
    adapter->flowTimerObserver_ = QVUDPFlowStore::sweepOnHeartbeat(adapter->flowStore_);

    adapter->receiver_ = std::make_shared<StreamReceiver>(adapter);
    adapter->setUnderlyingProxyFactory(underlyingProxy);
    adapter->socket_ = QVQUICSocket::create();
    adapter->socket_->setAlpns(adapter->alpn_);
    adapter->socket_->setAutoOpenDefaultStream(false);
    adapter->socket_->setUnderlyingProxyFactory(std::move(underlyingProxy));
    adapter->socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(adapter));
    adapter->factoryDelegate_ = std::move(factoryDelegate);
    adapter->socket_->connectTo(adapter->host_, adapter->port_, true, adapter->peerName_,
                                adapter->skipVerify_, false);
    return adapter;
}

QVTUICUDPAdapter::~QVTUICUDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(flowTimerObserver_);
    if (socket_) {
        socket_->setDelegate({});
        socket_->disconnect();
    }
}

uint16_t QVTUICUDPAdapter::assocId() const {
    std::lock_guard lock(lock_);
    return assocId_;
}

uint16_t QVTUICUDPAdapter::packetId() const {
    std::lock_guard lock(lock_);
    return packetId_;
}

size_t QVTUICUDPAdapter::associationCount() const {
    std::lock_guard lock(lock_);
    return flowsByAssocID_.size();
}

QVUDPFlowKey QVTUICUDPAdapter::flowKey(const std::string& fromHost, int64_t fromPort,
                                       const std::string& toHost, int64_t toPort) const {
    return QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowKeyContext);
}

uint16_t QVTUICUDPAdapter::associationIDForKey(const QVUDPFlowKey& key) const {
    auto flow = flowStore_->existingSessionForKey(key);
    auto id = flow ? flow->protocolStateAs<uint16_t>() : nullptr;
    return id ? *id : 0;
}

// ---- Authentication ---------------------------------------------------------

void QVTUICUDPAdapter::didConnectWith(QVTCPSocketProtocol*) {
    {
        std::lock_guard lock(streamsLock_);
        for (int64_t i = 0; i < kServerStreamWindow; ++i) {
            socket_->setRawStreamDelegate(receiver_, nextServerStream_);
            serverStreams_.try_emplace(nextServerStream_);
            nextServerStream_ += 4;
        }
    }
    _authenticateIfPossible();
}

void QVTUICUDPAdapter::_authenticateIfPossible() {
    if (authenticated_.load() || !socket_->isHandshakeCompleted()) return;
    if (authenticating_.exchange(true)) return;
    auto uuid = qv::tuic::parseUUID(uuidString_);
    if (!uuid) {
        socket_->forceDisconnect();
        return;
    }
    const std::span<const uint8_t> context(reinterpret_cast<const uint8_t*>(password_.data()),
                                           password_.size());
    auto token = socket_->exportKeyingMaterialWithLabel(
        *uuid, context, static_cast<int64_t>(qv::tuic::kTokenLength));
    // No locally made stand-in: the server could never verify it, and the
    // TCP legs refuse the same way.
    auto command = token ? qv::tuic::authenticateCommand(*uuid, *token) : std::nullopt;
    if (!command) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Failed to export TUIC authentication token");
        socket_->forceDisconnect();
        return;
    }
    const int64_t stream = socket_->openUnidirectionalStream();
    authStreamID_ = stream;
    if (stream < 0) {
        socket_->forceDisconnect();
        return;
    }
    socket_->writeData(*command, stream, -1);
}

void QVTUICUDPAdapter::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    if (authenticated_.load() || !authenticating_.load()) return;
    if (authenticated_.exchange(true)) return;
    connected();
    socket_->readData();
}

void QVTUICUDPAdapter::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (tag > 0 && authenticated_.load()) reportSent(tag);
}

void QVTUICUDPAdapter::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {
    setIsReady(false);
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

// ---- Sending ----------------------------------------------------------------

uint16_t QVTUICUDPAdapter::_nextAssociationID() {
    std::lock_guard lock(lock_);
    for (int tries = 0; tries < 65535; ++tries) {
        assocId_ = assocId_ >= 65535 ? 1 : static_cast<uint16_t>(assocId_ + 1);
        if (!flowsByAssocID_.count(assocId_)) return assocId_;
    }
    return 0;
}

void QVTUICUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                     int64_t fromPort, const std::string& toHost, int64_t toPort,
                                     int64_t tag) {
    const auto key = flowKey(fromHost, fromPort, toHost, toPort);
    const double now = engineTime();
    uint16_t association = 0;
    uint16_t packetID = 0;
    {
        std::lock_guard lock(lock_);
        auto flow = flowStore_->existingSessionForKey(key);
        if (flow) {
            flowStore_->touchSession(flow, now);
            if (auto id = flow->protocolStateAs<uint16_t>()) association = *id;
        } else {
            flow = flowStore_->sessionForKey(key, 0, now);
            if (!flow) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "TUIC UDP: flow budget exhausted, dropping datagram");
                reportNotSent(tag);
                return;
            }
            association = _nextAssociationID();
            if (association == 0) {
                // Every id is taken by a live flow: the new one cannot be named.
                flowStore_->removeSession(flow, QVUDPFlowRemovalReasonClosed);
                reportNotSent(tag);
                return;
            }
            flow->setProtocolState(associationState(association));
            flowsByAssocID_[association] = flow;
        }
        packetID = packetId_++;
    }
    auto command = qv::tuic::packetCommand(association, packetID, toHost, toPort, data);
    const int64_t stream = command ? socket_->openUnidirectionalStream() : -1;
    if (stream < 0) {
        reportNotSent(tag);
        return;
    }
    socket_->writeData(*command, stream, tag);
    socket_->closeStreamWithFIN(stream);
}

void QVTUICUDPAdapter::_sendDissociateForAssociationID(uint16_t associationID) {
    if (!authenticated_.load()) return;
    const int64_t stream = socket_->openUnidirectionalStream();
    if (stream < 0) return;
    socket_->writeData(qv::tuic::dissociateCommand(associationID), stream, -1);
    socket_->closeStreamWithFIN(stream);
}

void QVTUICUDPAdapter::_flowRemoved(const std::shared_ptr<QVUDPFlowSession>& flow,
                                    uint64_t reason) {
    auto id = flow->protocolStateAs<uint16_t>();
    if (!id) return;
    bool removed = false;
    {
        std::lock_guard lock(lock_);
        auto it = flowsByAssocID_.find(*id);
        if (it != flowsByAssocID_.end() && it->second == flow) {
            flowsByAssocID_.erase(it);
            removed = true;
        }
    }
    if (!removed || reason == QVUDPFlowRemovalReasonFlushed) return;
    // Sent from the socket's queue: the removal may run inside a lookup
    // that holds the adapter's monitor, which the socket's queue also takes.
    const uint16_t association = *id;
    std::weak_ptr<QVBaseUDPAdapter> weak = weak_from_this();
    socket_->_queue()->async([weak, association] {
        if (auto self = std::static_pointer_cast<QVTUICUDPAdapter>(weak.lock()))
            self->_sendDissociateForAssociationID(association);
    });
}

// ---- Receiving ----------------------------------------------------------------

void QVTUICUDPAdapter::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    // Bytes of streams nobody watches: each delivery framed on its own.
    qv::tuic::PacketStreamReader reader;
    _processPackets(reader.append(data));
    socket_->readData();
}

void QVTUICUDPAdapter::didReceiveServerStreamData(std::vector<uint8_t> data, int64_t streamID) {
    std::vector<qv::tuic::ServerPacket> packets;
    {
        std::lock_guard lock(streamsLock_);
        auto it = serverStreams_.find(streamID);
        if (it == serverStreams_.end()) return;
        packets = it->second.append(data);
    }
    _processPackets(std::move(packets));
}

void QVTUICUDPAdapter::didEndServerStream(int64_t streamID) {
    std::lock_guard lock(streamsLock_);
    if (!serverStreams_.erase(streamID)) return;
    socket_->removeRawStreamDelegateForStreamID(streamID);
    _watchServerStream(nextServerStream_);
    nextServerStream_ += 4;
}

void QVTUICUDPAdapter::_watchServerStream(int64_t streamID) {
    socket_->setRawStreamDelegate(receiver_, streamID);
    serverStreams_.try_emplace(streamID);
}

void QVTUICUDPAdapter::_processPackets(std::vector<qv::tuic::ServerPacket> packets) {
    for (auto& packet : packets) {
        std::shared_ptr<QVUDPFlowSession> flow;
        {
            std::lock_guard lock(lock_);
            auto it = flowsByAssocID_.find(packet.associationID);
            if (it != flowsByAssocID_.end()) flow = it->second;
        }
        if (!flow) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "TUIC UDP: packet for unknown association %u, skipped",
                         static_cast<unsigned>(packet.associationID));
            continue;
        }
        flowStore_->touchSession(flow, engineTime());
        if (packet.payload.empty()) continue;
        reportReceived(std::move(packet.payload), packet.host, packet.port,
                       flow->key().sourceHost(), flow->key().sourcePort());
    }
}

// ---- Closing ------------------------------------------------------------------

void QVTUICUDPAdapter::disconnect() {
    if (authenticated_.load()) {
        std::vector<uint16_t> ids;
        {
            std::lock_guard lock(lock_);
            for (const auto& [id, flow] : flowsByAssocID_) ids.push_back(id);
        }
        for (uint16_t id : ids) _sendDissociateForAssociationID(id);
    }
    flowStore_->removeAllFlows();
    {
        std::lock_guard lock(lock_);
        flowsByAssocID_.clear();
    }
    socket_->setDelegate({});
    socket_->disconnect();
    // The close goes out from the socket's queue later; the socket is kept
    // alive until then even if the adapter goes first.
    socket_->_queue()->after(std::chrono::seconds(2), [keep = socket_] {});
    QVBaseUDPAdapter::disconnect();
}
