#include "WGNoiseTunnel.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"

namespace {

constexpr int64_t kSlots = 8;
constexpr int kMaxDrain = 256;

template <typename... Args>
void logLine(int64_t level, const char* format, Args... args) {
    char line[256];
    std::snprintf(line, sizeof(line), format, args...);
    WGLog::log(level, line);
}

// Errors of the protocol layer keep their code; anything else is a refused
// handshake.
int64_t protocolCode(const QVError& error, int64_t fallback) {
    return error.domain == kWGErrorDomain && error.code != 0 ? error.code : fallback;
}

std::vector<uint8_t> copyOut(const uint8_t* bytes, size_t length) {
    return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace

WGTunnResult WGTunnResult::writeToNetwork(std::vector<uint8_t> message,
                                          const WGAmneziaConfig* amnezia, int64_t canonicalType) {
    const uint16_t padding = amnezia ? amnezia->paddingForType(canonicalType) : 0;
    if (padding == 0) return writeToNetwork(std::move(message));
    std::vector<uint8_t> datagram(padding + message.size());
    randombytes_buf(datagram.data(), padding);
    if (!message.empty()) std::memcpy(datagram.data() + padding, message.data(), message.size());
    return writeToNetwork(std::move(datagram));
}

WGPacketQueue::WGPacketQueue(int64_t capacity)
    : buffer_(size_t(capacity > 0 ? capacity : 1)), capacity_(capacity > 0 ? capacity : 1) {}

bool WGPacketQueue::push(const uint8_t* bytes, size_t length) {
    if (isFull()) return false;
    buffer_[size_t(tail_)] = copyOut(bytes, length);
    tail_ = (tail_ + 1) % capacity_;
    ++count_;
    return true;
}

std::optional<std::vector<uint8_t>> WGPacketQueue::pop() {
    if (isEmpty()) return std::nullopt;
    auto packet = std::move(buffer_[size_t(head_)]);
    buffer_[size_t(head_)] = {};
    head_ = (head_ + 1) % capacity_;
    --count_;
    return packet;
}

void WGPacketQueue::clear() {
    for (auto& slot : buffer_) slot = {};
    head_ = tail_ = count_ = 0;
}

WGNoiseTunnel::WGNoiseTunnel(uint16_t persistentKeepalive, uint32_t peerIndex)
    : timers_(persistentKeepalive), peerIndex_(peerIndex) {}

std::unique_ptr<WGNoiseTunnel> WGNoiseTunnel::create(
    std::shared_ptr<const WGSecureBuffer> staticPrivate, const std::vector<uint8_t>& staticPublic,
    const std::vector<uint8_t>& peerStaticPublic,
    std::shared_ptr<const WGSecureBuffer> presharedKey, uint16_t persistentKeepalive,
    uint32_t peerIndex, std::shared_ptr<WGRateLimiter> rateLimiter,
    std::shared_ptr<const WGAmneziaConfig> amnezia) {
    if (amnezia && !amnezia->enabled()) amnezia = nullptr;
    auto handshake = WGNoiseHandshake::create(std::move(staticPrivate), staticPublic,
                                              peerStaticPublic, std::move(presharedKey), amnezia);
    if (!handshake) return nullptr;
    std::unique_ptr<WGNoiseTunnel> tunnel(new WGNoiseTunnel(persistentKeepalive, peerIndex));
    tunnel->amnezia_ = std::move(amnezia);
    tunnel->handshake_ = std::move(handshake);
    tunnel->staticPublicData_ = staticPublic;
    tunnel->peerStaticPublicData_ = peerStaticPublic;
    tunnel->rateLimiter_ =
        rateLimiter ? std::move(rateLimiter) : std::make_shared<WGRateLimiter>(staticPublic);
    return tunnel;
}

uint32_t WGNoiseTunnel::nextSessionIndex() {
    ++sessionCounter_;
    return uint32_t(sessionCounter_) << WGConstants::peerIndexBits() |
           (peerIndex_ & WGConstants::peerIndexMask());
}

WGTunnResult WGNoiseTunnel::toNetwork(const uint8_t* message, size_t length,
                                      int64_t canonicalType) const {
    return WGTunnResult::writeToNetwork(copyOut(message, length), amnezia_.get(), canonicalType);
}

void WGNoiseTunnel::installSession(std::unique_ptr<WGNoiseSession> session) {
    session->setAmnezia(amnezia_);
    currentSessionIndex_ = (currentSessionIndex_ + 1) % kSlots;
    sessions_[size_t(currentSessionIndex_)] = std::move(session);
}

int64_t WGNoiseTunnel::sessionSlotForReceiverIndex(uint32_t receiverIndex) const {
    for (int64_t i = 0; i < kSlots; ++i) {
        const auto& s = sessions_[size_t(i)];
        if (s && s->sendIndex() == receiverIndex) return i;
    }
    return -1;
}

void WGNoiseTunnel::setCurrentSession(int64_t slot) {
    if (slot < 0 || slot >= kSlots || !sessions_[size_t(slot)]) return;
    const WGNoiseSession* current = currentSession();
    if (!current || sessions_[size_t(slot)]->birthdate() >= current->birthdate())
        currentSessionIndex_ = slot;
}

bool WGNoiseTunnel::isExpired() const {
    const WGNoiseSession* s = currentSession();
    return s && s->isExpired();
}

double WGNoiseTunnel::timeSinceLastHandshake() const {
    return timers_.elapsedSinceTimer(timerSessionEstablished);
}

WGTunnResult WGNoiseTunnel::encapsulate(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                        size_t dstLen) {
    // A packet that can never fit the buffer sealed would otherwise wait in
    // the queue and restart the handshake each time it is retried.
    if (dstLen < 32 || srcLen > dstLen - 32)
        return WGTunnResult::error(WGErrorDestinationBufferTooSmall);
    if (WGNoiseSession* session = currentSession()) {
        const int64_t n = session->formatPacketData(src, srcLen, dst, dstLen);
        if (n > 0) {
            timers_.setTimer(timerAnySent);
            if (srcLen > 0) timers_.setTimer(timerDataSent);
            txBytes_ += srcLen;
            return toNetwork(dst, size_t(n), WGConstants::messageTypeTransportData());
        }
    }
    if (srcLen > 0 && !packetQueue_.push(src, srcLen))
        logLine(WGLogLevelDetail, "peer %u: queue full, packet dropped", peerIndex_);
    if (handshake_->isInProgress()) return WGTunnResult::done();
    return startHandshake(dst, dstLen);
}

WGTunnResult WGNoiseTunnel::startHandshake(uint8_t* dst, size_t dstLen) {
    const uint32_t index = nextSessionIndex();
    rebuildObfuscationDatagrams();
    const int64_t n = handshake_->formatHandshakeInitiation(dst, dstLen, index);
    if (n != int64_t(WGConstants::handshakeInitiationSize()))
        return WGTunnResult::error(WGErrorInvalidHandshake);
    std::memcpy(lastSentMac1_, dst + 116, 16);
    lastSentIndex_ = index;
    timers_.setTimer(timerInitiationSent);
    timers_.incrementHandshakeAttempts();
    ++handshakeAttempts_;
    logLine(WGLogLevelDetail, "peer %u: handshake initiation sent (attempt %" PRIu64 ")",
            peerIndex_, handshakeAttempts_);
    return toNetwork(dst, size_t(n), WGConstants::messageTypeHandshakeInitiation());
}

void WGNoiseTunnel::rebuildObfuscationDatagrams() {
    if (!amnezia_) return;
    pendingObfuscationDatagrams_.clear();
    for (const auto& chain : amnezia_->ipackets())
        if (chain) pendingObfuscationDatagrams_.push_back(chain->generatePacket());
    for (auto& junk : amnezia_->generateJunkPackets())
        pendingObfuscationDatagrams_.push_back(std::move(junk));
}

std::optional<std::vector<uint8_t>> WGNoiseTunnel::takePendingObfuscationDatagram() {
    if (pendingObfuscationDatagrams_.empty()) return std::nullopt;
    auto datagram = std::move(pendingObfuscationDatagrams_.front());
    pendingObfuscationDatagrams_.pop_front();
    return datagram;
}

uint64_t WGNoiseTunnel::peekPendingObfuscationDatagramLength() const {
    return pendingObfuscationDatagrams_.empty() ? 0 : pendingObfuscationDatagrams_.front().size();
}

WGTunnResult WGNoiseTunnel::decapsulate(std::optional<std::string_view> srcAddr, const uint8_t* src,
                                        size_t srcLen, uint8_t* dst, size_t dstLen,
                                        bool skipRateLimitCheck) {
    if (srcLen == 0) return sendQueuedPacket(dst, dstLen);
    if (!src || srcLen < 4) return WGTunnResult::error(WGErrorInvalidPacket);
    uint32_t type = WGDataUtils::readUInt32LEFromBuffer(src, 0);
    if (amnezia_) {
        uint16_t padding = 0;
        type = uint32_t(amnezia_->classifyPacket(src, srcLen, &padding));
        if (type == 0) return WGTunnResult::error(WGErrorWrongPacketType);
        src += padding;
        srcLen -= padding;
    }
    switch (type) {
        case 1:
        case 2: {
            if (!skipRateLimitCheck) {
                std::optional<std::vector<uint8_t>> reply;
                const auto verdict =
                    rateLimiter_->verifyPacket(srcAddr, src, srcLen, peerStaticPublicData_, &reply);
                switch (verdict) {
                    case WGRateLimiter::verdictAccept:
                        break;
                    case WGRateLimiter::verdictCookieReply:
                        if (reply) {
                            // The limiter writes the plain type.
                            if (amnezia_ && reply->size() >= 4)
                                WGDataUtils::writeUInt32LE(amnezia_->headerValueForType(3),
                                                           reply->data(), 0);
                            return WGTunnResult::writeToNetwork(std::move(*reply), amnezia_.get(),
                                                                3);
                        }
                        return WGTunnResult::error(WGErrorUnderLoad);
                    case WGRateLimiter::verdictBadMac1:
                        return WGTunnResult::error(WGErrorInvalidMac);
                    default:
                        return WGTunnResult::error(WGErrorUnderLoad);
                }
            }
            return type == 1 ? handleHandshakeInit(src, srcLen, dst, dstLen)
                             : handleHandshakeResponse(src, srcLen, dst, dstLen);
        }
        case 3:
            return handleCookieReply(src, srcLen);
        case 4:
            return handleTransportData(src, srcLen, dst, dstLen);
        default:
            return WGTunnResult::error(WGErrorWrongPacketType);
    }
}

WGTunnResult WGNoiseTunnel::handleHandshakeInit(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                                size_t dstLen) {
    QVError error;
    uint32_t peerSender = 0;
    if (!handshake_->receiveHandshakeInitiation(src, srcLen, &peerSender, &error)) {
        logLine(WGLogLevelDetail, "peer %u: handshake initiation rejected: %s", peerIndex_,
                error.message.c_str());
        return WGTunnResult::error(protocolCode(error, WGErrorInvalidHandshake));
    }
    const uint32_t index = nextSessionIndex();
    auto session = handshake_->formatHandshakeResponse(dst, dstLen, index, &error);
    if (!session) return WGTunnResult::error(protocolCode(error, WGErrorInvalidHandshake));
    installSession(std::move(session));
    timers_.setTimer(timerSessionEstablished);
    timers_.setTimer(timerAnyReceived);
    timers_.resetHandshakeAttempts();
    if (dstLen > 75) {
        std::memcpy(lastSentMac1_, dst + 60, 16);
        lastSentIndex_ = index;
    }
    logLine(WGLogLevelEvent, "peer %u: session established (responder, index %u)", peerIndex_,
            index);
    return toNetwork(dst, WGConstants::handshakeResponseSize(),
                     WGConstants::messageTypeHandshakeResponse());
}

WGTunnResult WGNoiseTunnel::handleHandshakeResponse(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                                    size_t dstLen) {
    QVError error;
    auto session = handshake_->receiveHandshakeResponse(src, srcLen, &error);
    if (!session) return WGTunnResult::error(protocolCode(error, WGErrorInvalidHandshake));
    installSession(std::move(session));
    const double rtt = timers_.elapsedSinceTimer(timerInitiationSent);
    timers_.setTimer(timerSessionEstablished);
    timers_.setTimer(timerAnyReceived);
    timers_.resetHandshakeAttempts();
    if (rtt >= 0) lastHandshakeRTT_ = rtt;
    logLine(WGLogLevelEvent, "peer %u: session established (initiator, rtt %.3fs)", peerIndex_,
            lastHandshakeRTT_);
    WGTunnResult queued = sendQueuedPacket(dst, dstLen);
    if (queued.type() != WGTunnResult::typeDone) return queued;
    return sendKeepalive(dst, dstLen);
}

WGTunnResult WGNoiseTunnel::sendKeepalive(uint8_t* dst, size_t dstLen) {
    WGNoiseSession* session = currentSession();
    if (!session) return WGTunnResult::done();
    const int64_t n = session->formatPacketData(nullptr, 0, dst, dstLen);
    if (n <= 0) return WGTunnResult::done();
    timers_.setTimer(timerAnySent);
    return toNetwork(dst, size_t(n), WGConstants::messageTypeTransportData());
}

WGTunnResult WGNoiseTunnel::handleCookieReply(const uint8_t* src, size_t srcLen) {
    if (srcLen <= 7) return WGTunnResult::error(WGErrorInvalidPacket);
    const uint32_t receiver = WGDataUtils::readUInt32LEFromBuffer(src, 4);
    if (receiver != lastSentIndex_) {
        logLine(WGLogLevelDetail, "peer %u: cookie reply for unknown index %u", peerIndex_,
                receiver);
        return WGTunnResult::error(WGErrorWrongSessionIndex);
    }
    QVError error;
    if (!handshake_->receiveCookieReply(src, srcLen, lastSentMac1_, &error))
        return WGTunnResult::error(protocolCode(error, WGErrorDecryptionFailed));
    timers_.setTimer(timerCookieReceived);
    logLine(WGLogLevelDetail, "peer %u: cookie received", peerIndex_);
    return WGTunnResult::done();
}

WGTunnResult WGNoiseTunnel::handleTransportData(const uint8_t* src, size_t srcLen, uint8_t* dst,
                                                size_t dstLen) {
    if (srcLen < 32) return WGTunnResult::error(WGErrorInvalidPacket);
    const int64_t slot = sessionSlotForReceiverIndex(WGDataUtils::readUInt32LEFromBuffer(src, 4));
    if (slot < 0) return WGTunnResult::error(WGErrorWrongSessionIndex);
    QVError error;
    const int64_t n = sessions_[size_t(slot)]->receivePacketData(src, srcLen, dst, dstLen, &error);
    if (n < 0) return WGTunnResult::error(protocolCode(error, WGErrorDecryptionFailed));
    timers_.setTimer(timerAnyReceived);
    setCurrentSession(slot);
    if (n == 0) return WGTunnResult::done();
    timers_.setTimer(timerDataReceived);
    rxBytes_ += uint64_t(n);
    const size_t length = size_t(n);
    const uint8_t version = dst[0] >> 4;
    if (version == 4 && length >= 20) {
        const size_t total = size_t(dst[2]) << 8 | dst[3];
        if (total >= 20 && total <= length)
            return WGTunnResult::writeToTunnelV4(copyOut(dst, total));
    } else if (version == 6 && length >= 40) {
        const size_t total = (size_t(dst[4]) << 8 | dst[5]) + 40;
        if (total <= length) return WGTunnResult::writeToTunnelV6(copyOut(dst, total));
    }
    return WGTunnResult::error(WGErrorInvalidPacket);
}

WGTunnResult WGNoiseTunnel::sendQueuedPacket(uint8_t* dst, size_t dstLen) {
    WGNoiseSession* session = currentSession();
    if (!session || packetQueue_.isEmpty()) return WGTunnResult::done();
    auto packet = packetQueue_.pop();
    const int64_t n = session->formatPacketData(packet->data(), packet->size(), dst, dstLen);
    if (n <= 0) {
        if (!packetQueue_.push(packet->data(), packet->size()))
            logLine(WGLogLevelDetail, "peer %u: queue full, queued packet dropped", peerIndex_);
        return startHandshake(dst, dstLen);
    }
    timers_.setTimer(timerAnySent);
    timers_.setTimer(timerDataSent);
    txBytes_ += packet->size();
    return toNetwork(dst, size_t(n), WGConstants::messageTypeTransportData());
}

std::vector<std::vector<uint8_t>> WGNoiseTunnel::drainQueuedPackets(uint8_t* dst, size_t dstLen) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kMaxDrain; ++i) {
        WGTunnResult r = sendQueuedPacket(dst, dstLen);
        if (r.type() != WGTunnResult::typeWriteToNetwork || !r.data()) break;
        out.push_back(*r.data());
    }
    return out;
}

