#pragma once
// The outbound TCP leg of a classic Shadowsocks or ShadowsocksR policy. It
// is ready to forward at once: the target address travels in front of the
// first payload. Outgoing bytes pass, in pieces of at most 16383 bytes,
// through the ShadowsocksR protocol member, the cipher (a stream cipher or
// the AEAD chunk framing), the ShadowsocksR obfuscation member and the
// simple-obfs mode; incoming bytes pass the same stages in reverse.
//
// Every stage runs on the socket's own serial queue. Unchained, the raw
// transport socket is made on that queue too, so its callbacks (and those
// of the WebSocket and TLS layers over it) arrive where the pipelines run
// and no hop is needed; callbacks from elsewhere are moved there.
//
// The plain AEAD and plain stream cases (no members, no simple-obfs) take a
// short path: chunks are sealed straight into the one buffer handed to the
// transport, and replies are opened from the socket's read buffer into one
// buffer that is handed up and replaced by the next read buffer, so neither
// direction copies or allocates per chunk.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVAdapterSocket.h"
#include "simple_obfs.h"
#include "ss_aead.h"
#include "ss_cipher.h"
#include "ssr_plugin.h"

struct QVTransportSettings;

// How a leg ends when its server's reply broke the framing: the reply ended
// inside an AEAD chunk (or inside the salt, or inside simple-obfs's reply
// header), or a chunk did not open. Either way what arrived is not the whole
// reply, so the leg ends as failed rather than as an orderly end of stream.
inline constexpr const char* QVSSRAdapterSocketErrorDomain = "QVSSRAdapterSocketErrorDomain";
enum : int64_t {
    QVSSRAdapterSocketReplyCutError = 1,
    QVSSRAdapterSocketReplyUnreadableError = 2,
};

class QVSSRAdapterSocket : public QVAdapterSocket {
public:
    // Pieces: one AEAD chunk or one cipher call each.
    static constexpr size_t kPieceSize = 16383;
    // Write tags on the transport: payload, and the obfuscation's send-back.
    static constexpr int64_t kPayloadTag = 1;
    static constexpr int64_t kSendBackTag = 2;

    // Protocol and obfs names are used here and not kept.
    static std::shared_ptr<QVSSRAdapterSocket> initHost(
        const std::string& host, int64_t port, const std::string& method,
        const std::string& password, const std::string& protocol, const std::string& protocolParam,
        const std::string& obfs, const std::string& obfsParam, bool tfo,
        qv::dispatch::QueuePtr queue);
    ~QVSSRAdapterSocket() override;

    // Unchained: a raw socket living on the adapter's queue.
    void initInternalSocket() override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;

    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    bool noNETCP() const override;
    // Plain Shadowsocks only: the members and simple-obfs keep state of their
    // own across the stream's end.
    bool carriesHalfClose() const override;
    // On the adapter's queue: the target header goes out first when no
    // payload has carried it yet, then the transport's write shutdown.
    void shutdownWrite() override;
    // On the adapter's queue, behind the reads before it.
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    // The pipelines, on the adapter's queue. The wire bytes of one write, or
    // none when nothing may be sent (cancelled, or a stage failed and the
    // connection was closed).
    std::optional<std::vector<uint8_t>> processWriteData(std::vector<uint8_t> data);
    // The plain bytes of one read (possibly empty while a chunk is
    // incomplete), or none when the reply failed and the connection closes.
    std::optional<std::vector<uint8_t>> processReadData(std::vector<uint8_t> data);
    // Bytes to the transport unchanged, with the send-back tag.
    void superWrite(std::vector<uint8_t> data);
    // Releases every cipher, member, simple-obfs and buffer state.
    void clean();

    // The policy's WebSocket transport, stacked over the dialled socket on
    // open; null connects the socket itself.
    std::shared_ptr<const QVTransportSettings> transportSettings() const;
    void setTransportSettings(std::shared_ptr<const QVTransportSettings> settings);

    const qv::dispatch::QueuePtr& ssrQueue() const { return ssrQueue_; }
    bool isAEAD() const { return isAEAD_; }
    bool hasProtocolMember() const { return protocolPlugin_ != nullptr; }
    bool hasObfsMember() const { return obfsPlugin_ != nullptr; }
    bool hasSimpleObfs() const { return ssObfsPara_ != nullptr; }
    int streamMethod() const { return env_.enc_method; }
    uint64_t internalStatus() const { return internalStatus_.load(); }

    std::string logId() const override { return tag_; }
    static int64_t logSectionOfClass() { return QVLogSectionSSR; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVSSRAdapterSocket() = default;

    // Runs `block` on the adapter's queue: inline when already there, else
    // queued, holding the adapter weakly.
    void onQueue(std::function<void(QVSSRAdapterSocket&)> block);
    void setUpMembers();
    std::string logServer() const;
    // The target header in front of the first write; empty when the session
    // cannot be written as one (the caller fails the connection).
    std::vector<uint8_t> takeTargetHeader();

    std::optional<std::vector<uint8_t>> sealAEAD(std::span<const uint8_t> header,
                                                 std::span<const uint8_t> data);
    std::optional<std::vector<uint8_t>> sealStream(std::span<const uint8_t> header,
                                                   std::vector<uint8_t> data);
    std::optional<std::vector<uint8_t>> sealPieces(std::span<const uint8_t> header,
                                                   std::span<const uint8_t> data);
    std::optional<std::vector<uint8_t>> openAEAD(std::vector<uint8_t> data);
    std::optional<std::vector<uint8_t>> openStream(std::vector<uint8_t> data);
    std::optional<std::vector<uint8_t>> openPieces(std::vector<uint8_t> data);
    bool simpleObfsUnwrap();
    // Whether the reply so far stops inside a unit of its framing.
    bool replyCut() const;
    // Notes why the leg fails; the first reason stays.
    void noteFailure(int64_t code, const char* what);

    // Fixed at construction.
    std::string serverHost_;
    int64_t serverPort_ = 0;
    std::string method_;
    std::string password_;
    std::string protocolParam_;
    std::string obfsParam_;
    std::string tag_;
    bool tfo_ = false;
    qv::dispatch::QueuePtr ssrQueue_;
    std::shared_ptr<const QVTransportSettings> transportSettings_;

    std::atomic<uint64_t> internalStatus_{0};

    // Touched only on the adapter's queue.
    uint64_t packetCount_ = 0;
    enc_env env_;
    std::unique_ptr<enc_ctx> eCtx_, dCtx_;
    std::unique_ptr<ssr_plugin> protocolPlugin_, obfsPlugin_;
    void* protocolGlobal_ = nullptr;
    void* obfsGlobal_ = nullptr;
    ssr_instance* protocol_ = nullptr;
    ssr_instance* obfs_ = nullptr;
    bool membersSetUp_ = false;
    std::unique_ptr<aead_cipher> aeadCipher_;
    aead_ctx aeadECtx_, aeadDCtx_;
    bool isAEAD_ = false;
    std::unique_ptr<obfs_para> ssObfsPara_;
    ss_obfs_state ssObfs_;
    // The first reply of simple-obfs until its header is complete.
    std::vector<uint8_t> obfsHeld_;
    buffer readBuf_, writeBuf_;
    // Opened replies go here; the next read's buffer takes its place.
    std::vector<uint8_t> opened_;
    // Why the reply failed, reported in place of an orderly end.
    std::optional<QVError> failure_;
};
