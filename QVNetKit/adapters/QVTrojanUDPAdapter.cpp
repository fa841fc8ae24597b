#include "QVTrojanUDPAdapter.h"

#include <algorithm>
#include <utility>

#include "QVDataExtensions.h"
#include "QVNetworkUtils.h"
#include "QVPolicyTCPSocket.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTransportErrors.h"
#include "QVTransportStack.h"

namespace {

// Reply reader states: what the next exact-length read holds.
enum : uint64_t {
    kReadAddressType = 0,
    kReadIPv4 = 1,
    kReadNameLength = 2,
    kReadName = 3,
    kReadIPv6 = 4,
    kReadPort = 5,
    kReadLength = 6,
    kReadPayload = 7,
};

// A frame's payload length is a 16-bit field.
constexpr size_t kMaximumPayload = 65535;

}  // namespace

// ---- QVTrojanUDPReplyReader -----------------------------------------------

QVTrojanUDPReplyReader::Step QVTrojanUDPReplyReader::feed(std::span<const uint8_t> data) {
    auto next = [&](uint64_t status, int64_t length) {
        status_ = status;
        return Step{Read, length};
    };
    switch (status_) {
        case kReadAddressType:
            if (data.size() == 1 && data[0] == 0x01) return next(kReadIPv4, 4);
            if (data.size() == 1 && data[0] == 0x03) return next(kReadNameLength, 1);
            if (data.size() == 1 && data[0] == 0x04) return next(kReadIPv6, 16);
            return {Fail, 0};
        case kReadIPv4:
            host_ = QVNetworkUtils::formatIPv4Data(data).value_or(std::string());
            return next(kReadPort, 2);
        case kReadNameLength:
            if (data.size() != 1 || data[0] == 0) return {Fail, 0};
            return next(kReadName, data[0]);
        case kReadName:
            host_.assign(data.begin(), data.end());
            return next(kReadPort, 2);
        case kReadIPv6:
            host_ = QVNetworkUtils::formatIPv6Data(data).value_or(std::string());
            return next(kReadPort, 2);
        case kReadPort:
            if (data.size() != 2) return {Fail, 0};
            port_ = (int64_t(data[0]) << 8) | data[1];
            return next(kReadLength, 4);
        case kReadLength: {
            // Length and line end; the line end itself is not examined.
            if (data.size() != 4) return {Fail, 0};
            const int64_t length = (int64_t(data[0]) << 8) | data[1];
            if (length == 0) return {Fail, 0};
            return next(kReadPayload, length);
        }
        default:
            status_ = kReadAddressType;
            return {Deliver, kFirstRead};
    }
}

// ---- QVTrojanUDPChannel ---------------------------------------------------

bool QVTrojanUDPChannel::claimDestination(const std::string& destination,
                                          const QVUDPFlowKey& flow) {
    std::lock_guard lock(lock_);
    if (retired_) return false;
    auto [it, inserted] = claimed_.emplace(destination, flow);
    return inserted || it->second == flow;
}

void QVTrojanUDPChannel::releaseDestination(const std::string& destination,
                                            const QVUDPFlowKey& flow) {
    std::lock_guard lock(lock_);
    auto it = claimed_.find(destination);
    if (it != claimed_.end() && it->second == flow) claimed_.erase(it);
}

std::optional<QVUDPFlowKey> QVTrojanUDPChannel::keyForDestination(
    const std::string& destination) const {
    std::lock_guard lock(lock_);
    auto it = claimed_.find(destination);
    if (it == claimed_.end()) return std::nullopt;
    return it->second;
}

std::vector<QVUDPFlowKey> QVTrojanUDPChannel::allKeys() const {
    std::lock_guard lock(lock_);
    std::vector<QVUDPFlowKey> keys;
    keys.reserve(claimed_.size());
    for (const auto& [destination, flow] : claimed_) keys.push_back(flow);
    return keys;
}

bool QVTrojanUDPChannel::isIdle() const {
    std::lock_guard lock(lock_);
    return claimed_.empty();
}