WGTunnResult WGNoiseTunnel::updateTimers(uint8_t* dst, size_t dstLen) {
    rateLimiter_->resetCounts();
    for (auto& s : sessions_)
        if (s && s->age() >= WGConstants::rejectAfterTime()) s.reset();
    const WGNoiseSession* current = currentSession();
    const auto actions =
        timers_.evaluateTimers(current != nullptr, current ? current->isInitiator() : true,
                               handshake_->isInProgress(), handshake_->hasCookie());
    for (int action : actions) {
        switch (action) {
            case actionInitiate: {
                WGTunnResult r = startHandshake(dst, dstLen);
                if (r.type() == WGTunnResult::typeWriteToNetwork) return r;
                break;
            }
            case actionClearQueue:
                packetQueue_.clear();
                break;
            case actionExpire:
                for (auto& s : sessions_) s.reset();
                currentSessionIndex_ = 0;
                packetQueue_.clear();
                handshake_->reset();
                timers_.clearAll();
                logLine(WGLogLevelEvent, "peer %u: connection expired", peerIndex_);
                return WGTunnResult::error(WGErrorConnectionExpired);
            case actionClearCookie:
                handshake_->clearCookie();
                break;
            case actionKeepalive:
            case actionPersistentKeepalive: {
                WGTunnResult r = sendKeepalive(dst, dstLen);
                if (r.type() == WGTunnResult::typeWriteToNetwork) return r;
                break;
            }
            default:
                break;
        }
    }
    return WGTunnResult::done();
}

