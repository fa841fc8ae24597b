#pragma once
// Private state of GCDStreamSocket, shared by its three source files
// (lifecycle and connect/accept, read/write queues, TLS). Everything here
// belongs to the socket queue unless a comment says otherwise.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "GCDStreamSocket.h"
#include "QVSocketEventLoop.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::detail {

QVError gcdBadConfigError(const std::string& message);
QVError gcdBadParamError(const std::string& message);
QVError gcdConnectTimeoutError();
QVError gcdReadTimeoutError();
QVError gcdWriteTimeoutError();
QVError gcdReadMaxedOutError();
QVError gcdConnectionClosedError();
QVError gcdOtherError(const std::string& message);
QVError gcdErrnoError(int code, const std::string& reason = {});
QVError gcdGaiError(int code);
QVError gcdSSLError(int32_t status, const std::string& detail = {});

// Growable byte buffer consumed from the front; never wraps, never moves data
// to the front while bytes remain. Its memory is taken on first use: most
// sockets never need it.
class GCDStreamSocketPreBuffer {
public:
    explicit GCDStreamSocketPreBuffer(size_t capacity) : initialCapacity_(capacity) {}
    size_t availableBytes() const { return writePos_ - readPos_; }
    const uint8_t* readBuffer() const { return buffer_.data() + readPos_; }
    size_t availableSpace() const { return buffer_.size() - writePos_; }
    uint8_t* writeBuffer() { return buffer_.data() + writePos_; }
    void ensureCapacityForWrite(size_t n) {
        if (availableSpace() < n)
            buffer_.resize(std::max(buffer_.size() + (n - availableSpace()), initialCapacity_));
    }
    void didRead(size_t n) {
        readPos_ += n;
        if (readPos_ >= writePos_) readPos_ = writePos_ = 0;
    }
    void didWrite(size_t n) { writePos_ += n; }
    void reset() { readPos_ = writePos_ = 0; }

private:
    size_t initialCapacity_;
    std::vector<uint8_t> buffer_;
    size_t readPos_ = 0;
    size_t writePos_ = 0;
};

struct GCDStreamPacket {
    enum Kind { Read, Write, Special };
    explicit GCDStreamPacket(Kind k) : kind(k) {}
    virtual ~GCDStreamPacket() = default;
    Kind kind;
};

struct GCDStreamReadPacket : GCDStreamPacket {
    GCDStreamReadPacket() : GCDStreamPacket(Read) {}
    std::vector<uint8_t> buffer;
    uint64_t startOffset = 0;
    uint64_t bytesDone = 0;
    uint64_t maxLength = 0;
    double timeout = -1;
    uint64_t readLength = 0;
    std::optional<std::vector<uint8_t>> term;
    int64_t tag = 0;

    uint64_t freeRoom() const { return buffer.size() - startOffset - bytesDone; }
    uint8_t* writePointer() { return buffer.data() + startOffset + bytesDone; }
    void ensureCapacityForAdditionalDataOfLength(uint64_t n) {
        if (n > freeRoom()) buffer.resize(buffer.size() + (n - freeRoom()));
    }
    // Appends `n` bytes after the packet's data without zero-filling room
    // for them first.
    void append(const uint8_t* bytes, uint64_t n) {
        if (n == 0) return;
        if (n <= freeRoom()) {
            std::memcpy(writePointer(), bytes, n);
        } else {
            buffer.resize(startOffset + bytesDone);
            buffer.insert(buffer.end(), bytes, bytes + n);
        }
        bytesDone += n;
    }
    uint64_t readLengthForNonTermWithHint(uint64_t hint) const;
    uint64_t readLengthForTermWithHint(uint64_t hint, bool* shouldPreBuffer) const;
    uint64_t optimalReadLengthWithDefault(uint64_t defaultValue, bool* shouldPreBuffer) const;
    uint64_t readLengthForTermWithPreBuffer(const GCDStreamSocketPreBuffer& preBuffer,
                                            bool* found) const;
    // The same search over `length` bytes that follow the packet's data.
    uint64_t readLengthForTermWithBytes(const uint8_t* bytes, uint64_t length, bool* found) const;
    int64_t searchForTermAfterPreBuffering(uint64_t numBytes) const;
};

struct GCDStreamWritePacket : GCDStreamPacket {
    GCDStreamWritePacket() : GCDStreamPacket(Write) {}
    std::shared_ptr<const std::vector<uint8_t>> buffer;
    uint64_t bytesDone = 0;
    int64_t tag = 0;
    double timeout = -1;
};

struct GCDStreamSpecialPacket : GCDStreamPacket {
    GCDStreamSpecialPacket() : GCDStreamPacket(Special) {}
    GCDStreamSocketTLSSettings tlsSettings;
};

using PacketPtr = std::shared_ptr<GCDStreamPacket>;

