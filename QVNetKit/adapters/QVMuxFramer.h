#pragma once
// The frames every multiplexing connection speaks internally, and the three
// wire framings that carry them over one byte stream: smux (VMess), the
// engine's own (every other pooled protocol) and the XTLS mux (VLESS).
//
// Framers hold no state but a weak reference to their transport, which none
// reads; encoding and decoding are pure and may run on any thread.
//
// Wire formats (all numbers big-endian):
//   smux    cmd(1) id(2) len(2) payload   open 1, data 2, close/reset 3, ping 4
//   engine  len(2)=3+n kind(1) id(2) payload   the frame kind itself
//   XTLS    len(2)=2+n id(1) cmd(1) payload    open 3, data 2, ping 4, close/reset 5

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class QVTCPSocketProtocol;

enum QVMuxFrameType : uint8_t {
    QVMuxFrameTypeOpen = 1,  // sent without payload
    QVMuxFrameTypeData = 2,
    QVMuxFrameTypeClose = 3,      // orderly
    QVMuxFrameTypeReset = 4,      // abortive
    QVMuxFrameTypeKeepAlive = 5,  // connection level, stream 0
};

// Other kinds than 1 to 5 may come out of a decoder (only the engine's own
// framing passes them through); connections ignore them.
struct QVMuxFrame {
    uint8_t type = 0;
    uint16_t streamID = 0;  // 0 for connection-level frames
    std::optional<std::vector<uint8_t>> payload;
};

class QVMuxFramer {
public:
    virtual ~QVMuxFramer() = default;

    // The wire bytes of one frame; none when the frame exceeds the framing's
    // limits.
    virtual std::optional<std::vector<uint8_t>> encodeFrame(const QVMuxFrame& frame) const = 0;
    // From bytes starting at a frame boundary: true with the frame and its
    // length in `consumed`, or false with `consumed` 0 while the frame is
    // incomplete (or its length field can never be valid).
    virtual bool decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                                       size_t& consumed) const = 0;
    QVMuxFrame makeFrame(uint8_t type, uint16_t streamID,
                         std::optional<std::vector<uint8_t>> payload) const {
        return QVMuxFrame{type, streamID, std::move(payload)};
    }
    std::shared_ptr<QVTCPSocketProtocol> socket() const;
    void setSocket(std::weak_ptr<QVTCPSocketProtocol> socket);
    // The highest stream id the framing carries.
    virtual uint64_t maxStreamID() const = 0;

private:
    mutable std::mutex socketLock_;
    std::weak_ptr<QVTCPSocketProtocol> socket_;
};

class QVSMUXFramer : public QVMuxFramer {
public:
    static constexpr size_t kHeaderLength = 5;
    static constexpr size_t kMaxPayload = 65535;
    std::optional<std::vector<uint8_t>> encodeFrame(const QVMuxFrame& frame) const override;
    bool decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                               size_t& consumed) const override;
    uint64_t maxStreamID() const override { return 65535; }
};

class QVVeyraMuxFramer : public QVMuxFramer {
public:
    static constexpr size_t kHeaderLength = 5;
    static constexpr size_t kMaxPayload = 65532;
    std::optional<std::vector<uint8_t>> encodeFrame(const QVMuxFrame& frame) const override;
    bool decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                               size_t& consumed) const override;
    uint64_t maxStreamID() const override { return maxStreamID_; }

private:
    const uint64_t maxStreamID_ = 65535;
};

class QVXTLSMuxFramer : public QVMuxFramer {
public:
    static constexpr size_t kHeaderLength = 4;
    static constexpr size_t kMaxPayload = 65533;
    std::optional<std::vector<uint8_t>> encodeFrame(const QVMuxFrame& frame) const override;
    bool decodeFrameFromBuffer(std::span<const uint8_t> buffer, QVMuxFrame& outFrame,
                               size_t& consumed) const override;
    uint64_t maxStreamID() const override { return maxStreamID_; }

private:
    const uint64_t maxStreamID_ = 255;
};