void WGNoiseTunnel::setStaticPrivate(std::shared_ptr<const WGSecureBuffer> staticPrivate,
                                     std::shared_ptr<const WGSecureBuffer> presharedKey,
                                     std::shared_ptr<WGRateLimiter> rateLimiter) {
    if (!staticPrivate || staticPrivate->count() != 32) return;
    const auto publicKey = WGX25519::publicKeyFromSecureBuffer(*staticPrivate);
    auto handshake =
        WGNoiseHandshake::create(std::move(staticPrivate), publicKey, peerStaticPublicData_,
                                 std::move(presharedKey), amnezia_);
    if (!handshake) return;
    handshake_ = std::move(handshake);
    staticPublicData_ = publicKey;
    rateLimiter_ =
        rateLimiter ? std::move(rateLimiter) : std::make_shared<WGRateLimiter>(publicKey);
    for (auto& s : sessions_) s.reset();
    currentSessionIndex_ = 0;
    packetQueue_.clear();
}

float WGNoiseTunnel::estimateLoss() const {
    double weight = 9;
    double sum = 0;
    double weights = 0;
    for (int64_t i = 0; i < kSlots; ++i) {
        const auto& s = sessions_[size_t((currentSessionIndex_ - i + kSlots) % kSlots)];
        if (!s) continue;
        uint64_t expected = 0, received = 0;
        s->getPacketCounts(&expected, &received);
        const double loss = expected == 0 ? 0.0 : 1.0 - double(received) / double(expected);
        sum += weight * loss;
        weights += weight;
        weight /= 3;
    }
    return weights == 0 ? 0.0f : float(sum / weights);
}

