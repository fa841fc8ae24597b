#include "QVHysteria2UDPAdapter.h"

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVHysteria2Wire.h"
#include "QVNetworkUtils.h"
#include "QVTimerManager.h"
#include "QVUDPFlowStore.h"
#include "QVUDPResourceBudget.h"

using namespace qv::hysteria2;

namespace {
constexpr const char* kFlowContext = "hysteria2";
double engineTime() { return QVTimerManager::sharedInstance().time(); }
}  // namespace

std::shared_ptr<QVHysteria2UDPAdapter> QVHysteria2UDPAdapter::initWithHost(
    std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
    std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, uint64_t /*upMbps*/,
    uint64_t downMbps, std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVHysteria2UDPAdapter> a(new QVHysteria2UDPAdapter());
    a->peerName_ = peerName.empty() ? host : std::move(peerName);
    a->host_ = std::move(host);
    a->port_ = port;
    a->auth_ = std::move(auth);
    a->skipVerify_ = skipVerify;
    a->alpn_ = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
    a->obfsKey_ = std::move(obfsKey);
    a->downMbps_ = downMbps;
    a->factoryDelegate_ = std::move(factoryDelegate);
    a->setUnderlyingProxyFactory(underlyingProxy);

    a->flowStore_ =
        std::make_shared<QVUDPFlowStore>("hysteria2.udp", QVUDPResourceBudget::sharedBudget());
    a->flowStore_->setIdleTimeout(60);
    a->flowStore_->setMaximumSessions(512);
    std::weak_ptr<QVHysteria2UDPAdapter> weak = a;
    a->flowStore_->setOnRemoval([weak](const std::shared_ptr<QVUDPFlowSession>& flow, uint64_t) {
        auto sessionID = flow->protocolStateAs<uint32_t>();
        auto self = weak.lock();
        if (!sessionID || !self) return;
        {
            std::lock_guard lock(self->lock_);
            self->flowsBySessionID_.erase(*sessionID);
        }
        self->defragmenter_.removeSessionID(*sessionID);
    });

    a->socket_ =
        QVQUICRawSocket::create(a->host_, a->port_, a->peerName_, a->skipVerify_, a->alpn_);
    a->socket_->setAutoOpenDefaultStream(false);
    a->socket_->setUnderlyingProxyFactory(underlyingProxy);
    a->socket_->setDelegate(std::weak_ptr<QVQUICRawSocketDelegate>(a));
    if (!a->obfsKey_.empty()) {
        a->socket_->setObfsKey(a->obfsKey_);
        a->socket_->setEnableObfuscation(true);
    }
    a->socket_->connect();
    a->flowTimerObserver_ = QVUDPFlowStore::sweepOnHeartbeat(a->flowStore_);
    return a;
}

QVHysteria2UDPAdapter::~QVHysteria2UDPAdapter() {
    qv::NotificationCenter::defaultCenter().removeObserver(flowTimerObserver_);
}

size_t QVHysteria2UDPAdapter::flowCount() const {
    std::lock_guard lock(lock_);
    return flowsBySessionID_.size();
}

std::optional<std::vector<std::vector<uint8_t>>> QVHysteria2UDPAdapter::messagesForPayload(
    std::span<const uint8_t> payload, uint32_t sessionID, uint16_t packetID,
    const std::string& address, uint64_t maxDatagramLength) {
    return udpMessagesForPayload(payload, sessionID, packetID, address, maxDatagramLength);
}

// ---- Authentication -----------------------------------------------------------

uint32_t QVHysteria2UDPAdapter::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData | QVQUICRawSocketCallbackDidCloseStreamID |
           QVQUICRawSocketCallbackDidReceiveDatagram;
}

void QVHysteria2UDPAdapter::didConnectRawSocket(QVQUICRawSocket*) { _sendHTTP3Auth(); }

void QVHysteria2UDPAdapter::_sendHTTP3Auth() {
    const AuthStreams streams = openAuthStreams(*socket_);
    const auto frame = authRequestFrame(auth_, downMbps_);
    if (streams.control < 0 || streams.request < 0 || !frame) {
        socket_->forceDisconnect();
        return;
    }
    {
        std::lock_guard lock(lock_);
        controlStreamID_ = streams.control;
        requestStreamID_ = streams.request;
    }
    // The request stream stays open: this connection lives as long as UDP.
    socket_->writeData(*frame, streams.request, -1);
}

void QVHysteria2UDPAdapter::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                                 QVQUICRawSocket*) {
    {
        std::lock_guard lock(lock_);
        if (streamID != requestStreamID_ || authenticated_) return;
        responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
    }
    _tryParseAuthResponse();
}

