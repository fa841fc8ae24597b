#include "BTTunnel.h"

#include <sodium.h>

#include <cstdio>
#include <new>

#include "WGConstants.h"
#include "WGNoiseTunnel.h"
#include "WGSecureBuffer.h"

namespace {

bool isValidStaticKey(std::span<const uint8_t> key) {
    return key.size() == 32 && !WGDataUtils::isAllZero(key.data(), key.size());
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

}  // namespace

// ---- BTTunnelResult --------------------------------------------------------

BTTunnelResult::BTTunnelResult(int64_t type, std::optional<std::vector<uint8_t>> data,
                               int64_t errorCode, std::optional<std::string> errorMessage)
    : type_(type),
      data_(std::move(data)),
      errorCode_(errorCode),
      errorMessage_(std::move(errorMessage)) {}

std::shared_ptr<const BTTunnelResult> BTTunnelResult::doneResult() {
    static const auto done =
        std::make_shared<const BTTunnelResult>(typeDone, std::nullopt, 0, std::nullopt);
    return done;
}

std::shared_ptr<const BTTunnelResult> BTTunnelResult::resultFromTunnResult(
    const WGTunnResult& result) {
    switch (result.type()) {
        case WGTunnResult::typeWriteToNetwork:
        case WGTunnResult::typeWriteToTunnelV4:
        case WGTunnResult::typeWriteToTunnelV6:
            return std::make_shared<const BTTunnelResult>(result.type(), result.data(), 0,
                                                          std::nullopt);
        case WGTunnResult::typeError:
            return std::make_shared<const BTTunnelResult>(
                typeError, std::nullopt, result.errorCode(),
                format("WireGuardError(%ld)", static_cast<long>(result.errorCode())));
        default:
            return doneResult();
    }
}

std::string BTTunnelResult::description() const {
    const unsigned long length = data_ ? static_cast<unsigned long>(data_->size()) : 0;
    switch (type_) {
        case typeDone:
            return "BTTunnelResult(done)";
        case typeWriteToNetwork:
            return format("BTTunnelResult(writeToNetwork, %lu bytes)", length);
        case typeWriteToTunnelV4:
            return format("BTTunnelResult(writeToTunnelV4, %lu bytes)", length);
        case typeWriteToTunnelV6:
            return format("BTTunnelResult(writeToTunnelV6, %lu bytes)", length);
        case typeError:
            return "BTTunnelResult(error: " + std::to_string(static_cast<long>(errorCode_)) + " " +
                   errorMessage_.value_or("") + ")";
        default:
            return "BTTunnelResult(unknown)";
    }
}

// ---- BTStatistics ----------------------------------------------------------

BTStatistics::BTStatistics(
    uint64_t rxBytes, uint64_t txBytes, uint64_t handshakeAttempts,
    std::optional<std::chrono::system_clock::time_point> lastHandshakeTimestamp,
    double timeSinceLastHandshake, float estimatedLoss, double lastHandshakeRTT)
    : estimatedLoss_(estimatedLoss),
      rxBytes_(rxBytes),
      txBytes_(txBytes),
      handshakeAttempts_(handshakeAttempts),
      lastHandshakeTimestamp_(lastHandshakeTimestamp),
      timeSinceLastHandshake_(timeSinceLastHandshake),
      lastHandshakeRTT_(lastHandshakeRTT) {}

std::string BTStatistics::description() const {
    return format("BTStatistics(tx: %llu, rx: %llu, handshakes: %llu, loss: %f, rtt: %f)",
                  static_cast<unsigned long long>(txBytes_),
                  static_cast<unsigned long long>(rxBytes_),
                  static_cast<unsigned long long>(handshakeAttempts_),
                  static_cast<double>(estimatedLoss_), lastHandshakeRTT_);
}

std::shared_ptr<const BTStatistics> BTStatistics::fromNoiseTunnel(const WGNoiseTunnel& tunnel) {
    const double since = tunnel.timeSinceLastHandshake();
    std::optional<std::chrono::system_clock::time_point> when;
    if (since >= 0) {
        when = std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(since));
    }
    return std::make_shared<const BTStatistics>(tunnel.rxBytes(), tunnel.txBytes(),
                                                tunnel.handshakeAttempts(), when, since,
                                                tunnel.estimateLoss(), tunnel.lastHandshakeRTT());
}

// ---- BTTunnel --------------------------------------------------------------

