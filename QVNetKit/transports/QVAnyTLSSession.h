#pragma once
// One TLS connection to an AnyTLS server carrying many logical streams.
//
// The session authenticates with the SHA-256 of the password, announces
// protocol version 2 and the MD5 of its padding scheme in a settings frame,
// and multiplexes streams over frames of command, stream id and length. The
// first writes of the connection are reshaped into packets of scheme-chosen
// sizes (payload split, waste frames added). It reads from the connection
// only while the data its streams hold unread stays within the receive
// budget; writes queued and not yet handed to the connection are bounded by
// write admission. The session never builds a transport stack or dials: its
// owner gives it the way to obtain the dialled stream, and a session without
// one ends as if its transport were lost.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVAnyTLSStream.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"

class QVAdapterFactoryProtocol;
class QVAnyTLSSession;

class QVAnyTLSSessionDelegate {
public:
    virtual ~QVAnyTLSSessionDelegate() = default;
    virtual void sessionDidConnect(QVAnyTLSSession* session) = 0;
    virtual void sessionDidDisconnect(QVAnyTLSSession* session) = 0;
};

class QVAnyTLSSessionInternalDelegate {
public:
    virtual ~QVAnyTLSSessionInternalDelegate() = default;
    // A stream of this session was closed by the local side.
    virtual void sessionShouldDisconnect(QVAnyTLSSession* session) = 0;
    virtual void sessionDidDisconnect(QVAnyTLSSession* session) = 0;
    // The server changed the padding scheme; the session already uses it.
    virtual void sessionRequireUpdatePaddingStop(QVAnyTLSSession* session, int64_t paddingStop,
                                                 const std::vector<std::string>& paddingScheme) = 0;
};

