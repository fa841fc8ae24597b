#pragma once
// A WireGuard interface of many peers in user space: it routes outgoing
// packets to their peer by the allowed-IPs table, finds the peer of each
// incoming datagram, checks the source of what it decrypts, shares one
// handshake rate limiter and is configured through the UAPI text. It only
// computes; its owner moves the bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BTTunnel.h"
#include "QVError.h"

class BTPeerConfiguration;
class BTTunnelConfiguration;
class WGAllowedIPs;
class WGIndexGenerator;
class WGPeerState;
class WGRateLimiter;
class WGSecureBuffer;
struct WGSetPeerCommand;

class BTOutboundDatagram {
public:
    BTOutboundDatagram(std::vector<uint8_t> data, std::optional<std::string> endpoint)
        : data_(std::move(data)), endpoint_(std::move(endpoint)) {}

    const std::vector<uint8_t>& data() const { return data_; }
    // None while the peer has no endpoint.
    const std::optional<std::string>& endpoint() const { return endpoint_; }

private:
    std::vector<uint8_t> data_;
    std::optional<std::string> endpoint_;
};

class BTInboundBatch {
public:
    // Address-family numbers of the tunnel packets.
    static constexpr int64_t kProtocolIPv4 = 2;
    static constexpr int64_t kProtocolIPv6 = 30;

    BTInboundBatch(std::vector<std::vector<uint8_t>> tunnelPackets,
                   std::vector<int64_t> tunnelProtocols,
                   std::vector<std::vector<uint8_t>> networkReplies)
        : tunnelPackets_(std::move(tunnelPackets)),
          tunnelProtocols_(std::move(tunnelProtocols)),
          networkReplies_(std::move(networkReplies)) {}

    const std::vector<std::vector<uint8_t>>& tunnelPackets() const { return tunnelPackets_; }
    const std::vector<int64_t>& tunnelProtocols() const { return tunnelProtocols_; }
    const std::vector<std::vector<uint8_t>>& networkReplies() const { return networkReplies_; }

private:
    std::vector<std::vector<uint8_t>> tunnelPackets_;
    std::vector<int64_t> tunnelProtocols_;
    std::vector<std::vector<uint8_t>> networkReplies_;
};

class BTDevice {
public:
    using Bytes = std::vector<uint8_t>;

    // Null with error 4 ("Invalid key") for a bad private key, or the error
    // of the first peer refused.
    static std::unique_ptr<BTDevice> initWithConfiguration(const BTTunnelConfiguration& config,
                                                           QVError* error);
    ~BTDevice();
    BTDevice(const BTDevice&) = delete;
    BTDevice& operator=(const BTDevice&) = delete;

    // False with error 4 ("Invalid key") for a bad public or preshared key;
    // false without an error when memory for the peer is short.
    bool addPeer(const BTPeerConfiguration& peer, QVError* error);
    void removePeerWithPublicKey(const Bytes& publicKey);
    int64_t peerCount() const;
    std::shared_ptr<const BTStatistics> statisticsForPeer(const Bytes& publicKey) const;
    // The peer's endpoint, none for an unknown peer or one not yet heard from.
    std::optional<std::string> endpointForPeer(const Bytes& publicKey) const;
    std::string uapiGet() const;
    bool uapiSet(std::string_view request);

    // At most one result.
    std::vector<BTTunnelResultRef> handleNetworkPacket(std::span<const uint8_t> datagram,
                                                       const std::string& from);
    BTTunnelResultRef handleTunnelPacket(std::span<const uint8_t> packet);
    std::vector<BTTunnelResultRef> tick();

    BTInboundBatch decapsulateBatch(const std::vector<Bytes>& datagrams, const std::string& from);
    std::vector<BTOutboundDatagram> encapsulateBatch(const std::vector<Bytes>& packets);
    std::vector<BTOutboundDatagram> tickBatch();

    bool isSourceAddressAllowed(std::span<const uint8_t> packet, const WGPeerState& peer) const;

private:
    using PeerRef = std::shared_ptr<WGPeerState>;
    struct PeerOutcome {
        bool error = false;
        BTTunnelResultRef result;  // null when nothing is yielded
    };
    // What the shared rate limiter makes of a datagram before any peer sees
    // it: handshake messages are checked once here, so the peers need not.
    struct Screening {
        enum Verdict { kPass, kChecked, kDrop, kReply } verdict = kPass;
        std::optional<Bytes> cookieReply;  // with kReply
    };

    BTDevice();

    bool addPeerLockedWithPublicKey(const Bytes& publicKey,
                                    std::shared_ptr<const WGSecureBuffer> psk,
                                    std::optional<std::string> endpoint, uint16_t keepalive,
                                    const std::vector<std::string>& allowedIPStrings);
    void removePeerLocked(const Bytes& publicKey);
    bool applyPeerCommandLocked(const WGSetPeerCommand& command);
    void insertAllowedIPsLocked(const PeerRef& peer, const std::vector<std::string>& texts);
    void removeAllowedIPsLocked(const PeerRef& peer);
    PeerOutcome processNetworkPacket(std::span<const uint8_t> datagram, const std::string& from,
                                     const PeerRef& peer, bool skipRateLimitCheck);
    Screening screenHandshake(std::span<const uint8_t> datagram, const std::string& from);
    std::vector<PeerRef> snapshotPeers() const;
    PeerRef initiatorPeer(std::span<const uint8_t> datagram) const;
    PeerRef ownerOfPacket(std::span<const uint8_t> packet) const;

    mutable std::mutex lock_;
    std::shared_ptr<const WGSecureBuffer> privateKey_;
    Bytes publicKey_;
    uint16_t listenPort_ = 0;
    std::map<Bytes, PeerRef> peers_;
    std::unique_ptr<WGAllowedIPs> allowedIPs_;
    std::unique_ptr<WGIndexGenerator> indexGen_;
    std::shared_ptr<WGRateLimiter> sharedRateLimiter_;
};
