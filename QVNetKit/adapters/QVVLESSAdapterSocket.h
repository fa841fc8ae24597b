#pragma once
// The outbound TCP leg of a VLESS policy (policy type 10). It stacks the
// policy's transport on its base socket (see QVTransportStack.h; with XTLS
// the XTLS socket goes on top instead of a TLS layer, with REALITY options
// the REALITY layer is the TLS), connects it and is ready as soon as it is
// started: the request header goes out in front of the first payload,
//   version 0 | user id (16) | addons length | addons | command | address
// where the addons are the protocol-buffers message {1: flow} (a single 0
// without a flow), the command is 1 (stream) or 2 (UDP) and the address
// block is port, type and address. The response header (version, addons
// length, addons) is stripped from the first bytes received.
//
// With the flow "xtls-rprx-vision" every write is cut into padded blocks
//   [user id before the first block] command 0 | content length | padding
//   length | content (at most 2,027 bytes) | random padding
// (block and header at most 2,048 bytes), and the server's padding is
// removed on reading when its first 16 bytes are the user id; otherwise the
// stream is passed through. After a server block with command 1 (end) or 2
// (direct) everything passes unchanged.
//
// In UDP mode (the stream under the VLESS UDP adapter) every datagram is
// prefixed with its 16-bit length both ways; each reply datagram goes to the
// owner's `didReadDatagram` and the leg then reads on by itself.
//
// A REALITY handshake that fails (a server that does not prove the
// configured key, an unusable key, a refused fingerprint) closes the leg with
// an error that names the policy, since the cause is almost always its
// public key or short id.
//
// Reads and their state are handled on the transport's queue, writes and
// theirs on the writer's: the two sets of fields are disjoint.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVAdapterSocket.h"
#include "QVTransportStack.h"

// The settings of one VLESS policy, as its factory hands them to each leg.
struct QVVLESSSettings : QVTransportSettings {
    std::string uuid;  // the user id text
    std::string flow;
    bool xtls = false;  // the XTLS socket does the TLS (`tls` is off)
};

class QVVLESSAdapterSocket : public QVAdapterSocket {
public:
    static constexpr const char* kVisionFlow = "xtls-rprx-vision";
    static constexpr size_t kVisionMaximumContent = 2027;
    static constexpr size_t kVisionBlockHeader = 5;

    static std::shared_ptr<QVVLESSAdapterSocket> initWithSettings(QVVLESSSettings settings);

    // The serialised addons message for a flow: empty for no flow.
    static std::vector<uint8_t> addonsForFlow(const std::string& flow);

    // Builds the transport stack over the base socket and connects it.
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Ready at once for a session with a destination the header can carry;
    // closes otherwise.
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    bool noNETCP() const override { return true; }
    // A plain stream (no Vision padding, not UDP) ends with the stream.
    bool carriesHalfClose() const override { return !vision_ && !udpMode(); }
    // The request header goes out first when no payload has carried it yet.
    void shutdownWrite() override;

    bool udpMode() const { return udpMode_.load(); }
    void setUdpMode(bool udpMode) { udpMode_ = udpMode; }
    bool vision() const { return vision_; }
    const QVVLESSSettings& settings() const { return settings_; }

    // ---- Framing steps ---------------------------------------------------
    // Vision blocks of `data` (write side).
    std::vector<uint8_t> visionPad(std::span<const uint8_t> data);
    // What `data` (read side) completes after unpadding; nothing when
    // nothing is complete yet.
    std::optional<std::vector<uint8_t>> visionUnpad(std::span<const uint8_t> data);
    // Stream mode: the data; UDP mode: length-prefixed, or empty for a
    // datagram the prefix cannot carry.
    std::vector<uint8_t> _framedBody(std::span<const uint8_t> data) const;

    static int64_t logSectionOfClass() { return QVLogSectionVLESS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    // Hands on what a read yields once the response header is gone.
    void deliver(std::vector<uint8_t> data);
    void _deliverUDPPayload(std::span<const uint8_t> data);
    std::string logServer() const;

    QVVLESSSettings settings_;
    std::vector<uint8_t> uuid_;
    std::vector<uint8_t> addons_;
    bool vision_ = false;
    std::atomic<bool> udpMode_{false};
    std::atomic<bool> transportConnected_{false};

    // Write side.
    std::vector<uint8_t> hostAndPort_;
    bool notFirstSendPacket_ = false;
    bool visionSentUUID_ = false;

    // Read side.
    bool notReceiveSendPacket_ = false;
    std::vector<uint8_t> responseBuffer_;
    std::vector<uint8_t> udpReadBuffer_;
    bool visionCheckedUUID_ = false;
    bool visionUnpadding_ = false;
    int64_t visionCommand_ = 0;
    int64_t visionContentLeft_ = 0;
    int64_t visionPaddingLeft_ = 0;
    std::vector<uint8_t> visionReadBuffer_;
};
