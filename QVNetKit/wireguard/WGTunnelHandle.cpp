#include "WGTunnelHandle.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "WGAmneziaConfig.h"
#include "WGConstants.h"
#include "WGNoiseTunnel.h"

namespace {
constexpr size_t kScratchLength = 65536;
}  // namespace

struct boringtun_tunnel {
    std::unique_ptr<WGNoiseTunnel> tunnel;
    std::vector<uint8_t> scratch;
    std::vector<std::vector<uint8_t>> staged;
    size_t cursor = 0;
};

namespace {

int32_t errorResult(int64_t code) {
    switch (code) {
        case WGErrorInvalidKey:
        case WGErrorInvalidHandshake:
            return -2;
        case WGErrorDecryptionFailed:
        case WGErrorInvalidAeadTag:
            return -3;
        case WGErrorConnectionExpired:
            return -4;
        default:
            return -5;
    }
}

int32_t mapResult(const WGTunnResult& result, uint8_t* dst, size_t dstLen, int32_t* op) {
    *op = 0;
    switch (result.type()) {
        case WGTunnResult::typeDone:
            return 0;
        case WGTunnResult::typeWriteToNetwork:
            *op = 1;
            break;
        case WGTunnResult::typeWriteToTunnelV4:
            *op = 4;
            break;
        case WGTunnResult::typeWriteToTunnelV6:
            *op = 6;
            break;
        case WGTunnResult::typeError:
            return errorResult(result.errorCode());
        default:
            return -5;
    }
    const auto& data = result.data();
    if (!data || dstLen < data->size()) return -1;
    if (!data->empty()) std::memcpy(dst, data->data(), data->size());
    return int32_t(data->size());
}

std::shared_ptr<const WGSecureBuffer> secureKey(const uint8_t* key) {
    if (!key) return nullptr;
    return std::make_shared<const WGSecureBuffer>(key, 32);
}

std::optional<std::string> text(const char* value) { return std::string(value ? value : ""); }

// Null with the refusal logged when the configuration refuses the values.
std::shared_ptr<const WGAmneziaConfig> amneziaConfig(const wgtun_amnezia_params& params) {
    std::vector<std::optional<std::string>> headers;
    for (const char* spec : params.headerSpecs) headers.push_back(text(spec));
    std::vector<std::optional<std::string>> ipackets;
    for (const char* spec : params.ipacketSpecs) ipackets.push_back(text(spec));
    const std::array<uint16_t, 4> paddings{params.paddings[0], params.paddings[1],
                                           params.paddings[2], params.paddings[3]};
    QVError error;
    auto config =
        WGAmneziaConfig::initWithJunkCount(params.junkCount, params.junkMinSize, params.junkMaxSize,
                                           paddings, headers, ipackets, &error);
    if (!config) {
        const std::string reason = error.message.empty() ? "unknown" : error.message;
        WGLog::log(WGLogLevelError, "AmneziaWG parameters rejected: " + reason);
    }
    return config;
}

}  // namespace

boringtun_tunnel* new_tunnel(const uint8_t* static_private, const uint8_t* peer_public,
                             const uint8_t* preshared, uint16_t keepalive, uint32_t peer_index) {
    return new_tunnel_amnezia(static_private, peer_public, preshared, keepalive, peer_index,
                              nullptr);
}