QVTrojanUDPChannel::Hold QVTrojanUDPChannel::holdFrame(std::vector<uint8_t>& frame, int64_t tag) {
    std::lock_guard lock(lock_);
    if (retired_) return Refused;
    if (status_ == Established) return SendNow;
    if (pending_.size() >= kMaximumPendingFrames || frame.size() > kMaximumPendingBytes ||
        pendingBytes_ + frame.size() > kMaximumPendingBytes)
        return Refused;
    pendingBytes_ += frame.size();
    pending_.push_back(QVTrojanUDPPendingFrame{std::move(frame), tag});
    return Held;
}

std::vector<QVTrojanUDPPendingFrame> QVTrojanUDPChannel::takePending() {
    std::lock_guard lock(lock_);
    pendingBytes_ = 0;
    return std::exchange(pending_, {});
}

uint64_t QVTrojanUDPChannel::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

bool QVTrojanUDPChannel::isPrimary() const {
    std::lock_guard lock(lock_);
    return primary_;
}

bool QVTrojanUDPChannel::isRetired() const {
    std::lock_guard lock(lock_);
    return retired_;
}

uint64_t QVTrojanUDPChannel::pendingBytes() const {
    std::lock_guard lock(lock_);
    return pendingBytes_;
}

// ---- Adapter --------------------------------------------------------------

std::shared_ptr<QVTrojanUDPAdapter> QVTrojanUDPAdapter::initWithSettings(
    QVTrojanSettings settings, std::shared_ptr<QVAdapterFactory> underlyingProxy,
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) {
    std::shared_ptr<QVTrojanUDPAdapter> adapter(new QVTrojanUDPAdapter());
    adapter->settings_ = std::move(settings);
    // The UDP association always travels under TLS.
    adapter->settings_.tls = true;
    adapter->factoryDelegate_ = std::move(factoryDelegate);
    adapter->setUnderlyingProxyFactory(std::move(underlyingProxy));
    std::weak_ptr<QVTrojanUDPAdapter> weak = adapter;
    adapter->flows_.store()->setOnRemoval(
        [weak](const std::shared_ptr<QVUDPFlowSession>& session, uint64_t) {
            auto channel = session->protocolStateAs<QVTrojanUDPChannel>();
            if (!channel) return;
            channel->releaseDestination(_destinationKeyForFlowKey(session->key()), session->key());
            if (auto self = weak.lock()) self->_closeChannelIfSpent(channel);
        });
    adapter->_openChannelAsPrimary(true);
    return adapter;
}

QVTrojanUDPAdapter::~QVTrojanUDPAdapter() {
    for (const auto& channel : channels_)
        if (channel->socket) channel->socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

size_t QVTrojanUDPAdapter::channelCount() const {
    std::lock_guard lock(lock_);
    return channels_.size();
}

std::vector<std::shared_ptr<QVTrojanUDPChannel>> QVTrojanUDPAdapter::channels() const {
    std::lock_guard lock(lock_);
    return channels_;
}

std::string QVTrojanUDPAdapter::_destinationKeyForFlowKey(const QVUDPFlowKey& key) {
    return key.destinationHost() + ":" + std::to_string(key.destinationPort());
}

std::vector<uint8_t> QVTrojanUDPAdapter::_handShakeData() const {
    std::vector<uint8_t> header(settings_.password.begin(), settings_.password.end());
    header.insert(header.end(), {'\r', '\n', 0x03, 0x01, 0, 0, 0, 0, 0, 0, '\r', '\n'});
    return header;
}

// ---- Channels -------------------------------------------------------------

std::shared_ptr<QVTrojanUDPChannel> QVTrojanUDPAdapter::_makeChannelAsPrimary(bool primary) {
    std::shared_ptr<QVTCPSocketProtocol> socket;
    if (auto upstream = underlyingProxyFactory())
        socket = QVPolicyTCPSocket::transportSocketWithFactory(upstream, 1);
    else
        socket = QVRawSocketManager::sharedInstance().getRawTCPSocketWithoutNETCP(true);
    if (!socket) return nullptr;
    auto channel = std::make_shared<QVTrojanUDPChannel>();
    auto stack = QVTransportStack::build(std::move(socket), settings_);
    channel->platformTLS = stack.socketTLS;
    channel->socket = std::move(stack.top);
    channel->primary_ = primary;
    channel->status_ = QVTrojanUDPChannel::AwaitingHeader;
    channels_.push_back(channel);
    std::lock_guard sockets(socketsLock_);
    channelsBySocket_[channel->socket.get()] = channel;
    return channel;
}

void QVTrojanUDPAdapter::_startChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    auto self = std::static_pointer_cast<QVTrojanUDPAdapter>(shared_from_this());
    channel->socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    QVTransportStack{channel->socket, channel->platformTLS}.connect(settings_);
}

