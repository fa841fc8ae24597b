#pragma once
// The UDP side of a Trojan policy: every UDP flow of the policy travels over
// TLS connections to the Trojan server ("channels") that each open with the
// Trojan UDP-associate request and then carry framed datagrams both ways. A
// channel's stack is the policy's own transport (WebSocket and fingerprint
// included) from the transport builder, always with TLS.
//
// A reply frame names only the remote address, so on one channel each
// destination (host and port) belongs to at most one flow: flows to
// different destinations share a channel, and a second flow to a destination
// that every channel already carries opens another channel, up to eight. The
// primary channel opens with the adapter and its readiness makes the adapter
// ready; secondary channels close when their last flow ends. A datagram for
// a channel still handshaking waits in the channel (64 frames, 256 KiB).
//
// Losing the primary channel ends its flows and reopens it at once; the
// fifth loss in a row gives up and tells the factory, which switches UDP off
// for the policy (a refused client fingerprint gives up at once). A channel
// counts as having served, which ends a run of losses, once a reply arrived
// on it or it stayed up for ten seconds. A malformed reply fails its
// channel; on the primary it ends the adapter. Nothing falls back to a
// direct send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"
#include "QVTrojanAdapterSocket.h"
#include "QVUDPAdapterFlows.h"

class QVAdapterFactory;

// The reader of a channel's reply frames: the sender's address (SOCKS5
// form), port, payload length with its line end and the payload, each asked
// of the socket by exact length. It only holds the frame being read; the
// channel does the socket calls.
class QVTrojanUDPReplyReader {
public:
    enum Action { Read, Deliver, Fail };
    struct Step {
        Action action = Fail;
        int64_t length = 0;  // Read: the exact length to ask for next
    };
    // The first read of a frame.
    static constexpr int64_t kFirstRead = 1;

    // The next step after `data` arrived for the read asked last. On
    // Deliver, `data` is the payload of the frame from `host():port()`, and
    // the next read is `kFirstRead` again.
    Step feed(std::span<const uint8_t> data);
    // Back to the start of a frame.
    void reset() { status_ = 0; }
    const std::string& host() const { return host_; }
    int64_t port() const { return port_; }

private:
    uint64_t status_ = 0;
    std::string host_;
    int64_t port_ = 0;
};

// One datagram waiting for its channel's request to be written.
struct QVTrojanUDPPendingFrame {
    std::vector<uint8_t> frame;
    int64_t tag = -1;
};

class QVTrojanUDPChannel {
public:
    enum Status : uint64_t { Closed = 0, AwaitingHeader = 1, Established = 2 };
    // Answers of `holdFrame`.
    enum Hold : int { SendNow = 0, Held = 1, Refused = 2 };
    static constexpr size_t kMaximumPendingFrames = 64;
    static constexpr uint64_t kMaximumPendingBytes = 262144;

    // The top of the channel's transport stack.
    std::shared_ptr<QVTCPSocketProtocol> socket;
    bool platformTLS = false;  // the dialled socket runs TLS itself

    // Claims of destination keys by flows; false on a retired channel or
    // when another flow holds the destination.
    bool claimDestination(const std::string& destination, const QVUDPFlowKey& flow);
    // Only the claim of that flow is removed.
    void releaseDestination(const std::string& destination, const QVUDPFlowKey& flow);
    std::optional<QVUDPFlowKey> keyForDestination(const std::string& destination) const;
    std::vector<QVUDPFlowKey> allKeys() const;
    bool isIdle() const;

    // SendNow on an established channel; Held (the frame moved in) while the
    // request is still going out and there is room; Refused otherwise.
    Hold holdFrame(std::vector<uint8_t>& frame, int64_t tag);
    std::vector<QVTrojanUDPPendingFrame> takePending();

    uint64_t status() const;
    bool isPrimary() const;
    bool isRetired() const;
    uint64_t pendingBytes() const;

private:
    friend class QVTrojanUDPAdapter;