// State flags.
enum : uint32_t {
    kStateStarted = 1u << 0,
    kStateConnected = 1u << 1,
    kStateNoNewIO = 1u << 2,
    kStateReadsPaused = 1u << 3,
    kStateWritesPaused = 1u << 4,
    kStateCloseAfterReads = 1u << 5,
    kStateCloseAfterWrites = 1u << 6,
    kStateWritable = 1u << 7,
    kStateReadSourceSuspended = 1u << 8,
    kStateWriteSourceSuspended = 1u << 9,
    kStateTLSQueued = 1u << 10,
    kStateTLSReadStarting = 1u << 11,
    kStateTLSWriteStarting = 1u << 12,
    kStateSecure = 1u << 13,
    kStateReadEOF = 1u << 14,
    kStateReadClosed = 1u << 15,
    kStateDeallocating = 1u << 16,
};

// Configuration flags.
enum : uint16_t {
    kConfigIPv4Disabled = 1u << 0,
    kConfigIPv6Disabled = 1u << 1,
    kConfigPreferIPv6 = 1u << 2,
    kConfigHalfDuplex = 1u << 3,
};

using SockAddr = std::vector<uint8_t>;

}  // namespace qv::detail

struct GCDStreamSocket::Impl {
    using SockAddr = qv::detail::SockAddr;
    using FDWatcher = qv::detail::FDWatcher;
    using PacketPtr = qv::detail::PacketPtr;
    using GCDStreamReadPacket = qv::detail::GCDStreamReadPacket;
    using GCDStreamWritePacket = qv::detail::GCDStreamWritePacket;
    using GCDStreamSocketPreBuffer = qv::detail::GCDStreamSocketPreBuffer;

    explicit Impl(GCDStreamSocket* owner) : owner(owner) {}

    GCDStreamSocket* owner;
    std::weak_ptr<GCDStreamSocket> self;

    uint32_t flags = 0;
    uint16_t config = 0;
    std::weak_ptr<GCDStreamSocketDelegate> delegate;
    qv::dispatch::QueuePtr delegateQueue;
    qv::dispatch::QueuePtr socketQueue;

    int socket4FD = -1;
    int socket6FD = -1;
    int socketUN = -1;
    std::string socketUrl;
    int32_t stateIndex = 0;
    std::optional<SockAddr> connectInterface4;
    std::optional<SockAddr> connectInterface6;
    std::optional<SockAddr> connectInterfaceUN;

    // Readiness of the descriptors: listeners, connect attempts and the
    // connected descriptor each get one watcher.
    std::unique_ptr<FDWatcher> watcher4;
    std::unique_ptr<FDWatcher> watcher6;
    std::unique_ptr<FDWatcher> watcherUN;
    bool listening = false;
    bool connecting4 = false;
    bool connecting6 = false;
    // Read and write sources exist (set up once connected).
    bool sourcesActive = false;
    // Destinations of the current attempts, for the connect report while the
    // peer address is not readable yet (a deferred Fast Open connect).
    std::optional<SockAddr> attemptAddress4;
    std::optional<SockAddr> attemptAddress6;
    // A Fast Open connect whose SYN waits for the first bytes.
    bool tfoDeferred = false;

    std::shared_ptr<qv::dispatch::TimerSource> connectTimer;
    std::shared_ptr<qv::dispatch::TimerSource> readTimer;
    std::shared_ptr<qv::dispatch::TimerSource> writeTimer;

    std::deque<PacketPtr> readQueue;
    std::deque<PacketPtr> writeQueue;
    PacketPtr currentRead;
    PacketPtr currentWrite;
    // Bytes known to wait in the descriptor. Plain reads never count them:
    // there it is 1 when the last read filled its buffer (more may wait) and
    // 0 when it came back short (drained).
    uint64_t socketFDBytesAvailable = 0;
    // Reads taken from the queue so far.
    uint64_t readsStarted = 0;
    // Bytes the last plain read brought: the next one expects as many.
    size_t lastReadLength = 0;
    GCDStreamSocketPreBuffer preBuffer{4096};

    // TLS.
    SSL* ssl = nullptr;
    SSL_CTX* sslCtx = nullptr;  // owned only for the server side
    std::unique_ptr<GCDStreamSocketPreBuffer> sslPreBuffer;
    uint64_t sslWriteCachedLength = 0;
    int32_t sslErrCode = 0;
    int32_t lastSSLHandshakeError = 0;
    int32_t sslIOStatus = 0;  // last status of the I/O functions
    bool manualTrust = false;
    bool trustAccepted = false;
    std::vector<std::vector<uint8_t>> pendingTrustChain;
    std::optional<std::vector<uint8_t>> sslPeerID;
    std::string sslPeerName;
    std::string sslFailureDetail;
    std::vector<std::string> serverALPN;
    bool readWantsWrite = false;
    bool writeWantsRead = false;

