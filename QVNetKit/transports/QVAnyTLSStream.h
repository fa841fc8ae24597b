#pragma once
// One logical stream of an AnyTLS session: the session's frames turned into
// a byte-stream socket with whole-buffer and exact-length reads. Received
// data waits in a bounded buffer until the owner reads it; the stream tells
// the session how much it holds, so the session can stop reading from its
// connection while streams are full.
//
// Every receive, read and close step runs on the stream's own serial queue;
// owner callbacks for data and close arrive there, connect and write
// completions on the session's stream queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

class QVAnyTLSStream;

class QVAnyTLSStreamDelegate {
public:
    virtual ~QVAnyTLSStreamDelegate() = default;
    virtual void didConnectWith(QVAnyTLSStream* stream) = 0;
    virtual void didRead(std::vector<uint8_t> data, QVAnyTLSStream* from) = 0;
    virtual void didWriteBy(QVAnyTLSStream* stream) = 0;
    virtual void didDisconnectWith(QVAnyTLSStream* stream, const std::optional<QVError>& error) = 0;
};

// Implemented by the session. The receive-accounting half is optional: its
// defaults keep no count and grant every reservation.
class QVAnyTLSStreamInternalDelegate {
public:
    virtual ~QVAnyTLSStreamInternalDelegate() = default;
    virtual void streamNeedOpenStream(QVAnyTLSStream* stream) = 0;
    virtual void streamNeedConnectTo(QVAnyTLSStream* stream, const std::string& host,
                                     int64_t port) = 0;
    virtual void streamNeedWriteData(QVAnyTLSStream* stream, std::span<const uint8_t> data) = 0;
    virtual void streamNeedClose(QVAnyTLSStream* stream) = 0;

    virtual void streamSuspendReceive(QVAnyTLSStream* /*stream*/) {}
    virtual void streamResumeReceive(QVAnyTLSStream* /*stream*/) {}
    virtual void streamDidConsumeBufferedBytes(QVAnyTLSStream* /*stream*/, uint64_t /*bytes*/,
                                               uint64_t /*exactBytes*/, uint64_t /*frames*/) {}
    virtual void streamDidClassifyBufferedBytesAsExact(QVAnyTLSStream* /*stream*/,
                                                       uint64_t /*bytes*/) {}
    virtual void streamDidReleaseExactBufferedBytes(QVAnyTLSStream* /*stream*/,
                                                    uint64_t /*bytes*/) {}
    virtual bool streamReserveExactReadBytes(QVAnyTLSStream* /*stream*/, uint64_t /*bytes*/) {
        return true;
    }
    virtual void streamReleaseExactReadBytes(QVAnyTLSStream* /*stream*/, uint64_t /*bytes*/) {}
};

class QVAnyTLSStream : public std::enable_shared_from_this<QVAnyTLSStream> {
public:
    static constexpr uint64_t kMaximumBufferedBytes = 16777216;
    static constexpr uint64_t kMaximumExactReadLength = 16777216;
    static constexpr uint64_t kReceiveHighWatermark = 1048576;
    static constexpr uint64_t kReceiveLowWatermark = 262144;
    static constexpr const char* kErrorDomain = "NSURLErrorDomain";
    static constexpr int64_t kErrorCodeLimit = -1103;
    static constexpr int64_t kErrorCodeClosed = -1005;

    // buffered bytes, exact bytes, new runs
    using ReceiveCompletion = std::function<void(uint64_t, uint64_t, uint64_t)>;

    static std::shared_ptr<QVAnyTLSStream> initWithStreamId(
        int64_t streamId, std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate);
    ~QVAnyTLSStream();

    // ---- Owner side -------------------------------------------------------
    void openStream();
    void connectToHost(const std::string& host, int64_t port);
    void disconnect();
    // Each write is confirmed once through didWriteBy.
    void write(std::span<const uint8_t> data);
    void readData();
    // Above 0: exactly that many bytes; 0 or below: whatever is buffered.
    void readDataToLength(int64_t length);
    void setIsUDP(bool isUDP);
    bool isUDP() const;
    void setDelegate(std::weak_ptr<QVAnyTLSStreamDelegate> delegate);
    std::shared_ptr<QVAnyTLSStreamDelegate> delegate() const;
    int64_t id_() const { return streamId_; }
    qv::dispatch::QueuePtr readQueue() const { return readQueue_; }

    // ---- Session side -----------------------------------------------------
    void internalConnected();
    void internalDidWrite();
    void internalReadData(std::vector<uint8_t> data, ReceiveCompletion completion);
    void internalReadData(std::vector<uint8_t> data);
    void internalClosedWithReason(std::optional<std::string> reason);
    void setInternalDelegate(std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate);

    // For tests: the state as the read queue sees it (runs there and waits).
    struct Snapshot {
        uint64_t buffered = 0;
        uint64_t exactBuffered = 0;
        uint64_t segments = 0;
        uint64_t reservation = 0;
        bool receiveSuspended = false;
        bool needClose = false;
        bool finished = false;
    };
    Snapshot snapshot() const;

private:
    QVAnyTLSStream(int64_t streamId,
                   std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate);

    std::shared_ptr<QVAnyTLSStreamInternalDelegate> internal() const;
    uint64_t bufferedLength() const { return readBuffer_.size() - readOffset_; }

    void _receive(std::vector<uint8_t> data, const ReceiveCompletion& completion);
    void _readDataToLength(int64_t length);
    void _closedWithReason(const std::optional<std::string>& reason);
    void _realProcessReadDataFromAction(bool fromAction);
    void _finishWithReceiveError(const QVError& error, bool requestPeerClose);
    void _closeForReceiveError(const QVError& error);
    void _finishClose();
    void _updateReceiveBackpressure();
    uint64_t _effectiveReceiveHighWatermark() const;
    void _releaseReceiveSuspension();

    // Buffer bookkeeping, each reported to the session.
    std::vector<uint8_t> _takeBuffered(uint64_t count);
    void _consumeBufferedBytes(uint64_t count);
    void _appendBuffered(std::span<const uint8_t> data, bool* newRun);
    void _classifyBufferedBytesAsExact(uint64_t count);
    void _releaseExactClassification();
    bool _reserveExactReadBytes(uint64_t count);
    void _releaseExactReadReservation();

    static QVError error(int64_t code, std::string message);

    const int64_t streamId_;
    const qv::dispatch::QueuePtr readQueue_;

    mutable std::mutex delegateLock_;  // the two weak references and isUDP
    std::weak_ptr<QVAnyTLSStreamDelegate> delegate_;
    std::weak_ptr<QVAnyTLSStreamInternalDelegate> internalDelegate_;
    bool isUDP_ = false;

    // Touched only on readQueue_.
    bool needRead_ = false;
    int64_t readLength_ = -1;
    bool needClose_ = false;
    bool didNotifyClose_ = false;
    bool receiveSuspended_ = false;
    std::vector<uint8_t> readBuffer_;
    size_t readOffset_ = 0;  // bytes at the front already taken
    std::vector<uint64_t> readBufferSegments_;
    uint64_t exactReadReservationBytes_ = 0;
    uint64_t exactBufferedBytes_ = 0;
};