    mutable std::mutex lock_;  // claims, held frames, status and flags
    uint64_t status_ = AwaitingHeader;
    bool primary_ = false;
    bool retired_ = false;
    std::unordered_map<std::string, QVUDPFlowKey> claimed_;
    std::vector<QVTrojanUDPPendingFrame> pending_;
    uint64_t pendingBytes_ = 0;
    std::chrono::steady_clock::time_point establishedAt_{};
    bool served_ = false;  // a reply arrived

    // The reply reader and the bytes it has not taken yet, touched only
    // from the socket's callbacks.
    QVTrojanUDPReplyReader reader_;
    std::vector<uint8_t> replyHeld_;
    int64_t replyWanted_ = QVTrojanUDPReplyReader::kFirstRead;
};

class QVTrojanUDPAdapter : public QVBaseUDPAdapter,
                           public QVTCPSocketDelegate,
                           public QVLogProtocol {
public:
    static constexpr const char* kFlowContext = "trojan-udp";
    static constexpr size_t kMaximumChannels = 8;
    static constexpr uint64_t kMaximumFlows = 256;
    static constexpr double kFlowIdleTimeout = 60;
    static constexpr int64_t kMaximumFailures = 5;
    // A channel up this long has served, even without replies.
    static constexpr std::chrono::seconds kServedAfter{10};

    // Opens the primary channel at once. TLS is on whatever the settings
    // say; the rest of their transport is stacked as for the policy's TCP
    // legs.
    static std::shared_ptr<QVTrojanUDPAdapter> initWithSettings(
        QVTrojanSettings settings, std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    ~QVTrojanUDPAdapter() override;

    // Closes every channel and ends every flow, then terminates.
    void disconnect() override;

    // ---- Channel sockets ------------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>&) override {}

    // The association request a channel opens with (68 bytes).
    std::vector<uint8_t> _handShakeData() const;
    // "host:port" of the flow's destination.
    static std::string _destinationKeyForFlowKey(const QVUDPFlowKey& key);

    int64_t failCount() const { return failCount_.load(); }
    size_t channelCount() const;
    uint64_t flowCount() const { return flows_.count(); }
    std::vector<std::shared_ptr<QVTrojanUDPChannel>> channels() const;

    static int64_t logSectionOfClass() { return QVLogSectionTrojan; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    QVTrojanUDPAdapter() = default;

    std::shared_ptr<QVTrojanUDPChannel> _channelForFlowKey(const QVUDPFlowKey& key);
    std::shared_ptr<QVTrojanUDPChannel> _makeChannelAsPrimary(bool primary);
    void _startChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    void _openChannelAsPrimary(bool primary);
    std::shared_ptr<QVTrojanUDPChannel> _channelForSocket(QVTCPSocketProtocol* socket) const;
    void _closeChannelIfSpent(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    void _tearDownChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    void _retireFlowsOfChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    void _failChannel(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    bool removeFromList(const std::shared_ptr<QVTrojanUDPChannel>& channel);
    void forgetSocket(QVTCPSocketProtocol* socket);
    void readReply(const std::shared_ptr<QVTrojanUDPChannel>& channel, std::vector<uint8_t> data);
    void deliverReply(const std::shared_ptr<QVTrojanUDPChannel>& channel,
                      std::vector<uint8_t> payload);

    QVTrojanSettings settings_;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    std::atomic<int64_t> failCount_{0};
    QVUDPAdapterFlows flows_{"trojan.udp", kFlowIdleTimeout, kMaximumFlows};

    mutable std::recursive_mutex lock_;  // the adapter's lock: the channel list
    std::vector<std::shared_ptr<QVTrojanUDPChannel>> channels_;
    mutable std::mutex socketsLock_;
    std::unordered_map<QVTCPSocketProtocol*, std::shared_ptr<QVTrojanUDPChannel>> channelsBySocket_;
};
