#pragma once
// Private state of GCDStreamSocket, shared by its three source files
// (lifecycle and connect/accept, read/write queues, TLS). Everything here
// belongs to the socket queue unless a comment says otherwise.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "GCDStreamSocket.h"
#include "GCDStreamSocketPreBuffer.h"
#include "QVSocketEventLoop.h"
#include "TLSSession.h"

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

// First-in first-out list of packets that takes no memory until the first
// packet comes (an idle socket holds two of them) and reuses its room after.
class PacketQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    const PacketPtr& front() const { return items_[head_]; }
    void push_back(PacketPtr packet) { items_.push_back(std::move(packet)); }
    void pop_front() {
        items_[head_++].reset();
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    auto begin() const { return items_.begin() + static_cast<ptrdiff_t>(head_); }
    auto end() const { return items_.end(); }

private:
    std::vector<PacketPtr> items_;
    size_t head_ = 0;
};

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
    // The sending direction ends once the queued writes are out.
    kStateCloseWriteAfterWrites = 1u << 17,
    // The sending direction has ended (FIN sent, after close_notify when
    // secure); reads go on.
    kStateWriteClosed = 1u << 18,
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

    qv::detail::PacketQueue readQueue;
    qv::detail::PacketQueue writeQueue;
    PacketPtr currentRead;
    PacketPtr currentWrite;
    // A block that starts the queued writes is on its way.
    bool writeFlushPosted = false;
    // The peer hung up (end of stream, reset): an idle socket looks for the
    // end of the stream itself.
    bool peerHungUp = false;
    // Reads taken from the queue so far.
    uint64_t readsStarted = 0;
    // Bytes the last read brought: the next one expects as many.
    size_t lastReadLength = 0;
    GCDStreamSocketPreBuffer preBuffer{4096};

    // TLS.
    std::unique_ptr<qv::detail::TLSSession> tls;
    // Length of the plaintext step encrypted last and not yet sent whole.
    uint64_t sslWriteCachedLength = 0;
    int32_t sslErrCode = 0;
    int32_t lastSSLHandshakeError = 0;
    std::string sslPeerName;
    // Manual trust: the handshake waits for the delegate's answer.
    bool trustPending = false;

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
    // With `reset`, the close resets the connection (SO_LINGER 0): the peer
    // learns of a failure instead of an orderly end, and what is unsent is
    // dropped.
    static void disconnectWithoutWaiting(std::shared_ptr<GCDStreamSocket> socket,
                                         bool reset = false);
    void resetOnClose();

    // --- queue helpers
    bool onSocketQueue() const { return socketQueue->isCurrent(); }
    void runSync(const std::function<void()>& block) const {
        if (onSocketQueue())
            block();
        else
            socketQueue->sync(block);
    }
    void post(std::function<void(Impl&)> block);
    using Callback = std::function<void(GCDStreamSocketDelegate&, GCDStreamSocket*)>;
    // Posts a delegate callback; the delegate is captured now.
    void notify(Callback callback);
    // Runs the callbacks waiting in `deliveries` (delegate on the socket queue).
    void deliver();
    struct Delivery {
        std::shared_ptr<GCDStreamSocketDelegate> delegate;
        Callback callback;
    };
    std::vector<Delivery> deliveries;
    size_t deliveryOffset = 0;
    bool deliveryPosted = false;

    // --- lifecycle (GCDStreamSocket.cpp)
    void closeWithError(const std::optional<QVError>& error);
    void maybeClose();
    void endConnectTimeout();
    void startConnectTimeout(double timeout);
    // The checks before starting to connect or accept (verb "connect" or
    // "accept" names it in the error); each false with *error set.
    bool delegateReady(const char* verb, QVError* error) const;
    bool notStarted(const char* verb, QVError* error) const;
    bool familyEnabled(QVError* error) const;
    // The interface's addresses, checked against the disabled families.
    bool checkedInterfaceAddresses(const std::optional<std::string>& interface, uint16_t port,
                                   std::optional<SockAddr>* a4, std::optional<SockAddr>* a6,
                                   QVError* error) const;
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
    void onWatcherEvent(int family, unsigned events);
    // Accepts what the listener has, a bounded number per turn.
    void doAccept(int family);
    std::unique_ptr<qv::detail::FDWatcher> makeWatcher(int fd, int family);
    int connectedFD() const;
    // The watcher of the connected descriptor.
    FDWatcher* watcher() const;

    // --- reads and writes (GCDStreamSocketIO.cpp)
    void setupReadAndWriteSources();
    void suspendReadSource();
    void resumeReadSource();
    void suspendWriteSource();
    void resumeWriteSource();
    void readSourceEvent(bool hangup);
    void writeSourceEvent();
    void enqueueRead(std::shared_ptr<GCDStreamReadPacket> packet);
    void enqueueWrite(std::shared_ptr<GCDStreamWritePacket> packet);
    void maybeDequeueRead();
    void kickDeferredConnect();
    void doReadData();
    // Reads from the descriptor (through the TLS session when secure) into
    // the current packet; sets done/error/eof/waiting.
    void readStream(GCDStreamReadPacket& packet, bool* done, std::optional<QVError>* error,
                    bool* eof, bool* waiting, uint64_t* passBytes);
    void checkReadIdle(uint64_t readsStartedThen);
    void checkEndOfStreamWhileIdle();
    void doReadEOF();
    void completeCurrentRead();
    void endCurrentRead();
    // A read's or a write's time-out, told apart by `Side` (ReadSide or
    // WriteSide, both in GCDStreamSocketIO.cpp).
    struct ReadSide;
    struct WriteSide;
    template <class Side>
    void endOperation();
    template <class Side>
    void startOperationTimer(double timeout);
    template <class Side>
    void operationTimedOut();
    template <class Side>
    void extendOrCloseOperation(double extension);
    void maybeDequeueWrite();
    void doWriteData();
    // One send of the current write and the plain writes queued behind it.
    void writePlain();
    // Counts `n` bytes as written from the current write on: finished writes
    // are reported and the next queued write (not a TLS start) goes on.
    void accountWritten(uint64_t n);
    void endCurrentWrite();
    // Ends the sending direction now that every write is out; the
    // connection closes when the peer's direction has ended too.
    void closeWriteStream();

    // --- TLS (GCDStreamSocketTLS.cpp)
    void queueStartTLS(GCDStreamSocketTLSSettings settings);
    void maybeStartTLS();
    void sslStartTLS();
    bool handshaking() const;
    void sslContinueHandshake();
    void askForTrust();
    void sslShouldTrustPeer(bool shouldTrust, int32_t index);
    // Reads ciphertext into the session: true when something changed (bytes
    // or the end of the stream), false when it waits for the descriptor.
    bool sslFill();
    enum class SSLFlush { Flushed, Waiting, Failed };
    // Sends what the session produced.
    SSLFlush sslFlush(std::optional<QVError>* error);
    // Plaintext into two parts, filling the session as needed: the byte
    // count, 0 at the end of the stream, -1 waiting, -2 failed (`error`).
    ssize_t sslPull(uint8_t* first, size_t firstLength, uint8_t* second, size_t secondLength,
                    std::optional<QVError>* error);
    // Decrypts whatever has arrived into the pre-buffer (no read pending).
    void sslDrainIntoPreBuffer();
    // Encrypts and sends the current writes, a step at a time.
    void sslWrite();
    void sslClose();
};