void QVTrojanUDPAdapter::_openChannelAsPrimary(bool primary) {
    std::shared_ptr<QVTrojanUDPChannel> channel;
    {
        std::lock_guard lock(lock_);
        channel = _makeChannelAsPrimary(primary);
    }
    if (channel) _startChannel(channel);
}

std::shared_ptr<QVTrojanUDPChannel> QVTrojanUDPAdapter::_channelForSocket(
    QVTCPSocketProtocol* socket) const {
    std::lock_guard lock(socketsLock_);
    auto it = channelsBySocket_.find(socket);
    return it == channelsBySocket_.end() ? nullptr : it->second;
}

void QVTrojanUDPAdapter::forgetSocket(QVTCPSocketProtocol* socket) {
    std::lock_guard lock(socketsLock_);
    channelsBySocket_.erase(socket);
}

bool QVTrojanUDPAdapter::removeFromList(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    std::lock_guard lock(lock_);
    auto it = std::find(channels_.begin(), channels_.end(), channel);
    if (it == channels_.end()) return false;
    channels_.erase(it);
    return true;
}

void QVTrojanUDPAdapter::_tearDownChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    std::vector<QVTrojanUDPPendingFrame> held;
    {
        std::lock_guard lock(channel->lock_);
        if (channel->retired_) return;
        channel->retired_ = true;
        channel->status_ = QVTrojanUDPChannel::Closed;
        held = std::exchange(channel->pending_, {});
        channel->pendingBytes_ = 0;
    }
    forgetSocket(channel->socket.get());
    channel->socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    channel->socket->disconnect();
    QVQueueManager::releaseLater(channel->socket);
    for (const auto& frame : held) reportNotSent(frame.tag);
}

void QVTrojanUDPAdapter::_retireFlowsOfChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    for (const auto& key : channel->allKeys()) {
        auto session = flows_.store()->existingSessionForKey(key);
        if (session && session->protocolState() == channel) flows_.remove(session);
    }
}

void QVTrojanUDPAdapter::_closeChannelIfSpent(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    if (channel->isPrimary() || channel->isRetired() || !channel->isIdle()) return;
    {
        std::lock_guard lock(lock_);
        // Re-checked under the lock: a new flow may have claimed it meanwhile.
        if (!channel->isIdle() || !removeFromList(channel)) return;
    }
    _tearDownChannel(channel);
}

void QVTrojanUDPAdapter::_failChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel) {
    if (channel->isPrimary()) {
        disconnect();
        return;
    }
    _retireFlowsOfChannel(channel);
    removeFromList(channel);
    _tearDownChannel(channel);
}

std::shared_ptr<QVTrojanUDPChannel> QVTrojanUDPAdapter::_channelForFlowKey(
    const QVUDPFlowKey& key) {
    const std::string destination = _destinationKeyForFlowKey(key);
    const auto& store = flows_.store();
    const double now = QVUDPAdapterFlows::now();
    if (auto session = store->existingSessionForKey(key)) {
        auto channel = session->protocolStateAs<QVTrojanUDPChannel>();
        if (channel && !channel->isRetired()) {
            store->touchSession(session, now);
            return channel;
        }
        flows_.remove(session);
    }
    std::shared_ptr<QVTrojanUDPChannel> chosen;
    bool opened = false;
    {
        std::lock_guard lock(lock_);
        for (const auto& channel : channels_) {
            if (channel->claimDestination(destination, key)) {
                chosen = channel;
                break;
            }
        }
        if (!chosen) {
            if (channels_.size() >= kMaximumChannels) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "[UDP]Trojan UDP channel limit reached, dropping datagram");
                return nullptr;
            }
            chosen = _makeChannelAsPrimary(false);
            if (!chosen) return nullptr;
            chosen->claimDestination(destination, key);
            opened = true;
        }
    }
    if (opened) _startChannel(chosen);
    auto session = store->sessionForKey(key, 0, now);
    if (!session) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "[UDP]Trojan UDP flow budget exhausted, dropping datagram");
        chosen->releaseDestination(destination, key);
        _closeChannelIfSpent(chosen);
        return nullptr;
    }
    session->setProtocolState(chosen);
    return chosen;
}

