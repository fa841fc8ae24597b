#pragma once
// The multi-peer device's key=value configuration text: a "set" request
// read into a command, the "get" answer written from the device's peer
// records, and the peer record itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class WGNoiseTunnel;
class WGSecureBuffer;

// One allowed prefix of a peer: 4 or 16 address bytes and the prefix length.
struct WGAllowedIP {
    std::vector<uint8_t> address;
    uint8_t cidr = 0;

    friend bool operator==(const WGAllowedIP&, const WGAllowedIP&) = default;
};

// The device's record of one peer. Its accessors take no lock: the device
// holds `lock()` around the tunnel and the scratch buffer.
class WGPeerState {
public:
    static constexpr size_t kScratchBufferSize = 65536;

    // Null when the scratch buffer cannot be had.
    static std::shared_ptr<WGPeerState> initWithTunnel(
        std::unique_ptr<WGNoiseTunnel> tunnel, std::vector<uint8_t> publicKey,
        std::optional<std::string> endpoint, uint16_t persistentKeepalive,
        std::shared_ptr<const WGSecureBuffer> presharedKey);
    ~WGPeerState();
    WGPeerState(const WGPeerState&) = delete;
    WGPeerState& operator=(const WGPeerState&) = delete;

    WGNoiseTunnel* tunnel() const { return tunnel_.get(); }
    void setTunnel(std::unique_ptr<WGNoiseTunnel> tunnel);
    const std::vector<uint8_t>& publicKey() const { return publicKey_; }
    void setPublicKey(std::vector<uint8_t> key) { publicKey_ = std::move(key); }
    // Host and port joined by a colon, an IPv6 host in brackets.
    const std::optional<std::string>& endpoint() const { return endpoint_; }
    void setEndpoint(std::optional<std::string> endpoint) { endpoint_ = std::move(endpoint); }
    std::vector<WGAllowedIP>& allowedIPs() { return allowedIPs_; }
    const std::vector<WGAllowedIP>& allowedIPs() const { return allowedIPs_; }
    void setAllowedIPs(std::vector<WGAllowedIP> list) { allowedIPs_ = std::move(list); }
    uint16_t persistentKeepalive() const { return persistentKeepalive_; }
    void setPersistentKeepalive(uint16_t seconds) { persistentKeepalive_ = seconds; }
    const std::shared_ptr<const WGSecureBuffer>& presharedKey() const { return presharedKey_; }
    void setPresharedKey(std::shared_ptr<const WGSecureBuffer> key) {
        presharedKey_ = std::move(key);
    }
    std::mutex& lock() const { return lock_; }

    // kScratchBufferSize bytes, zeroed at creation.
    uint8_t* scratchBuffer() const { return scratchBufferStorage_.get(); }
    uint64_t txBytes() const;
    uint64_t rxBytes() const;
    // Wall-clock time of the last completed handshake, none before the first.
    std::optional<std::chrono::system_clock::time_point> lastHandshakeTime() const;

private:
    WGPeerState() = default;

    std::shared_ptr<const WGSecureBuffer> presharedKey_;
    std::unique_ptr<uint8_t[]> scratchBufferStorage_;
    uint16_t persistentKeepalive_ = 0;
    std::unique_ptr<WGNoiseTunnel> tunnel_;
    std::vector<uint8_t> publicKey_;
    std::optional<std::string> endpoint_;
    std::vector<WGAllowedIP> allowedIPs_;
    mutable std::mutex lock_;
};

struct WGSetPeerCommand {
    bool remove = false;
    bool replaceAllowedIPs = false;
    std::vector<uint8_t> publicKey;                      // 32 bytes
    std::shared_ptr<const WGSecureBuffer> presharedKey;  // 32 bytes, or none
    std::optional<std::string> endpoint;
    std::vector<std::string> allowedIPs;  // as given, unchecked
    std::optional<uint16_t> persistentKeepalive;
};

struct WGSetCommand {
    bool replacePeers = false;
    std::shared_ptr<const WGSecureBuffer> privateKey;  // 32 bytes, or none
    std::optional<uint16_t> listenPort;
    std::optional<uint32_t> fwmark;
    std::vector<WGSetPeerCommand> peers;
};

class WGUAPIParser {
public:
    WGUAPIParser() = delete;

    // Requests longer than this are refused whole.
    static constexpr size_t kMaxRequestBytes = 1 << 20;

    // The command of a "set" request, or none when any line is refused
    // (then nothing of it is applied).
    static std::optional<WGSetCommand> parseSetCommand(std::string_view request);
    // The "get" answer, ending "errno=0\n". Keys are written in hex. The
    // interface's public key is not written (a public_key line opens a
    // peer); readers derive it from the private key.
    static std::string formatGetResponseWithPrivateKey(
        const WGSecureBuffer* privateKey, const std::vector<uint8_t>* publicKey,
        uint16_t listenPort, uint32_t fwmark,
        const std::vector<std::shared_ptr<WGPeerState>>& peers);
    // Dotted quad for 4 bytes, eight unshortened hex groups for 16, else "".
    static std::string formatAddress(std::span<const uint8_t> address);
    static std::string formatIPv6(std::span<const uint8_t> address);
};