std::optional<std::vector<uint8_t>> WGNoiseTunnel::parseHandshakeInitiationPeer(
    const WGSecureBuffer& staticPrivate, const std::vector<uint8_t>& staticPublic,
    const uint8_t* packet, size_t packetLen) {
    return WGNoiseHandshake::parseHandshakeAnon(staticPrivate, staticPublic, packet, packetLen);
}

namespace {

bool addressFromPacket(const uint8_t* packet, size_t packetLen, bool source, bool* isIPv4,
                       uint8_t* address, size_t* addrLen) {
    if (!packet || packetLen == 0) return false;
    const uint8_t version = packet[0] >> 4;
    if (version == 4 && packetLen >= 20) {
        if (address) std::memcpy(address, packet + (source ? 12 : 16), 4);
        if (addrLen) *addrLen = 4;
        if (isIPv4) *isIPv4 = true;
        return true;
    }
    if (version == 6 && packetLen >= 40) {
        if (address) std::memcpy(address, packet + (source ? 8 : 24), 16);
        if (addrLen) *addrLen = 16;
        if (isIPv4) *isIPv4 = false;
        return true;
    }
    return false;
}

}  // namespace

bool WGNoiseTunnel::srcAddressFromPacket(const uint8_t* packet, size_t packetLen, bool* isIPv4,
                                         uint8_t* address, size_t* addrLen) {
    return addressFromPacket(packet, packetLen, true, isIPv4, address, addrLen);
}

bool WGNoiseTunnel::dstAddressFromPacket(const uint8_t* packet, size_t packetLen, bool* isIPv4,
                                         uint8_t* address, size_t* addrLen) {
    return addressFromPacket(packet, packetLen, false, isIPv4, address, addrLen);
}

std::optional<WGTunnResult> WGNoiseTunnel::parseIncomingPacket(const uint8_t* src, size_t srcLen) {
    if (!src || srcLen < 4) return std::nullopt;
    const uint32_t type = WGDataUtils::readUInt32LEFromBuffer(src, 0);
    size_t needed = 0;
    switch (type) {
        case 1:
        case 3:
            needed = 8;
            break;
        case 2:
            needed = 12;
            break;
        case 4:
            needed = 16;
            break;
        default:
            return std::nullopt;
    }
    if (srcLen < needed) return std::nullopt;
    return WGTunnResult::done();
}
