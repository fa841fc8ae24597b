#include "WGUAPIParser.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "WGConstants.h"
#include "WGNoiseTunnel.h"
#include "WGSecureBuffer.h"

namespace {

// 64 hex digits as a 32-byte key; the decoded copy is wiped once it sits
// in its secure buffer.
std::shared_ptr<const WGSecureBuffer> hexKey(std::string_view text) {
    std::optional<std::vector<uint8_t>> raw = WGDataUtils::fromHex(text);
    std::shared_ptr<const WGSecureBuffer> key;
    if (raw && raw->size() == 32) key = std::make_shared<const WGSecureBuffer>(raw->data(), 32);
    if (raw) sodium_memzero(raw->data(), raw->size());
    return key;
}

void appendLine(std::string& out, const char* format, auto... args) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    out.push_back('\n');
}

}  // namespace

// ---- WGPeerState ----------------------------------------------------------

std::shared_ptr<WGPeerState> WGPeerState::initWithTunnel(
    std::unique_ptr<WGNoiseTunnel> tunnel, std::vector<uint8_t> publicKey,
    std::optional<std::string> endpoint, uint16_t persistentKeepalive,
    std::shared_ptr<const WGSecureBuffer> presharedKey) {
    std::shared_ptr<WGPeerState> peer(new WGPeerState());
    peer->scratchBufferStorage_.reset(new (std::nothrow) uint8_t[kScratchBufferSize]());
    if (!peer->scratchBufferStorage_) return nullptr;
    peer->tunnel_ = std::move(tunnel);
    peer->publicKey_ = std::move(publicKey);
    peer->endpoint_ = std::move(endpoint);
    peer->persistentKeepalive_ = persistentKeepalive;
    peer->presharedKey_ = std::move(presharedKey);
    return peer;
}

WGPeerState::~WGPeerState() {
    // The scratch buffer held decrypted packets.
    if (scratchBufferStorage_) sodium_memzero(scratchBufferStorage_.get(), kScratchBufferSize);
}

void WGPeerState::setTunnel(std::unique_ptr<WGNoiseTunnel> tunnel) { tunnel_ = std::move(tunnel); }

uint64_t WGPeerState::txBytes() const { return tunnel_ ? tunnel_->txBytes() : 0; }

uint64_t WGPeerState::rxBytes() const { return tunnel_ ? tunnel_->rxBytes() : 0; }

std::optional<std::chrono::system_clock::time_point> WGPeerState::lastHandshakeTime() const {
    if (!tunnel_) return std::nullopt;
    const double since = tunnel_->timeSinceLastHandshake();
    if (since < 0) return std::nullopt;
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(since));
}

// ---- WGUAPIParser ---------------------------------------------------------

std::optional<WGSetCommand> WGUAPIParser::parseSetCommand(std::string_view request) {
    if (request.size() > kMaxRequestBytes) return std::nullopt;
    WGSetCommand command;
    std::optional<WGSetPeerCommand> peer;

    size_t start = 0;
    while (start <= request.size()) {
        size_t end = request.find('\n', start);
        if (end == std::string_view::npos) end = request.size();
        const std::string_view line = request.substr(start, end - start);
        start = end + 1;

        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);

        if (key == "private_key") {
            command.privateKey = hexKey(value);
            if (!command.privateKey) return std::nullopt;
        } else if (key == "listen_port") {
            const int64_t port = WGDataUtils::leadingInteger(value);
            if (port < 0 || port > 65535) return std::nullopt;
            command.listenPort = static_cast<uint16_t>(port);
        } else if (key == "fwmark") {
            // A mark has 32 bits; longer numbers stop at the largest one
            // instead of wrapping around.
            command.fwmark =
                static_cast<uint32_t>(std::clamp<int64_t>(WGDataUtils::leadingInteger(value), 0, UINT32_MAX));
        } else if (key == "replace_peers") {
            command.replacePeers = value == "true";
        } else if (key == "public_key") {
            std::optional<std::vector<uint8_t>> publicKey = WGDataUtils::fromHex(value);
            if (!publicKey || publicKey->size() != 32) return std::nullopt;
            if (peer) command.peers.push_back(std::move(*peer));
            peer.emplace();
            peer->publicKey = std::move(*publicKey);
        } else if (key == "preshared_key") {
            if (!peer) return std::nullopt;
            peer->presharedKey = hexKey(value);
            if (!peer->presharedKey) return std::nullopt;
        } else if (key == "endpoint") {
            if (!peer) return std::nullopt;
            peer->endpoint = std::string(value);
        } else if (key == "allowed_ip") {
            if (!peer) return std::nullopt;
            peer->allowedIPs.emplace_back(value);
        } else if (key == "persistent_keepalive_interval") {
            if (!peer) return std::nullopt;
            const int64_t seconds = WGDataUtils::leadingInteger(value);
            if (seconds < 0 || seconds > 65535) return std::nullopt;
            peer->persistentKeepalive = static_cast<uint16_t>(seconds);
        } else if (key == "remove") {
            if (!peer) return std::nullopt;
            peer->remove = value == "true";
        } else if (key == "replace_allowed_ips") {
            if (!peer) return std::nullopt;
            peer->replaceAllowedIPs = value == "true";
        } else if (key == "protocol_version") {
            if (value != "1") return std::nullopt;
        }
    }
    if (peer) command.peers.push_back(std::move(*peer));
    return command;
}

