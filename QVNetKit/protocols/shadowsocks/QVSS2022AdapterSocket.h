#pragma once
// The outbound TCP leg of a Shadowsocks 2022 policy ("2022-blake3-…"). It
// is ready at once; the request header travels in front of the first
// payload:
//   salt, identity headers, sealed fixed header (type 0, time, variable
//   header length), sealed variable header (target, padding, payload),
// then sealed(length u16) sealed(piece) per piece of at most 65535 bytes.
// The reply starts with the server's salt and a sealed response header
// (type 1, time, the request's salt, first chunk length) that must answer
// this request within 30 seconds of the local clock; anything else closes
// the connection at once.
//
// Like the classic leg it runs every stage on its own serial queue, on which
// an unchained raw transport lives too.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVAdapterSocket.h"
#include "QVSS2022Crypto.h"

struct QVTransportSettings;

// How a leg ends when its server's reply broke the framing: the reply ended
// inside the salt, the response header, a sealed length or a payload (or
// before the first payload the header announced), or a sealed unit did not
// open or the header answered no request of this leg. Either way what arrived
// is not the whole reply, so the leg ends as failed rather than as an orderly
// end of stream.
inline constexpr const char* QVSS2022AdapterSocketErrorDomain = "QVSS2022AdapterSocketErrorDomain";
enum : int64_t {
    QVSS2022AdapterSocketReplyCutError = 1,
    QVSS2022AdapterSocketReplyUnreadableError = 2,
};

// Seals one direction's chunks: subkey from the user key and the salt,
// 12-byte little-endian counter nonce.
class QVSS2022TCPEncryptor {
public:
    // A missing salt is drawn at random. None when no key can be derived.
    static std::unique_ptr<QVSS2022TCPEncryptor> initWithKey(
        std::span<const uint8_t> key, std::shared_ptr<const QVSS2022Method> method,
        std::optional<std::vector<uint8_t>> salt = std::nullopt);

    // plain || tag, or none; the nonce moves on only after a success.
    std::optional<std::vector<uint8_t>> encryptChunk(std::span<const uint8_t> plain);
    // The same into `out` (room for n + 16).
    bool sealInto(const uint8_t* in, size_t n, uint8_t* out);
    const std::vector<uint8_t>& salt() const { return salt_; }

private:
    std::vector<uint8_t> subkey_;
    uint8_t nonce_[12] = {};
    std::shared_ptr<const QVSS2022Method> method_;
    std::unique_ptr<QVSS2022AEADContext> aead_;
    std::vector<uint8_t> salt_;
};

// Opens the server's chunks from a buffer of received bytes.
class QVSS2022TCPDecryptor {
public:
    static std::unique_ptr<QVSS2022TCPDecryptor> initWithKey(
        std::span<const uint8_t> key, std::shared_ptr<const QVSS2022Method> method,
        std::span<const uint8_t> salt);

    void appendData(std::span<const uint8_t> data);
    // Removes n bytes from the front (all of them when n is larger).
    void consumeBytes(size_t n);
    const std::vector<uint8_t>& buffer() const { return buffer_; }

    // A sealed u16 at `offset`: "need more" below offset + 18 bytes; else
    // the value, with the offset past it, or none when it does not open.
    std::optional<uint16_t> decryptLengthAtOffset(size_t& offset, bool& needMore);
    // m plain bytes of the sealed chunk at `offset`, appended to `out`.
    bool decryptChunkOfLength(size_t m, size_t& offset, bool& needMore, std::vector<uint8_t>& out);

private:
    bool open(size_t offset, size_t sealedLength, uint8_t* out);

    std::vector<uint8_t> subkey_;
    uint8_t nonce_[12] = {};
    std::shared_ptr<const QVSS2022Method> method_;
    std::unique_ptr<QVSS2022AEADContext> aead_;
    std::vector<uint8_t> buffer_;
};

class QVSS2022AdapterSocket : public QVAdapterSocket {
public:
    static constexpr size_t kMaximumChunk = 65535;
    static constexpr uint64_t kMaximumClockSkew = 30;
    static constexpr size_t kMaximumPadding = 900;

    // An invalid method or key is logged; the socket is made all the same
    // and fails at its first write.
    static std::shared_ptr<QVSS2022AdapterSocket> initHost(const std::string& host, int64_t port,
                                                           const std::string& method,
                                                           const std::string& password, bool tfo,
                                                           qv::dispatch::QueuePtr queue);

    void initInternalSocket() override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void readData() override;
    void write(std::vector<uint8_t> data) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    bool noNETCP() const override;

    // Target, padding length, padding, payload.
    std::optional<std::vector<uint8_t>> requestVariableHeaderWithInitialPayload(
        std::span<const uint8_t> payload);
    // The first write's wire bytes, or none.
    std::optional<std::vector<uint8_t>> buildInitialWrite(std::span<const uint8_t> payload);
    // Later writes: sealed length and sealed piece per piece.
    std::optional<std::vector<uint8_t>> encryptPayloadChunks(std::span<const uint8_t> payload);
    // Wire bytes of one write, or none after a failure (the connection is
    // then closed at once).
    std::optional<std::vector<uint8_t>> processWriteData(std::span<const uint8_t> data);
    // Plain bytes opened from what arrived (possibly empty).
    std::vector<uint8_t> processReadData(std::span<const uint8_t> data);

    // The policy's WebSocket transport, stacked over the dialled socket on
    // open; null connects the socket itself.
    std::shared_ptr<const QVTransportSettings> transportSettings() const {
        return transportSettings_;
    }
    void setTransportSettings(std::shared_ptr<const QVTransportSettings> settings) {
        transportSettings_ = std::move(settings);
    }
    const std::shared_ptr<const QVSS2022Method>& method() const { return method_; }
    const std::shared_ptr<const QVSS2022KeySet>& keySet() const { return keySet_; }
    uint64_t readState() const { return readState_; }
    const qv::dispatch::QueuePtr& queue() const { return queue_; }
    // The request's salt once the first write was built.
    std::vector<uint8_t> requestSalt() const;

    std::string logId() const override { return tag_; }
    static int64_t logSectionOfClass() { return QVLogSectionSSR; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVSS2022AdapterSocket() = default;
    void onQueue(std::function<void(QVSS2022AdapterSocket&)> block);
    std::string logServer() const;
    // Closes the leg at once over a reply that cannot be read.
    void failRead(const char* what);
    // Whether the reply so far stops inside a unit of its framing.
    bool replyCut() const;
    // Notes why the leg fails; the first reason stays.
    void noteFailure(int64_t code, const char* what);

    std::string serverHost_;
    int64_t serverPort_ = 0;
    bool tfo_ = false;
    qv::dispatch::QueuePtr queue_;
    std::shared_ptr<const QVSS2022Method> method_;
    std::shared_ptr<const QVSS2022KeySet> keySet_;
    std::string tag_;
    std::shared_ptr<const QVTransportSettings> transportSettings_;

    // Touched only on the queue.
    std::unique_ptr<QVSS2022TCPEncryptor> encryptor_;
    std::unique_ptr<QVSS2022TCPDecryptor> decryptor_;
    uint64_t readState_ = 0;
    size_t pendingPayloadLength_ = 0;
    bool sentHeader_ = false;
    bool readFailed_ = false;
    std::atomic<bool> readPending_{false};
    std::vector<uint8_t> pendingRead_;
    // Why the reply failed, reported in place of an orderly end.
    std::optional<QVError> failure_;
};