boringtun_tunnel* new_tunnel_amnezia(const uint8_t* static_private, const uint8_t* peer_public,
                                     const uint8_t* preshared, uint16_t keepalive,
                                     uint32_t peer_index, const wgtun_amnezia_params* params) {
    if (!static_private || !peer_public) return nullptr;
    try {
        std::shared_ptr<const WGAmneziaConfig> amnezia;
        if (params) {
            amnezia = amneziaConfig(*params);
            if (!amnezia) return nullptr;
        }
        auto privateKey = secureKey(static_private);
        const auto publicKey = WGX25519::publicKeyFromSecureBuffer(*privateKey);
        const std::vector<uint8_t> peerPublic(peer_public, peer_public + 32);
        auto tunnel = WGNoiseTunnel::create(privateKey, publicKey, peerPublic, secureKey(preshared),
                                            keepalive, peer_index, nullptr, std::move(amnezia));
        if (!tunnel) return nullptr;
        auto handle = std::make_unique<boringtun_tunnel>();
        handle->tunnel = std::move(tunnel);
        handle->scratch.assign(kScratchLength, 0);
        return handle.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32_t wgtun_seal(boringtun_tunnel* handle, const uint8_t* packet, size_t packet_len, uint8_t* dst,
                   size_t dst_len, int32_t* op) {
    if (!handle || !dst || !op || (!packet && packet_len)) return -1;
    auto r = handle->tunnel->encapsulate(packet, packet_len, handle->scratch.data(),
                                         handle->scratch.size());
    return mapResult(r, dst, dst_len, op);
}

int32_t wgtun_open(boringtun_tunnel* handle, const uint8_t* datagram, size_t datagram_len,
                   uint8_t* dst, size_t dst_len, int32_t* op) {
    if (!handle || !datagram || !dst || !op) return -1;
    auto r = handle->tunnel->decapsulate(std::nullopt, datagram, datagram_len,
                                         handle->scratch.data(), handle->scratch.size());
    const int32_t mapped = mapResult(r, dst, dst_len, op);
    if (r.type() == WGTunnResult::typeDone || r.type() == WGTunnResult::typeWriteToNetwork) {
        auto drained =
            handle->tunnel->drainQueuedPackets(handle->scratch.data(), handle->scratch.size());
        if (!drained.empty()) {
            handle->staged = std::move(drained);
            handle->cursor = 0;
        }
    }
    return mapped;
}

int32_t wgtun_tick(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op) {
    if (!handle || !dst || !op) return -1;
    auto r = handle->tunnel->updateTimers(handle->scratch.data(), handle->scratch.size());
    return mapResult(r, dst, dst_len, op);
}

int32_t wgtun_start_handshake(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op) {
    if (!handle || !dst || !op) return -1;
    auto r = handle->tunnel->forceHandshake(handle->scratch.data(), handle->scratch.size());
    return mapResult(r, dst, dst_len, op);
}

int32_t wgtun_next_staged(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len, int32_t* op) {
    if (!handle || !dst || !op) return -1;
    *op = 0;
    if (handle->cursor >= handle->staged.size()) {
        handle->staged.clear();
        handle->cursor = 0;
        return 0;
    }
    const auto& datagram = handle->staged[handle->cursor];
    // A datagram that does not fit stays for a call with a larger buffer.
    if (dst_len < datagram.size()) return -1;
    std::memcpy(dst, datagram.data(), datagram.size());
    const auto length = int32_t(datagram.size());
    *op = 1;
    if (++handle->cursor >= handle->staged.size()) {
        handle->staged.clear();
        handle->cursor = 0;
    }
    return length;
}

uint64_t wgtun_obfuscation_length(boringtun_tunnel* handle) {
    if (!handle) return 0;
    return handle->tunnel->peekPendingObfuscationDatagramLength();
}

int32_t wgtun_take_obfuscation(boringtun_tunnel* handle, uint8_t* dst, size_t dst_len) {
    if (!handle || !dst) return -1;
    const uint64_t length = handle->tunnel->peekPendingObfuscationDatagramLength();
    if (length == 0) return 0;
    if (dst_len < length) return -1;
    auto datagram = handle->tunnel->takePendingObfuscationDatagram();
    if (!datagram) return 0;
    std::memcpy(dst, datagram->data(), datagram->size());
    return int32_t(datagram->size());
}

void wgtun_stats(boringtun_tunnel* handle, wgtun_statistics* out) {
    if (!handle || !out) return;
    const WGNoiseTunnel& t = *handle->tunnel;
    *out = wgtun_statistics{t.txBytes(),           t.rxBytes(),
                            t.handshakeAttempts(), t.timeSinceLastHandshake(),
                            t.lastHandshakeRTT(),  t.estimateLoss()};
}

void wgtun_set_keepalive(boringtun_tunnel* handle, uint16_t seconds) {
    if (handle) handle->tunnel->setPersistentKeepalive(seconds);
}

void wgtun_set_static_key(boringtun_tunnel* handle, const uint8_t* static_private,
                          const uint8_t* preshared) {
    if (!handle || !static_private) return;
    handle->tunnel->setStaticPrivate(secureKey(static_private), secureKey(preshared), nullptr);
}

void wgtun_release(boringtun_tunnel* handle) { delete handle; }