std::string WGUAPIParser::formatGetResponseWithPrivateKey(
    const WGSecureBuffer* privateKey, const std::vector<uint8_t>* publicKey, uint16_t listenPort,
    uint32_t fwmark, const std::vector<std::shared_ptr<WGPeerState>>& peers) {
    std::string out;
    if (privateKey) {
        out += "private_key=" + WGDataUtils::toHex(privateKey->bytes(), privateKey->count()) + "\n";
    }
    // No interface public_key line: in this text a public_key line opens a
    // peer, so readers would take the device itself for a peer and give
    // the interface keys that follow to it. They derive the public key from
    // the private one.
    (void)publicKey;
    if (listenPort != 0) appendLine(out, "listen_port=%u", static_cast<unsigned>(listenPort));
    if (fwmark != 0) appendLine(out, "fwmark=%u", static_cast<unsigned>(fwmark));

    for (const auto& peer : peers) {
        if (!peer) continue;
        out +=
            "public_key=" + WGDataUtils::toHex(peer->publicKey().data(), peer->publicKey().size()) +
            "\n";
        if (const auto& psk = peer->presharedKey()) {
            out += "preshared_key=" + WGDataUtils::toHex(psk->bytes(), psk->count()) + "\n";
        }
        if (peer->endpoint()) out += "endpoint=" + *peer->endpoint() + "\n";
        for (const WGAllowedIP& entry : peer->allowedIPs()) {
            out += "allowed_ip=" + formatAddress(entry.address) + "/" +
                   std::to_string(static_cast<unsigned>(entry.cidr)) + "\n";
        }
        appendLine(out, "persistent_keepalive_interval=%u",
                   static_cast<unsigned>(peer->persistentKeepalive()));
        if (const auto when = peer->lastHandshakeTime()) {
            const auto sinceEpoch =
                std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch());
            const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
            appendLine(out, "last_handshake_time_sec=%lld",
                       static_cast<long long>(seconds.count()));
            appendLine(out, "last_handshake_time_nsec=%lld",
                       static_cast<long long>((sinceEpoch - seconds).count()));
        }
        appendLine(out, "tx_bytes=%llu", static_cast<unsigned long long>(peer->txBytes()));
        appendLine(out, "rx_bytes=%llu", static_cast<unsigned long long>(peer->rxBytes()));
        out += "protocol_version=1\n";
    }
    out += "errno=0\n";
    return out;
}

std::string WGUAPIParser::formatAddress(std::span<const uint8_t> address) {
    if (address.size() == 4) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2],
                      address[3]);
        return text;
    }
    if (address.size() == 16) return formatIPv6(address);
    return "";
}

std::string WGUAPIParser::formatIPv6(std::span<const uint8_t> address) {
    if (address.size() != 16) return "";
    std::string out;
    for (size_t i = 0; i < 16; i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, i ? ":%x" : "%x",
                      static_cast<unsigned>(address[i] << 8 | address[i + 1]));
        out += group;
    }
    return out;
}