    std::any userData;
    // Plain fields without a queue hop.
    std::atomic<double> alternateAddressDelay{0.3};
    std::atomic<bool> TFOEnabled{false};
    std::atomic<uint32_t> boundInterfaceIndex4{0};
    std::atomic<uint32_t> boundInterfaceIndex6{0};

    // Closes like `disconnect()` without waiting for the socket queue: at once
    // when called on it, otherwise behind the blocks already queued there
    // (so in the same order as `disconnect()`). The socket stays alive until
    // then.
    static void disconnectWithoutWaiting(std::shared_ptr<GCDStreamSocket> socket);

    // --- queue helpers
    bool onSocketQueue() const { return socketQueue->isCurrent(); }
    void runSync(const std::function<void()>& block) const {
        if (onSocketQueue())
            block();
        else
            socketQueue->sync(block);
    }
    void post(std::function<void(Impl&)> block);
    // Posts a delegate callback; the delegate is captured now.
    void notify(std::function<void(GCDStreamSocketDelegate&, GCDStreamSocket*)> callback);

    // --- lifecycle (GCDStreamSocket.cpp)
    void closeWithError(const std::optional<QVError>& error);
    void maybeClose();
    void endConnectTimeout();
    void startConnectTimeout(double timeout);
    bool preConnectChecks(const std::optional<std::string>& interface, QVError* error);
    void lookupDidFail(int32_t index, const QVError& error);
    void lookupDidSucceed(int32_t index, std::optional<SockAddr> address4,
                          std::optional<SockAddr> address6);
    bool connectWithAddresses(std::optional<SockAddr> address4, std::optional<SockAddr> address6,
                              QVError* error);
    int createSocket(int family, const std::optional<SockAddr>& connectInterface, QVError* error);
    void connectSocket(int family, SockAddr address, int32_t index);
    void connectAttemptFinished(int family, int32_t index, int err);
    void didConnect(int32_t index);
    void didNotConnect(int32_t index, const QVError& error);
    void onWatcherEvent(int family, FDWatcher::Direction direction);
    void doAccept(int family);
    std::unique_ptr<qv::detail::FDWatcher> makeWatcher(int fd, int family);
    int connectedFD() const;
    FDWatcher* connectedWatcher() const;

    // --- reads and writes (GCDStreamSocketIO.cpp)
    void setupReadAndWriteSources();
    void suspendReadSource();
    void resumeReadSource();
    void suspendWriteSource();
    void resumeWriteSource();
    void readSourceEvent();
    void writeSourceEvent();
    void enqueueRead(std::shared_ptr<GCDStreamReadPacket> packet);
    void enqueueWrite(std::shared_ptr<GCDStreamWritePacket> packet);
    void maybeDequeueRead();
    void kickDeferredConnect();
    void doReadData();
    // Plain (not TLS) reads take bytes straight from the descriptor, without
    // asking first how many wait there.
    bool plainReads() const;
    void readPlain(GCDStreamReadPacket& packet, bool* done, std::optional<QVError>* error,
                   bool* eof, bool* waiting, uint64_t* passBytes);
    // No read pending: watch for bytes or the end of the stream, or look once
    // when bytes may already wait.
    void checkReadIdle(uint64_t readsStartedThen);
    void probeIdleReadable();
    void doReadEOF();
    void completeCurrentRead(bool thenCheckIdle = false);
    void endCurrentRead();
    void startOperationTimer(double timeout, std::shared_ptr<qv::dispatch::TimerSource> Impl::*slot,
                             void (Impl::*onTimeout)());
    void setupReadTimer(double timeout);
    void doReadTimeout();
    void doReadTimeoutWithExtension(double extension);
    void maybeDequeueWrite();
    void doWriteData();
    void endCurrentWrite();
    void setupWriteTimer(double timeout);
    void doWriteTimeout();
    void doWriteTimeoutWithExtension(double extension);

    // --- TLS (GCDStreamSocketTLS.cpp)
    void queueStartTLS(GCDStreamSocketTLSSettings settings);
    void maybeStartTLS();
    void sslStartTLS();
    void sslContinueHandshake();
    void sslShouldTrustPeer(bool shouldTrust, int32_t index);
    // I/O functions under the TLS engine; answer a status and the byte count.
    int32_t sslReadWithBuffer(uint8_t* buffer, size_t length, size_t* processed);
    int32_t sslWriteWithBuffer(const uint8_t* buffer, size_t length, size_t* processed);
    uint64_t sslEstimatedBytesAvailable() const;
    void flushSSLBuffers();
    // Secure read into `dst` of up to `length` bytes; sets waiting/eof/error.
    size_t sslReadInto(uint8_t* dst, size_t length, bool* waiting, bool* eof,
                       std::optional<QVError>* error);
    // Secure write of the current packet; sets waiting/error, answers bytes written.
    uint64_t sslWriteCurrent(bool* waiting, std::optional<QVError>* error);
    void sslClose();
    int32_t sslStatusForResult(int result);
};
