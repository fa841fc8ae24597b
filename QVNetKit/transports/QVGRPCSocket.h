#pragma once
// QVGRPCSocket: one proxied byte stream inside a single gRPC call, a POST
// over HTTP/2 on TLS with ALPN "h2". It is a stream socket, so VLESS, VMess
// and Trojan run over it unchanged.
//
// Writes leave as gRPC messages on the request body; messages of the
// response body are decoded and handed up, one read per chunk. The call is
// "/<service>/Tun", or "/<service>/TunMulti" in multi mode, where writes
// waiting at most about 10 ms (or until 32 KiB wait) travel as one message.
//
// All state, the HTTP/2 session and the decoder live on the socket's serial
// queue "QVNE.gRPC.H2"; writes may come from any thread (only the admission
// counters are shared, under a lock). Callbacks to the owner are posted to
// the owner's queue (the shared queue when none). Reads are pulled: the
// transport is read while the owner waits for data, during setup, and while
// a write report waits for the server's window to open.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVGRPCFrameCoder.h"
#include "QVHTTP2ClientSession.h"
#include "QVLayeredSocket.h"
#include "QVLogManager.h"

class QVGRPCSocket : public QVLayeredSocket,
                     public QVHTTP2ClientSessionDelegate,
                     public QVLogProtocol,
                     public std::enable_shared_from_this<QVGRPCSocket> {
public:
    static constexpr uint64_t kMaximumWriteBytes = 16777211;
    static constexpr uint64_t kMaximumQueuedWrites = 4096;
    static constexpr uint64_t kMaximumQueuedWriteBytes = 33554432;
    static constexpr uint64_t kMultiFlushBytes = 32768;
    // An owner's write is reported done only while the session holds at most
    // this many of the call's bytes unsent; a slow server thus slows a writer
    // paced by those reports instead of overfilling the session's buffer.
    static constexpr uint64_t kWriteConfirmLowWaterBytes = 1048576;
    static inline const std::string kErrorDomain = "QVGRPCSocket";

    enum State : uint64_t { Idle = 0, Connecting = 1, Open = 2, Closed = 3 };

    // `socket`: the TLS layer the call runs on, offering ALPN "h2".
    static std::shared_ptr<QVGRPCSocket> initWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                        std::string serviceName, bool multiMode);
    ~QVGRPCSocket() override;

    // ---- QVTCPSocketProtocol ---------------------------------------------
    // Always over TLS: the TLS flag is not used.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;  // tag -1
    void write(std::span<const uint8_t> data, int64_t tag) override;
    using QVLayeredSocket::write;
    void readData() override;
    // Data comes in whole decoded chunks: the bounds are not used.
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    using QVLayeredSocket::readDataToData;
    void readDataToMaxLength(int64_t maximum) override;
    bool isConnected() const override;

    // ---- Callbacks of the transport ---------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    // The transport's write completions are this socket's own (see
    // `_notifyWriteTag`).
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didReceiveFirstData(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;

    // ---- Callbacks of the HTTP/2 session ----------------------------------
    void h2SessionDidBecomeReady(QVHTTP2ClientSession* session) override;
    void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                   const std::map<std::string, std::string>& didReceiveHeaders,
                   int64_t statusCode) override;
    void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                   std::vector<uint8_t> didReceivePayload) override;
    void h2Session(QVHTTP2ClientSession* session, int32_t stream,
                   const std::optional<QVError>& didCloseWithError) override;
    void h2SessionDidClose(QVHTTP2ClientSession* session,
                           const std::optional<QVError>& withError) override;

    int64_t logSection() const override;

    // For tests: the call's path and authority once connecting.
    std::string callPath() const;
    std::string callAuthority() const;
    uint64_t state() const;
    // Bytes of the call the HTTP/2 session holds and has not yet sent.
    uint64_t unsentBytes() const;

    QVGRPCSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string serviceName,
                 bool multiMode);

private:
    bool _reserveQueuedWriteBytes(uint64_t length, bool* overflow);
    void _releaseQueuedWriteBytes(uint64_t length);
    void _drainH2SendBuffer();
    void _flushMultiBuffer();
    void _handleH2Error(const std::optional<QVError>& error);
    void _notifyWriteTag(int64_t tag);
    void _releaseWithheldWrites();
    uint64_t _sessionUnsentBytes() const;
    void startCall();
    void stopFlushTimer();
    void stopAcceptingWrites();
    void askTransportToRead();
    void tellDisconnect(const std::optional<QVError>& error);
    void post(std::function<void(QVTCPSocketDelegate&)> call);
    bool isCurrentSession(QVHTTP2ClientSession* session) const;
    static QVError outboundLimitError();

    uint64_t state_ = Idle;
    const std::string serviceName_;
    std::string serverName_;
    int64_t serverPort_ = 0;
    const bool multiMode_;
    QVGRPCFrameCoder frameCoder_;
    std::shared_ptr<QVHTTP2ClientSession> h2Session_;
    int32_t grpcStreamID_ = -1;
    qv::dispatch::QueuePtr h2Queue_;
    std::vector<std::vector<uint8_t>> multiWriteBuffer_;
    uint64_t multiWriteBytes_ = 0;
    std::shared_ptr<qv::dispatch::TimerSource> flushTimer_;
    bool appReadPending_ = false;
    // Tags of the owner's writes taken up but not yet reported, oldest first.
    std::deque<int64_t> withheldWriteTags_;
    bool disconnectNotified_ = false;
    std::optional<QVError> terminalError_;
    std::mutex writeAdmissionLock_;
    uint64_t queuedWriteBytes_ = 0;
    uint64_t queuedWriteCount_ = 0;
    bool acceptingWrites_ = false;
    std::string path_, authority_;
};