void QVTrojanUDPAdapter::_writeUDPData(std::span<const uint8_t> data, const std::string& fromHost,
                                       int64_t fromPort, const std::string& toHost, int64_t toPort,
                                       int64_t tag) {
    const auto address = QVNetworkUtils::SOCKS5PacketHeaderHost(toHost, uint16_t(toPort));
    // A frame carries at most 65,535 payload bytes and a name of 255.
    if (address.empty() || data.size() > kMaximumPayload) {
        reportNotSent(tag);
        return;
    }
    const auto key =
        QVUDPFlowKey::keyWithSourceHost(fromHost, fromPort, toHost, toPort, kFlowContext);
    auto channel = _channelForFlowKey(key);
    if (!channel) {
        reportNotSent(tag);
        return;
    }
    std::vector<uint8_t> frame;
    frame.reserve(address.size() + 4 + data.size());
    frame.assign(address.begin(), address.end());
    frame.insert(frame.end(), {uint8_t(data.size() >> 8), uint8_t(data.size()), '\r', '\n'});
    frame.insert(frame.end(), data.begin(), data.end());
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP][SED] %s", HEXDebug(frame).c_str());
    switch (channel->holdFrame(frame, tag)) {
        case QVTrojanUDPChannel::SendNow:
            channel->socket->write(frame, tag);
            return;
        case QVTrojanUDPChannel::Held:
            return;
        case QVTrojanUDPChannel::Refused:
            reportNotSent(tag);
            return;
    }
}

// ---- Channel socket callbacks ---------------------------------------------

void QVTrojanUDPAdapter::didConnectWith(QVTCPSocketProtocol* socket) {
    auto channel = _channelForSocket(socket);
    if (!channel) return;
    channel->socket->write(_handShakeData());
}

void QVTrojanUDPAdapter::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol* socket) {
    auto channel = _channelForSocket(socket);
    if (!channel) return;
    std::vector<QVTrojanUDPPendingFrame> held;
    {
        std::lock_guard lock(channel->lock_);
        if (channel->status_ != QVTrojanUDPChannel::AwaitingHeader) return;
        // The association request is out: the channel carries datagrams now.
        channel->status_ = QVTrojanUDPChannel::Established;
        channel->establishedAt_ = std::chrono::steady_clock::now();
        channel->reader_.reset();
        channel->replyHeld_.clear();
        channel->replyWanted_ = QVTrojanUDPReplyReader::kFirstRead;
        held = std::exchange(channel->pending_, {});
        channel->pendingBytes_ = 0;
    }
    channel->socket->readData();
    for (const auto& frame : held) channel->socket->write(frame.frame, frame.tag);
    if (channel->isPrimary()) connected();
}

void QVTrojanUDPAdapter::didWriteTag(int64_t tag, QVTCPSocketProtocol* socket) {
    auto channel = _channelForSocket(socket);
    if (!channel || tag <= 0 || channel->status() != QVTrojanUDPChannel::Established) return;
    reportSent(tag);
}

void QVTrojanUDPAdapter::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) {
    auto channel = _channelForSocket(socket);
    if (!channel) return;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[UDP][REV] %s", HEXDebug(data).c_str());
    readReply(channel, std::move(data));
}

