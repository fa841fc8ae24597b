#pragma once
// QVWebSocket: the client side of a WebSocket (RFC 6455) over any stream
// socket of the engine. It is itself a stream socket and the delegate of the
// socket below it, so it stacks between a raw TCP or TLS socket and an
// outbound protocol (Trojan, VLESS, VMess).
//
// Once the socket below connects it sends the HTTP/1.1 upgrade request and
// checks the server's Sec-WebSocket-Accept; from then on every write leaves
// as one masked binary frame and every read delivers the concatenated
// payload of the frames completed so far (possibly empty, while a frame is
// still incomplete). Pings are answered, a Close is echoed and ends the
// connection; the completions of these frames of its own are never passed
// up. Any violation of the framing rules by the server closes the connection.
//
// Read requests are passed to the socket below unchanged, so their bounds
// apply to frame bytes. All callbacks arrive on the socket below's queue;
// writes may come from any queue. Frames are written with a tag, and a
// frame's completion is passed up once the socket below reports its tag, so
// the transport's own frames are told apart without any ordering state.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVLayeredSocket.h"
#include "QVLogManager.h"

class QVWebSocket : public QVLayeredSocket,
                    public QVLogProtocol,
                    public std::enable_shared_from_this<QVWebSocket> {
public:
    using Header = std::map<std::string, std::string>;

    // Tag of the transport's own control frames (Pong, Close) on the socket below.
    static constexpr int64_t kControlFrameTag = -22355;
    // Largest payload accepted in one frame: data frames and control frames.
    static constexpr uint64_t kMaximumDataFrameLength = 16777216;
    static constexpr uint64_t kMaximumControlFrameLength = 125;

    // Makes itself the delegate of `socket`; `header` holds extra request
    // fields, which replace default fields of the same name.
    static std::shared_ptr<QVWebSocket> initWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                       std::string path, Header header = {});
    ~QVWebSocket() override;

    // ---- QVTCPSocketProtocol (the closes, reads, addresses, owner and
    // queue are the layer base's) -----------------------------------------
    // The TLS flag is passed down: the socket below does TLS when asked.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void write(std::span<const uint8_t> data) override;  // tag 0
    void write(std::span<const uint8_t> data, int64_t tag) override;
    // Null data makes no frame and completes at once.
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    // No proxy end: the socket below's is not this connection's.
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }

    // Becomes the delegate of `socket` and the layer over it.
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket);
    bool isReady() const { return isReady_.load(); }
    void setIsReady(bool ready) { isReady_ = ready; }

    // ---- Callbacks of the socket below (the end passes up as it comes) --
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;

    // ---- Protocol steps (public for tests and fuzzing) ------------------
    // The upgrade request.
    std::vector<uint8_t> _wsReqHeaderData() const;
    // Checks the upgrade response (bytes up to and including the blank
    // line); on success the transport is ready.
    bool _wsRspHeaderData(std::span<const uint8_t> data);
    // The payload of the frames completed by `data`, empty while incomplete;
    // nullopt after a protocol error (the connection is then closed).
    std::optional<std::vector<uint8_t>> _decodeData(std::span<const uint8_t> data);
    // One masked frame with FIN set: header, 4-byte key, masked payload.
    static std::vector<uint8_t> frameWithOpcode(uint8_t opcode, std::span<const uint8_t> payload);
    // The Sec-WebSocket-Accept value the server must answer for `key`.
    static std::string acceptValueForKey(const std::string& key);
    const std::string& key() const { return key_; }
    bool closeReceived() const { return closeReceived_; }

    static int64_t logSectionOfClass() { return QVLogSectionWebSocket; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVWebSocket() = default;

    void sendDataFrame(std::span<const uint8_t> data, int64_t tag);
    void _sendControlFrame(uint8_t opcode, std::span<const uint8_t> payload);
    void _reportEmptyWriteWithTag(int64_t tag);
    void closeBelow();
    std::string statusLineOfData(std::span<const uint8_t> data) const;
    // One decoding step over `input` from `offset`: false when more bytes are
    // needed; sets `failed` on a protocol error.
    bool decodeStep(std::span<const uint8_t> input, size_t& offset, std::vector<uint8_t>& output,
                    bool& failed, bool& closed);

    // Set at creation or when connecting.
    std::string path_;
    Header header_;
    std::string key_;
    std::string peerName_;
    std::string host_;
    int64_t port_ = 0;

    // Decoder state, touched only from the socket below's callbacks.
    bool closeReceived_ = false;
    bool failed_ = false;  // the server broke the framing; nothing more is read
    std::vector<uint8_t> buffer_;
    uint64_t readStage_ = 0;
    struct FrameHeader {
        bool fin = false;
        uint8_t opcode = 0;
        bool masked = false;
        uint64_t payloadLength = 0;
    } frameHeader_;
    uint64_t extraBytesNeeded_ = 0;
    std::atomic<bool> isReady_{false};

    mutable std::mutex fieldsLock_;  // guards the connect fields above
};