class QVAnyTLSSession : public QVTCPSocketDelegate,
                        public QVAnyTLSStreamInternalDelegate,
                        public QVLogProtocol,
                        public std::enable_shared_from_this<QVAnyTLSSession> {
public:
    // Write admission.
    static constexpr uint64_t kMaximumQueuedWriteBytes = 33554432;
    static constexpr uint64_t kMaximumQueuedWriteFrames = 4096;
    // Receive accounting.
    static constexpr uint64_t kReceiveFramesOver = 1024;
    static constexpr uint64_t kReceiveFramesLow = 256;
    static constexpr uint64_t kReceiveBytesOver = 1048576;
    static constexpr uint64_t kReceiveBytesLow = 262144;
    static constexpr uint64_t kMaximumExactReadReservationBytes = 16777216;
    // Waste frames added to one padded write, at most (the default scheme
    // adds under 5 KiB).
    static constexpr uint64_t kMaximumPaddingBytesPerWrite = 262144;
    // Stream ids travel as 4 bytes and are never reused.
    static constexpr int64_t kMaximumStreamId = 0xFFFFFFFFll;

    // Tags of writes handed to the transport.
    static constexpr int64_t kTagUntagged = -1;
    static constexpr int64_t kTagAuthentication = -2;
    static constexpr int64_t kTagSettings = -3;

    // The not yet connected stream the session connects through (a raw
    // socket, or a TLS layer over its upstream policy's socket). The session
    // calls connectTo on it with the server, TLS on, the peer name and the
    // verification switch.
    using TransportProvider = std::function<std::shared_ptr<QVTCPSocketProtocol>()>;

    static std::shared_ptr<QVAnyTLSSession> initHost(
        const std::string& host, int64_t port, const std::string& password,
        const std::string& peerName, bool skipVerify, int64_t paddingStopCount,
        const std::vector<std::string>& paddingScheme,
        std::weak_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate, int64_t sessionId);
    ~QVAnyTLSSession() override;

    static int64_t logSectionOfClass() { return QVLogSectionAnyTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }
    std::string logId() const override;

    // ---- Life cycle and use ----------------------------------------------
    void startSession();
    // Null when the session has used up its stream ids.
    std::shared_ptr<QVAnyTLSStream> createNewStream();
    void disconnect();
    void _closeWithReason(const std::optional<std::string>& reason);
    void ping();

    // ---- Properties --------------------------------------------------------
    std::shared_ptr<QVTCPSocketProtocol> socket() const;
    void setTransportProvider(TransportProvider provider);
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory);
    std::string routeKey() const;
    void setRouteKey(const std::string& routeKey);
    std::shared_ptr<QVAnyTLSSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVAnyTLSSessionDelegate> delegate);
    std::shared_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate() const;
    void setInternalDelegate(std::weak_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate);
    int64_t id_() const { return sessionId_; }
    const std::string& serverHost() const { return serverHost_; }
    int64_t serverPort() const { return serverPort_; }
    bool connecting() const;
    bool isConnected() const;
    bool streaming() const;
    double lastActiveTime() const;
    uint64_t internalStatus() const { return internalStatus_.load(); }

    // ---- QVAnyTLSStreamInternalDelegate ----------------------------------
    void streamNeedOpenStream(QVAnyTLSStream* stream) override;
    void streamNeedConnectTo(QVAnyTLSStream* stream, const std::string& host,
                             int64_t port) override;
    void streamNeedWriteData(QVAnyTLSStream* stream, std::span<const uint8_t> data) override;
    void streamNeedClose(QVAnyTLSStream* stream) override;
    void streamSuspendReceive(QVAnyTLSStream* stream) override;
    void streamResumeReceive(QVAnyTLSStream* stream) override;
    void streamDidConsumeBufferedBytes(QVAnyTLSStream* stream, uint64_t bytes, uint64_t exactBytes,
                                       uint64_t frames) override;
    void streamDidClassifyBufferedBytesAsExact(QVAnyTLSStream* stream, uint64_t bytes) override;
    void streamDidReleaseExactBufferedBytes(QVAnyTLSStream* stream, uint64_t bytes) override;
    bool streamReserveExactReadBytes(QVAnyTLSStream* stream, uint64_t bytes) override;
    void streamReleaseExactReadBytes(QVAnyTLSStream* stream, uint64_t bytes) override;

    // ---- QVTCPSocketDelegate (the transport) -----------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // ---- Receive accounting (the budget calls in; tests read) -------------
    void _reservePendingReceiveBytes(uint64_t bytes);
    void _transferPendingReceiveBytes(uint64_t bytes, uint64_t bufferedBytes, uint64_t exactBytes,
                                      uint64_t frames);
    void _stopReceiveAccounting();
    uint64_t _pendingReceiveBytes() const;
    uint64_t _bufferedReceiveBytes() const;
    uint64_t _pendingReceiveFrameCount() const;
    uint64_t _bufferedReceiveFrameCount() const;
    uint64_t _exactBufferedReceiveBytes() const;
    uint64_t _exactReadReservationBytes() const;
    bool _receiveBudgetSuspended() const;
    bool _readPumpPaused() const;
    uint64_t _congestedStreamCount() const;

    // ---- Write admission (tests read) ------------------------------------
    static uint64_t _maximumQueuedWriteBytes() { return kMaximumQueuedWriteBytes; }
    bool _writeAdmissionIsStopped() const;
    uint64_t _queuedWriteBytes() const;
    uint64_t _queuedWriteFrameCount() const;

    // Padding fields, read on the write queue.
    int64_t paddingStopCount() const;
    std::vector<std::string> paddingScheme() const;