void QVTrojanUDPAdapter::readReply(const std::shared_ptr<QVTrojanUDPChannel>& channel,
                                   std::vector<uint8_t> data) {
    // A layer such as WebSocket hands on whole frames, not the lengths the
    // reader asks for, so the reply is cut into the reader's steps here. What
    // is held stays below one step (at most 65,535 bytes) plus one read.
    auto& held = channel->replyHeld_;
    held.insert(held.end(), data.begin(), data.end());
    size_t at = 0;
    while (!channel->isRetired() && held.size() - at >= size_t(channel->replyWanted_)) {
        const size_t wanted = size_t(channel->replyWanted_);
        std::vector<uint8_t> piece(held.begin() + ptrdiff_t(at),
                                   held.begin() + ptrdiff_t(at + wanted));
        at += wanted;
        const auto step = channel->reader_.feed(piece);
        switch (step.action) {
            case QVTrojanUDPReplyReader::Fail:
                return _failChannel(channel);
            case QVTrojanUDPReplyReader::Deliver:
                deliverReply(channel, std::move(piece));
                break;
            case QVTrojanUDPReplyReader::Read:
                break;
        }
        channel->replyWanted_ = step.length;
    }
    held.erase(held.begin(), held.begin() + ptrdiff_t(at));
    if (!channel->isRetired()) channel->socket->readData();
}

void QVTrojanUDPAdapter::deliverReply(const std::shared_ptr<QVTrojanUDPChannel>& channel,
                                      std::vector<uint8_t> payload) {
    {
        std::lock_guard lock(channel->lock_);
        channel->served_ = true;
    }
    const std::string destination = QVUDPFlowKey::canonicalHost(channel->reader_.host()) + ":" +
                                    std::to_string(channel->reader_.port());
    auto flow = channel->keyForDestination(destination);
    if (!flow) {
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "[UDP]Trojan UDP reply for an unknown destination, dropped");
        return;
    }
    if (auto session = flows_.store()->existingSessionForKey(*flow)) flows_.touch(session);
    if (auto owner = delegate())
        owner->didReceiveData(std::move(payload), channel->reader_.host(), channel->reader_.port(),
                              flow->sourceHost(), flow->sourcePort(), this);
}

void QVTrojanUDPAdapter::didDisconnectWith(QVTCPSocketProtocol* socket,
                                           const std::optional<QVError>& error) {
    auto channel = _channelForSocket(socket);
    if (!channel || isTerminated()) return;
    _retireFlowsOfChannel(channel);
    if (!channel->isPrimary()) {
        removeFromList(channel);
        _tearDownChannel(channel);
        return;
    }
    setIsReady(false);
    std::vector<QVTrojanUDPPendingFrame> held;
    bool served = false;
    {
        std::lock_guard lock(channel->lock_);
        served = channel->served_ ||
                 (channel->status_ == QVTrojanUDPChannel::Established &&
                  std::chrono::steady_clock::now() - channel->establishedAt_ >= kServedAfter);
        channel->retired_ = true;
        channel->status_ = QVTrojanUDPChannel::Closed;
        held = std::exchange(channel->pending_, {});
        channel->pendingBytes_ = 0;
    }
    for (const auto& frame : held) reportNotSent(frame.tag);
    forgetSocket(socket);
    channel->socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    QVQueueManager::releaseLater(channel->socket);
    removeFromList(channel);

    // A channel that served ends the run of losses; a refused fingerprint
    // will never connect.
    if (served) failCount_ = 0;
    int64_t failures = ++failCount_;
    if (error && error->domain == QVuTLSErrorDomain &&
        error->code == QVuTLSErrorUnsupportedFingerprint)
        failures = failCount_ = kMaximumFailures;
    if (failures < kMaximumFailures) {
        _openChannelAsPrimary(true);
        return;
    }
    if (auto factory = factoryDelegate_.lock()) factory->didDisconnect(this);
}

void QVTrojanUDPAdapter::disconnect() {
    std::vector<std::shared_ptr<QVTrojanUDPChannel>> closing;
    {
        std::lock_guard lock(lock_);
        closing.swap(channels_);
    }
    for (const auto& channel : closing) _tearDownChannel(channel);
    flows_.removeAll();
    QVBaseUDPAdapter::disconnect();
}
