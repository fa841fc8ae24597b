#pragma once
// The multi-peer device's configuration records and the reader of the
// interface and peer settings of a wg-quick style text.
//
// Secret keys stay in secure buffers; a record copied shares its immutable
// key buffers with the original.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class WGSecureBuffer;

class BTPeerConfiguration {
public:
    BTPeerConfiguration(std::vector<uint8_t> publicKey,
                        std::optional<std::span<const uint8_t>> presharedKey,
                        std::optional<std::string> endpoint, std::vector<std::string> allowedIPs,
                        uint16_t persistentKeepalive);
    static std::unique_ptr<BTPeerConfiguration> initWithPublicKey(
        std::vector<uint8_t> publicKey, std::optional<std::span<const uint8_t>> presharedKey,
        std::optional<std::string> endpoint, std::vector<std::string> allowedIPs,
        uint16_t persistentKeepalive);

    uint16_t persistentKeepalive() const { return persistentKeepalive_; }
    void setPersistentKeepalive(uint16_t seconds) { persistentKeepalive_ = seconds; }
    // 32 bytes expected; the device checks when it adds the peer.
    const std::vector<uint8_t>& publicKey() const { return publicKey_; }
    void setPublicKey(std::vector<uint8_t> key) { publicKey_ = std::move(key); }
    // Empty when there is none.
    std::span<const uint8_t> presharedKey() const;
    bool hasPresharedKey() const { return presharedKey_ != nullptr; }
    void setPresharedKey(std::optional<std::span<const uint8_t>> key);
    // Host and port as written.
    const std::optional<std::string>& endpoint() const { return endpoint_; }
    void setEndpoint(std::optional<std::string> endpoint) { endpoint_ = std::move(endpoint); }
    // CIDR texts, unchecked.
    const std::vector<std::string>& allowedIPs() const { return allowedIPs_; }
    void setAllowedIPs(std::vector<std::string> list) { allowedIPs_ = std::move(list); }

private:
    uint16_t persistentKeepalive_ = 0;
    std::vector<uint8_t> publicKey_;
    std::shared_ptr<const WGSecureBuffer> presharedKey_;
    std::optional<std::string> endpoint_;
    std::vector<std::string> allowedIPs_;
};

class BTTunnelConfiguration {
public:
    BTTunnelConfiguration(std::span<const uint8_t> privateKey, uint16_t listenPort,
                          std::vector<BTPeerConfiguration> peers);
    static std::unique_ptr<BTTunnelConfiguration> initWithPrivateKey(
        std::span<const uint8_t> privateKey, uint16_t listenPort,
        std::vector<BTPeerConfiguration> peers);

    // 0 when not given.
    uint16_t listenPort() const { return listenPort_; }
    void setListenPort(uint16_t port) { listenPort_ = port; }
    std::span<const uint8_t> privateKey() const;
    void setPrivateKey(std::span<const uint8_t> key);
    const std::vector<BTPeerConfiguration>& peers() const { return peers_; }
    void setPeers(std::vector<BTPeerConfiguration> peers) { peers_ = std::move(peers); }

private:
    uint16_t listenPort_ = 0;
    std::shared_ptr<const WGSecureBuffer> privateKey_;
    std::vector<BTPeerConfiguration> peers_;
};

class BTConfigParser {
public:
    BTConfigParser() = delete;

    // Texts longer than this are refused whole.
    static constexpr size_t kMaxConfigBytes = 1 << 20;

    // The [Interface] private key and listen port and every [Peer] with a
    // public key; other settings are ignored. Null, without a reason, for a
    // missing or bad private key, a port or keepalive above 65535, or an
    // oversized text.
    static std::unique_ptr<BTTunnelConfiguration> parseWGQuickConfig(std::string_view text);
};