private:
    QVAnyTLSSession() = default;

    void _markActive();
    bool _transitionToDisconnected();
    void _notifyDisconnectIfClaimed(bool claimed);
    void _closeAllStreamsWithReason(const std::optional<std::string>& reason);
    bool _isClosed() const;
    bool _acceptsFrom(QVTCPSocketProtocol* socket) const;

    // Writing.
    void _sendHankshake();
    void _sendSettings();
    void _writeData(std::optional<std::vector<uint8_t>> frame, int64_t tag);
    void _writePSHData(std::span<const uint8_t> data, int64_t streamId);
    void _realWriteData(std::span<const uint8_t> data, int64_t tag);
    void _sendData(std::span<const uint8_t> data, int64_t tag);
    std::optional<std::vector<uint8_t>> _buildFrameDataWithCommand(uint64_t command,
                                                                   int64_t streamId,
                                                                   std::span<const uint8_t> data);
    std::vector<uint8_t> _buildWasteDataWithLength(int64_t length);
    bool _reserveQueuedWriteBytes(uint64_t bytes, uint64_t frameCount, bool* overflowRejected);
    void _releaseQueuedWriteBytes(uint64_t bytes, uint64_t frameCount);
    void _stopWriteAdmission();
    void _resetWriteAdmission();
    void _handleWriteAdmissionOverflowWithBytes(uint64_t bytes, uint64_t frameCount);

    // Reading.
    void _readCommand();
    void _processHaeder(std::span<const uint8_t> header);
    void _processData(std::vector<uint8_t> data);
    void _streamPSH(int64_t streamId, std::vector<uint8_t> data);
    void _streamFIN(int64_t streamId);
    void _streamSYNACK(int64_t streamId, const std::optional<std::string>& reason);
    void _streamClose(int64_t streamId, const std::optional<std::string>& reason);
    void _updatePaddingScheme(const std::string& text);
    void _realUpdatePaddingScheme(const std::string& text);
    int64_t _newStreamId();

    // Receive accounting, with receivePumpLock_ held.
    bool _updateReceiveBudgetSuspensionLockedAllowHighWatermarkResume(
        bool allowHighWatermarkResume);
    bool _shouldPauseReadPumpLocked() const;
    bool _clearReadPumpPauseLocked();
    void _resumeReadPumpIfConnected();

    std::string serverHost_;
    int64_t serverPort_ = 0;
    std::string password_;
    std::string peerName_;
    bool skipVerify_ = false;
    int64_t sessionId_ = 0;

    // Padding; touched only on writeQueue_ once the session runs.
    int64_t paddingStopCount_ = 0;
    int64_t paddingIdx_ = 0;
    std::vector<std::string> paddingScheme_;

    mutable std::mutex stateLock_;
    bool hasStarted_ = false;
    bool notifiedDisconnect_ = false;
    bool connecting_ = false;
    bool isConnected_ = false;
    double lastActiveTime_ = 0;

    qv::dispatch::QueuePtr lifecycleQueue_;
    qv::dispatch::QueuePtr streamQueue_;
    qv::dispatch::QueuePtr writeQueue_;
    std::atomic<uint64_t> internalStatus_{0};

    // Touched only on streamQueue_.
    std::map<int64_t, std::shared_ptr<QVAnyTLSStream>> streams_;
    int64_t streamId_ = 1;

    mutable std::mutex writeAdmissionLock_;
    uint64_t queuedWriteBytes_ = 0;
    uint64_t queuedWriteFrameCount_ = 0;
    bool writeAdmissionStopped_ = false;

    // The read loop runs on the transport's delegate queue; a resumed pump
    // starts it from another thread while no read is outstanding.
    std::atomic<uint64_t> readStatus_{0};
    std::atomic<int64_t> currentStreamId_{0};
    std::atomic<uint64_t> currentReadCommand_{0};

    mutable std::mutex receivePumpLock_;
    uint64_t congestedStreamCount_ = 0;
    bool readPumpPaused_ = false;
    uint64_t pendingReceiveBytes_ = 0;
    uint64_t pendingReceiveFrameCount_ = 0;
    uint64_t bufferedReceiveBytes_ = 0;
    uint64_t exactBufferedReceiveBytes_ = 0;
    uint64_t bufferedReceiveFrameCount_ = 0;
    uint64_t exactReadReservationBytes_ = 0;
    bool receiveBudgetSuspended_ = false;
    bool receiveAccountingStopped_ = false;

    mutable std::mutex propertyLock_;  // the references below
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    TransportProvider transportProvider_;
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory_;
    std::string routeKey_;
    std::weak_ptr<QVAnyTLSSessionDelegate> delegate_;
    std::weak_ptr<QVAnyTLSSessionInternalDelegate> internalDelegate_;
};
