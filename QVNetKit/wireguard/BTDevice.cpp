#include "BTDevice.h"

#include <algorithm>
#include <cstdio>

#include "BTConfigParser.h"
#include "WGAllowedIPs.h"
#include "WGConstants.h"
#include "WGCounterValidator.h"
#include "WGNoiseTunnel.h"
#include "WGRateLimiter.h"
#include "WGSecureBuffer.h"
#include "WGUAPIParser.h"

namespace {

bool isValidKey(std::span<const uint8_t> key) {
    return key.size() == 32 && !WGDataUtils::isAllZero(key.data(), key.size());
}

std::string shortKey(const std::vector<uint8_t>& key) {
    return WGDataUtils::toHex(key.data(), std::min<size_t>(key.size(), 4));
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Two entries name the same prefix when their lengths match and the
// address bits inside the prefix agree.
bool samePrefix(const WGAllowedIP& a, const WGAllowedIP& b) {
    if (a.cidr != b.cidr || a.address.size() != b.address.size()) return false;
    for (size_t bit = 0; bit < a.cidr; ++bit) {
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        if ((a.address[bit / 8] & mask) != (b.address[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

BTDevice::BTDevice()
    : allowedIPs_(std::make_unique<WGAllowedIPs>()),
      indexGen_(std::make_unique<WGIndexGenerator>()) {}

BTDevice::~BTDevice() = default;

std::unique_ptr<BTDevice> BTDevice::initWithConfiguration(const BTTunnelConfiguration& config,
                                                          QVError* error) {
    const auto privateKey = config.privateKey();
    if (!isValidKey(privateKey)) {
        if (error) *error = BTErrorWithCode(WGErrorInvalidKey);
        return nullptr;
    }
    std::unique_ptr<BTDevice> device(new BTDevice());
    device->privateKey_ =
        std::make_shared<const WGSecureBuffer>(privateKey.data(), privateKey.size());
    device->publicKey_ = WGX25519::publicKeyFromSecureBuffer(*device->privateKey_);
    device->listenPort_ = config.listenPort();
    device->sharedRateLimiter_ = std::make_shared<WGRateLimiter>(device->publicKey_);
    for (const auto& peer : config.peers()) {
        if (!device->addPeer(peer, error)) return nullptr;
    }
    return device;
}

bool BTDevice::addPeer(const BTPeerConfiguration& peer, QVError* error) {
    if (!isValidKey(peer.publicKey()) ||
        (peer.hasPresharedKey() && peer.presharedKey().size() != 32)) {
        if (error) *error = BTErrorWithCode(WGErrorInvalidKey);
        return false;
    }
    std::shared_ptr<const WGSecureBuffer> psk;
    if (peer.hasPresharedKey()) {
        psk = std::make_shared<const WGSecureBuffer>(peer.presharedKey().data(), 32);
    }
    std::lock_guard guard(lock_);
    if (!addPeerLockedWithPublicKey(peer.publicKey(), std::move(psk), peer.endpoint(),
                                    peer.persistentKeepalive(), peer.allowedIPs())) {
        // A peer that could not be made is not there: saying so beats a
        // success the caller cannot see through. Memory ran short, which
        // no key error describes.
        return false;
    }
    return true;
}

void BTDevice::removePeerWithPublicKey(const Bytes& publicKey) {
    std::lock_guard guard(lock_);
    removePeerLocked(publicKey);
}

int64_t BTDevice::peerCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(peers_.size());
}

std::shared_ptr<const BTStatistics> BTDevice::statisticsForPeer(const Bytes& publicKey) const {
    PeerRef peer;
    {
        std::lock_guard guard(lock_);
        const auto it = peers_.find(publicKey);
        if (it == peers_.end()) return nullptr;
        peer = it->second;
    }
    std::lock_guard peerGuard(peer->lock());
    return BTStatistics::fromNoiseTunnel(*peer->tunnel());
}

std::optional<std::string> BTDevice::endpointForPeer(const Bytes& publicKey) const {
    PeerRef peer;
    {
        std::lock_guard guard(lock_);
        const auto it = peers_.find(publicKey);
        if (it == peers_.end()) return std::nullopt;
        peer = it->second;
    }
    std::lock_guard peerGuard(peer->lock());
    return peer->endpoint();
}

bool BTDevice::addPeerLockedWithPublicKey(const Bytes& publicKey,
                                          std::shared_ptr<const WGSecureBuffer> psk,
                                          std::optional<std::string> endpoint, uint16_t keepalive,
                                          const std::vector<std::string>& allowedIPStrings) {
    if (const auto it = peers_.find(publicKey); it != peers_.end()) {
        removeAllowedIPsLocked(it->second);
        peers_.erase(it);
    }
    const uint32_t index = indexGen_->next();
    auto tunnel = WGNoiseTunnel::create(privateKey_, publicKey_, publicKey, psk, keepalive, index,
                                        sharedRateLimiter_);
    PeerRef peer;
    if (tunnel) {
        peer = WGPeerState::initWithTunnel(std::move(tunnel), publicKey, std::move(endpoint),
                                           keepalive, std::move(psk));
    }
    if (!peer) {
        WGLog::log(WGLogLevelWarning, "peer allocation failed (scratch buffer); peer not added");
        return false;
    }
    insertAllowedIPsLocked(peer, allowedIPStrings);
    peers_[publicKey] = peer;
    WGLog::log(WGLogLevelEvent,
               format("peer %s added (index %u, %lu allowed IPs)", shortKey(publicKey).c_str(),
                      index, static_cast<unsigned long>(peer->allowedIPs().size())));
    return true;
}

void BTDevice::insertAllowedIPsLocked(const PeerRef& peer, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        WGAllowedIP entry;
        if (!WGAllowedIPs::parseCIDR(text, &entry.address, &entry.cidr)) continue;
        allowedIPs_->insertAddress(entry.address, entry.cidr, peer->publicKey());
        // The prefix changes owner: the earlier owner no longer lists it, so
        // removing that owner later leaves the new owner's route alone.
        for (auto& [key, other] : peers_) {
            if (other == peer) continue;
            auto& list = other->allowedIPs();
            std::erase_if(list, [&](const WGAllowedIP& e) { return samePrefix(e, entry); });
        }
        auto& own = peer->allowedIPs();
        std::erase_if(own, [&](const WGAllowedIP& e) { return samePrefix(e, entry); });
        own.push_back(std::move(entry));
    }
}

void BTDevice::removeAllowedIPsLocked(const PeerRef& peer) {
    for (const auto& entry : peer->allowedIPs()) {
        allowedIPs_->removeAddress(entry.address, entry.cidr);
    }
    peer->allowedIPs().clear();
}

void BTDevice::removePeerLocked(const Bytes& publicKey) {
    const auto it = peers_.find(publicKey);
    if (it == peers_.end()) return;
    removeAllowedIPsLocked(it->second);
    peers_.erase(it);
    WGLog::log(WGLogLevelEvent, format("peer %s removed", shortKey(publicKey).c_str()));
}

std::string BTDevice::uapiGet() const {
    std::shared_ptr<const WGSecureBuffer> privateKey;
    Bytes publicKey;
    uint16_t listenPort = 0;
    std::vector<PeerRef> peers;
    {
        std::lock_guard guard(lock_);
        privateKey = privateKey_;
        publicKey = publicKey_;
        listenPort = listenPort_;
        for (const auto& [key, peer] : peers_) peers.push_back(peer);
    }
    // The counters and the handshake time are read from the tunnel objects,
    // which their peers' locks guard; held one at a time, never the device's.
    std::vector<std::unique_lock<std::mutex>> held;
    for (const auto& peer : peers) held.emplace_back(peer->lock());
    return WGUAPIParser::formatGetResponseWithPrivateKey(privateKey.get(), &publicKey, listenPort,
                                                         0, peers);
}

bool BTDevice::uapiSet(std::string_view request) {
    const auto command = WGUAPIParser::parseSetCommand(request);
    if (!command) return false;
    std::lock_guard guard(lock_);
    if (command->privateKey) {
        const auto& key = *command->privateKey;
        if (key.count() != 32 || WGDataUtils::isAllZero(key.bytes(), key.count())) return false;
        privateKey_ = command->privateKey;
        publicKey_ = WGX25519::publicKeyFromSecureBuffer(*privateKey_);
        sharedRateLimiter_ = std::make_shared<WGRateLimiter>(publicKey_);
        for (const auto& [key, peer] : peers_) {
            std::lock_guard peerGuard(peer->lock());
            peer->tunnel()->setStaticPrivate(privateKey_, peer->presharedKey(), sharedRateLimiter_);
        }
        WGLog::log(WGLogLevelEvent, "device private key rotated");
    }
    if (command->listenPort) listenPort_ = *command->listenPort;
    if (command->replacePeers) {
        std::vector<Bytes> keys;
        for (const auto& [key, peer] : peers_) keys.push_back(key);
        for (const auto& key : keys) removePeerLocked(key);
    }
    for (const auto& peerCommand : command->peers) {
        if (!applyPeerCommandLocked(peerCommand)) return false;
    }
    return true;
}

bool BTDevice::applyPeerCommandLocked(const WGSetPeerCommand& command) {
    if (command.remove) {
        removePeerLocked(command.publicKey);
        return true;
    }
    if (!isValidKey(command.publicKey)) return false;
    const auto it = peers_.find(command.publicKey);
    if (it == peers_.end()) {
        return addPeerLockedWithPublicKey(command.publicKey, command.presharedKey, command.endpoint,
                                          command.persistentKeepalive.value_or(0),
                                          command.allowedIPs);
    }
    const PeerRef peer = it->second;
    std::lock_guard peerGuard(peer->lock());
    if (command.endpoint) peer->setEndpoint(command.endpoint);
    if (command.persistentKeepalive) {
        peer->setPersistentKeepalive(*command.persistentKeepalive);
        peer->tunnel()->setPersistentKeepalive(*command.persistentKeepalive);
    }
    if (command.presharedKey) {
        peer->setPresharedKey(command.presharedKey);
        peer->tunnel()->setStaticPrivate(privateKey_, command.presharedKey, sharedRateLimiter_);
    }
    if (command.replaceAllowedIPs) removeAllowedIPsLocked(peer);
    insertAllowedIPsLocked(peer, command.allowedIPs);
    return true;
}

std::vector<BTDevice::PeerRef> BTDevice::snapshotPeers() const {
    std::lock_guard guard(lock_);
    std::vector<PeerRef> peers;
    peers.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) peers.push_back(peer);
    return peers;
}

BTDevice::PeerRef BTDevice::initiatorPeer(std::span<const uint8_t> datagram) const {
    std::lock_guard guard(lock_);
    const auto key = WGNoiseTunnel::parseHandshakeInitiationPeer(*privateKey_, publicKey_,
                                                                 datagram.data(), datagram.size());
    if (!key) return nullptr;
    const auto it = peers_.find(*key);
    return it == peers_.end() ? nullptr : it->second;
}

BTDevice::PeerRef BTDevice::ownerOfPacket(std::span<const uint8_t> packet) const {
    bool isIPv4 = false;
    uint8_t address[16];
    size_t length = 0;
    if (!WGNoiseTunnel::dstAddressFromPacket(packet.data(), packet.size(), &isIPv4, address,
                                             &length)) {
        return nullptr;
    }
    std::lock_guard guard(lock_);
    const auto owner = allowedIPs_->lookupAddress(std::span<const uint8_t>(address, length));
    if (!owner) return nullptr;
    const auto it = peers_.find(*owner);
    return it == peers_.end() ? nullptr : it->second;
}

bool BTDevice::isSourceAddressAllowed(std::span<const uint8_t> packet,
                                      const WGPeerState& peer) const {
    bool isIPv4 = false;
    uint8_t address[16];
    size_t length = 0;
    if (!WGNoiseTunnel::srcAddressFromPacket(packet.data(), packet.size(), &isIPv4, address,
                                             &length)) {
        return false;
    }
    std::lock_guard guard(lock_);
    const auto owner = allowedIPs_->lookupAddress(std::span<const uint8_t>(address, length));
    return owner && *owner == peer.publicKey();
}

BTDevice::PeerOutcome BTDevice::processNetworkPacket(std::span<const uint8_t> datagram,
                                                     const std::string& from, const PeerRef& peer,
                                                     bool skipRateLimitCheck) {
    std::unique_lock peerGuard(peer->lock());
    const WGTunnResult result = peer->tunnel()->decapsulate(
        std::string_view(from), datagram.data(), datagram.size(), peer->scratchBuffer(),
        WGPeerState::kScratchBufferSize, skipRateLimitCheck);
    if (result.type() == WGTunnResult::typeError) return {true, nullptr};
    peer->setEndpoint(from);
    if (result.type() == WGTunnResult::typeWriteToTunnelV4 ||
        result.type() == WGTunnResult::typeWriteToTunnelV6) {
        peerGuard.unlock();
        const auto& packet = result.data();
        if (!packet || !isSourceAddressAllowed(*packet, *peer)) {
            WGLog::log(WGLogLevelWarning,
                       format("peer %s: dropped packet with disallowed source address",
                              shortKey(peer->publicKey()).c_str()));
            return {false, nullptr};
        }
        return {false, BTTunnelResult::resultFromTunnResult(result)};
    }
    return {false, BTTunnelResult::resultFromTunnResult(result)};
}

BTDevice::Screening BTDevice::screenHandshake(std::span<const uint8_t> datagram,
                                              const std::string& from) {
    const uint32_t type = WGDataUtils::readUInt32LEFromBuffer(datagram.data(), 0);
    if (type != WGConstants::messageTypeHandshakeInitiation() &&
        type != WGConstants::messageTypeHandshakeResponse())
        return {};
    std::shared_ptr<WGRateLimiter> limiter;
    {
        std::lock_guard guard(lock_);
        limiter = sharedRateLimiter_;
    }
    Screening screening;
    switch (limiter->verifyPacket(std::string_view(from), datagram.data(), datagram.size(), {},
                                  &screening.cookieReply)) {
        case WGRateLimiter::verdictAccept:
            screening.verdict = Screening::kChecked;
            break;
        case WGRateLimiter::verdictCookieReply:
            screening.verdict = screening.cookieReply ? Screening::kReply : Screening::kDrop;
            break;
        case WGRateLimiter::verdictUnderLoad:
        case WGRateLimiter::verdictBadMac1:
            screening.verdict = Screening::kDrop;
            break;
    }
    return screening;
}

std::vector<BTTunnelResultRef> BTDevice::handleNetworkPacket(std::span<const uint8_t> datagram,
                                                             const std::string& from) {
    if (datagram.size() < 8) return {};
    if (datagram.size() == WGConstants::handshakeInitiationSize()) {
        if (const PeerRef peer = initiatorPeer(datagram)) {
            const auto outcome = processNetworkPacket(datagram, from, peer, false);
            if (outcome.result) return {outcome.result};
            return {};
        }
    }
    const Screening screening = screenHandshake(datagram, from);
    if (screening.verdict == Screening::kDrop) return {};
    if (screening.verdict == Screening::kReply)
        return {std::make_shared<const BTTunnelResult>(BTTunnelResult::typeWriteToNetwork,
                                                       screening.cookieReply, 0, std::nullopt)};
    const bool skip = screening.verdict == Screening::kChecked;
    const auto peers = snapshotPeers();
    for (const auto& peer : peers) {
        const auto outcome = processNetworkPacket(datagram, from, peer, skip);
        if (outcome.result) return {outcome.result};
    }
    return {};
}

BTTunnelResultRef BTDevice::handleTunnelPacket(std::span<const uint8_t> packet) {
    if (packet.size() < 20) return nullptr;
    const PeerRef peer = ownerOfPacket(packet);
    if (!peer) return nullptr;
    std::lock_guard peerGuard(peer->lock());
    return BTTunnelResult::resultFromTunnResult(peer->tunnel()->encapsulate(
        packet.data(), packet.size(), peer->scratchBuffer(), WGPeerState::kScratchBufferSize));
}

std::vector<BTTunnelResultRef> BTDevice::tick() {
    std::vector<BTTunnelResultRef> results;
    for (const auto& peer : snapshotPeers()) {
        std::lock_guard peerGuard(peer->lock());
        const WGTunnResult result =
            peer->tunnel()->updateTimers(peer->scratchBuffer(), WGPeerState::kScratchBufferSize);
        if (result.type() != WGTunnResult::typeDone) {
            results.push_back(BTTunnelResult::resultFromTunnResult(result));
        }
    }
    return results;
}

BTInboundBatch BTDevice::decapsulateBatch(const std::vector<Bytes>& datagrams,
                                          const std::string& from) {
    std::vector<Bytes> tunnelPackets;
    std::vector<int64_t> protocols;
    std::vector<Bytes> replies;
    const auto take = [&](const PeerRef& peer, const PeerOutcome& outcome) {
        if (!outcome.result) return;
        const auto type = outcome.result->type();
        if (type == BTTunnelResult::typeWriteToTunnelV4 ||
            type == BTTunnelResult::typeWriteToTunnelV6) {
            tunnelPackets.push_back(*outcome.result->data());
            protocols.push_back(type == BTTunnelResult::typeWriteToTunnelV4
                                    ? BTInboundBatch::kProtocolIPv4
                                    : BTInboundBatch::kProtocolIPv6);
            return;
        }
        if (type != BTTunnelResult::typeDone && type != BTTunnelResult::typeWriteToNetwork) return;
        if (outcome.result->data()) replies.push_back(*outcome.result->data());
        std::lock_guard peerGuard(peer->lock());
        for (auto& d : peer->tunnel()->drainQueuedPackets(peer->scratchBuffer(),
                                                          WGPeerState::kScratchBufferSize)) {
            replies.push_back(std::move(d));
        }
    };
    for (const auto& datagram : datagrams) {
        if (datagram.size() < 4) continue;
        if (datagram.size() == WGConstants::handshakeInitiationSize()) {
            if (const PeerRef peer = initiatorPeer(datagram)) {
                take(peer, processNetworkPacket(datagram, from, peer, false));
                continue;
            }
        }
        const Screening screening = screenHandshake(datagram, from);
        if (screening.verdict == Screening::kDrop) continue;
        if (screening.verdict == Screening::kReply) {
            replies.push_back(*screening.cookieReply);
            continue;
        }
        const bool skip = screening.verdict == Screening::kChecked;
        for (const auto& peer : snapshotPeers()) {
            const auto outcome = processNetworkPacket(datagram, from, peer, skip);
            if (outcome.error) continue;
            take(peer, outcome);
            break;
        }
    }
    return BTInboundBatch(std::move(tunnelPackets), std::move(protocols), std::move(replies));
}

std::vector<BTOutboundDatagram> BTDevice::encapsulateBatch(const std::vector<Bytes>& packets) {
    std::vector<BTOutboundDatagram> out;
    for (const auto& packet : packets) {
        if (packet.size() < 20) continue;
        const PeerRef peer = ownerOfPacket(packet);
        if (!peer) continue;
        std::lock_guard peerGuard(peer->lock());
        WGTunnResult result = peer->tunnel()->encapsulate(
            packet.data(), packet.size(), peer->scratchBuffer(), WGPeerState::kScratchBufferSize);
        if (result.type() == WGTunnResult::typeWriteToNetwork && result.data()) {
            out.emplace_back(*result.data(), peer->endpoint());
        }
    }
    return out;
}

std::vector<BTOutboundDatagram> BTDevice::tickBatch() {
    std::vector<BTOutboundDatagram> out;
    for (const auto& peer : snapshotPeers()) {
        std::lock_guard peerGuard(peer->lock());
        const WGTunnResult result =
            peer->tunnel()->updateTimers(peer->scratchBuffer(), WGPeerState::kScratchBufferSize);
        if (result.type() == WGTunnResult::typeWriteToNetwork && result.data()) {
            out.emplace_back(*result.data(), peer->endpoint());
        }
    }
    return out;
}