std::unique_ptr<BTTunnel> BTTunnel::initWithPrivateKey(
    std::span<const uint8_t> privateKey, std::span<const uint8_t> peerPublicKey,
    std::optional<std::span<const uint8_t>> presharedKey, uint16_t keepAliveInterval,
    uint32_t peerIndex, QVError* error) {
    if (!isValidStaticKey(privateKey) || !isValidStaticKey(peerPublicKey) ||
        (presharedKey && presharedKey->size() != 32)) {
        if (error) *error = BTErrorWithCode(WGErrorInvalidKey);
        return nullptr;
    }
    auto secret = std::make_shared<const WGSecureBuffer>(privateKey.data(), privateKey.size());
    const std::vector<uint8_t> publicKey = WGX25519::publicKeyFromSecureBuffer(*secret);
    std::shared_ptr<const WGSecureBuffer> psk;
    if (presharedKey) psk = std::make_shared<const WGSecureBuffer>(presharedKey->data(), 32);
    auto noise =
        WGNoiseTunnel::create(secret, publicKey, {peerPublicKey.begin(), peerPublicKey.end()}, psk,
                              keepAliveInterval, peerIndex, nullptr);
    if (!noise) {
        if (error) *error = BTErrorWithCode(WGErrorInvalidKey);
        return nullptr;
    }
    std::unique_ptr<BTTunnel> tunnel(new (std::nothrow) BTTunnel());
    if (!tunnel) return nullptr;
    tunnel->dstBuffer_.reset(new (std::nothrow) uint8_t[kBufferSize]());
    if (!tunnel->dstBuffer_) return nullptr;
    tunnel->tunnel_ = std::move(noise);
    return tunnel;
}

BTTunnel::~BTTunnel() {
    if (dstBuffer_) sodium_memzero(dstBuffer_.get(), kBufferSize);
}

BTTunnelResultRef BTTunnel::expired() const {
    return std::make_shared<const BTTunnelResult>(BTTunnelResult::typeError, std::nullopt,
                                                  WGErrorConnectionExpired,
                                                  std::string("Connection expired"));
}

BTTunnelResultRef BTTunnel::encapsulate(std::span<const uint8_t> packet) {
    std::unique_lock guard(lock_);
    if (invalidated_) return expired();
    const WGTunnResult result =
        tunnel_->encapsulate(packet.data(), packet.size(), dstBuffer_.get(), kBufferSize);
    guard.unlock();
    return BTTunnelResult::resultFromTunnResult(result);
}

BTTunnelResultRef BTTunnel::decapsulate(std::span<const uint8_t> datagram,
                                        std::optional<std::string> from) {
    std::unique_lock guard(lock_);
    if (invalidated_) return expired();
    std::optional<std::string_view> source;
    if (from) source = *from;
    const WGTunnResult result = tunnel_->decapsulate(source, datagram.data(), datagram.size(),
                                                     dstBuffer_.get(), kBufferSize);
    guard.unlock();
    return BTTunnelResult::resultFromTunnResult(result);
}

BTTunnelResultRef BTTunnel::updateTimers() {
    std::unique_lock guard(lock_);
    if (invalidated_) return BTTunnelResult::doneResult();
    const WGTunnResult result = tunnel_->updateTimers(dstBuffer_.get(), kBufferSize);
    guard.unlock();
    return BTTunnelResult::resultFromTunnResult(result);
}

BTTunnelResultRef BTTunnel::forceHandshake() {
    std::unique_lock guard(lock_);
    if (invalidated_) return expired();
    const WGTunnResult result = tunnel_->forceHandshake(dstBuffer_.get(), kBufferSize);
    guard.unlock();
    return BTTunnelResult::resultFromTunnResult(result);
}

std::vector<BTTunnelResultRef> BTTunnel::drainQueuedPackets() {
    std::unique_lock guard(lock_);
    if (invalidated_) return {};
    auto datagrams = tunnel_->drainQueuedPackets(dstBuffer_.get(), kBufferSize);
    guard.unlock();
    std::vector<BTTunnelResultRef> results;
    results.reserve(datagrams.size());
    for (auto& d : datagrams) {
        results.push_back(std::make_shared<const BTTunnelResult>(BTTunnelResult::typeWriteToNetwork,
                                                                 std::move(d), 0, std::nullopt));
    }
    return results;
}

std::shared_ptr<const BTStatistics> BTTunnel::statistics() const {
    std::lock_guard guard(lock_);
    return BTStatistics::fromNoiseTunnel(*tunnel_);
}

bool BTTunnel::setStaticPrivateKey(std::span<const uint8_t> privateKey,
                                   std::optional<std::span<const uint8_t>> presharedKey) {
    if (privateKey.size() != 32 || (presharedKey && presharedKey->size() != 32)) return false;
    auto secret = std::make_shared<const WGSecureBuffer>(privateKey.data(), privateKey.size());
    std::shared_ptr<const WGSecureBuffer> psk;
    if (presharedKey) psk = std::make_shared<const WGSecureBuffer>(presharedKey->data(), 32);
    std::lock_guard guard(lock_);
    if (invalidated_) return false;
    tunnel_->setStaticPrivate(std::move(secret), std::move(psk), nullptr);
    return true;
}

void BTTunnel::invalidate() {
    std::lock_guard guard(lock_);
    invalidated_ = true;
    sodium_memzero(dstBuffer_.get(), kBufferSize);
}

bool BTTunnel::isInvalidated() const {
    std::lock_guard guard(lock_);
    return invalidated_;
}