void QVHysteria2UDPAdapter::didCloseStreamID(int64_t streamID, const std::optional<QVError>&,
                                             QVQUICRawSocket*) {
    {
        std::lock_guard lock(lock_);
        if (streamID != requestStreamID_ || authenticated_) return;
    }
    _tryParseAuthResponse();
}

void QVHysteria2UDPAdapter::_tryParseAuthResponse() {
    ParseResult result;
    {
        std::lock_guard lock(lock_);
        if (authenticated_) return;
        result = parseAuthResponse(responseBuffer_);
        if (result == ParseResult::Success) {
            authenticated_ = true;
            responseBuffer_ = {};
        }
    }
    if (result == ParseResult::Failure)
        socket_->forceDisconnect();
    else if (result == ParseResult::Success)
        connected();
}

void QVHysteria2UDPAdapter::didDisconnectRawSocket(QVQUICRawSocket*,
                                                   const std::optional<QVError>&) {
    setIsReady(false);
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

void QVHysteria2UDPAdapter::disconnect() {
    socket_->setDelegate({});
    socket_->disconnect();
    flowStore_->removeAllFlows();
    QVBaseUDPAdapter::disconnect();
}

// ---- Sending ------------------------------------------------------------------

void QVHysteria2UDPAdapter::_writeUDPData(std::span<const uint8_t> data,
                                          const std::string& fromHost, int64_t fromPort,
                                          const std::string& toHost, int64_t toPort, int64_t tag) {
    const auto key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowContext);
    const double now = engineTime();
    uint32_t sessionID = 0;
    uint16_t packetID = 0;
    {
        std::lock_guard lock(lock_);
        auto flow = flowStore_->existingSessionForKey(key);
        if (flow) {
            flowStore_->touchSession(flow, now);
            if (auto id = flow->protocolStateAs<uint32_t>()) sessionID = *id;
        } else if ((flow = flowStore_->sessionForKey(key, 0, now))) {
            sessionID = sessionIDCounter_++;
            flow->setProtocolState(std::make_shared<uint32_t>(sessionID));
            flowsBySessionID_[sessionID] = flow;
        }
        if (!flow) {
            // fall through with session 0: reported below
        } else {
            packetIDCounter_ = packetIDCounter_ == 65535 ? 1 : uint16_t(packetIDCounter_ + 1);
            packetID = packetIDCounter_;
        }
    }
    if (packetID == 0) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Hysteria2 UDP: flow budget exhausted, dropping datagram");
        reportNotSent(tag);
        return;
    }
    const std::string address = QVNetworkUtils::ipFormat(toHost) + ":" + std::to_string(toPort);
    auto messages = udpMessagesForPayload(data, sessionID, packetID, address, 0);
    if (messages && !messages->empty() && messages->front().size() > kSingleMessageLimit)
        messages = udpMessagesForPayload(data, sessionID, packetID, address,
                                         socket_->maxDatagramPayloadLength());
    if (!messages) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "Hysteria2 UDP: a %lu-byte datagram cannot be carried; dropped",
                     static_cast<unsigned long>(data.size()));
    }
    bool failed = !messages || messages->empty();
    if (messages) {
        for (const auto& m : *messages) {
            if (socket_->sendDatagram(m) == 0) {
                failed = true;
                break;
            }
        }
    }
    if (failed)
        reportNotSent(tag);
    else
        reportSent(tag);
}

// ---- Receiving ----------------------------------------------------------------

void QVHysteria2UDPAdapter::didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t,
                                               QVQUICRawSocket*) {
    _handleDatagram(datagram);
}

void QVHysteria2UDPAdapter::_handleDatagram(const std::vector<uint8_t>& datagram) {
    auto message = parseUDPMessage(datagram);
    if (!message) return;
    const HostPort from = splitAddress(message->address);
    std::shared_ptr<QVUDPFlowSession> flow;
    {
        std::lock_guard lock(lock_);
        if (auto it = flowsBySessionID_.find(message->sessionID); it != flowsBySessionID_.end())
            flow = it->second;
    }
    if (!flow) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "Hysteria2 UDP: datagram for unknown session %u, dropped",
                     static_cast<unsigned>(message->sessionID));
        return;
    }
    std::vector<uint8_t> payload;
    if (message->fragmentCount == 1) {
        payload = std::move(message->payload);
    } else {
        auto whole =
            defragmenter_.feedPayload(message->payload, message->sessionID, message->packetID,
                                      message->fragmentID, message->fragmentCount, engineTime());
        if (!whole) return;
        payload = std::move(*whole);
    }
    flowStore_->touchSession(flow, engineTime());
    reportReceived(std::move(payload), from.host, from.port, flow->key().sourceHost(),
                   flow->key().sourcePort());
}
