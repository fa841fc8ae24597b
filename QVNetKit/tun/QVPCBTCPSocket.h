#pragma once
// QVPCBTCPSocket: one TCP connection accepted by the TUN stack (an lwIP
// tcp_pcb) as an engine stream socket, so that the inbound leg, the relay
// and interception use it like any other.
//
// Every lwIP call, every lwIP callback and all of the connection's state live
// on the lwIP queue. lwIP's callback argument is the socket's registry token
// (QVTUNTCPDictionary), never a pointer: a callback whose socket has let go
// of its pcb finds nothing, aborts the pcb (receive, sent) or does nothing
// (error).
//
// Reading: received bytes are buffered and handed to the owner as one block
// per read request (the buffer itself is moved, not copied). The TCP window
// is reopened only as the owner reads, so a slow owner closes the
// application's window; a peer that sends past it anyway is reset once the
// buffer would exceed 81,920 bytes. While a sniff delegate is attached the
// window is reopened at once and the delegate sees the buffer.
//
// Writing: a write is admitted on the caller's thread (at most 4,096 writes
// and 212,992 bytes on their way to the lwIP queue; beyond that the socket
// closes once, reason -112, and later writes are dropped without
// completion), copied into one send buffer (at most 212,992 bytes not yet
// acknowledged and 4,096 writes pending), fed to lwIP as its send buffer
// allows and reported complete only once the application has acknowledged
// every byte of it. lwIP running out of memory is retried 50 ms later.
//
// Closing: `disconnect` waits for the pending writes to be acknowledged,
// `forceDisconnect` drops them; both end with an orderly FIN (unread bytes
// are acknowledged first, since lwIP would answer them with a reset).
// `abortWithReset` resets. With half-close on, the application's FIN is
// told as `didCloseReadStreamWith` once the owner's reads have reached it,
// the socket stays writable, `shutdownWrite` sends our FIN after the
// pending writes are acknowledged, and the connection ends
// (`didDisconnectWith`, no error) once both directions have. Without it the
// application's FIN closes the connection gracefully, when the owner's reads
// reach it.
//
// Delegate callbacks run on the socket's own queue, queued there in the
// order the lwIP queue produced them; the lwIP queue never waits for them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVLogManager.h"
#include "QVPCBSniffDelegate.h"
#include "QVTCPSocketProtocol.h"

struct tcp_pcb;
struct pbuf;

class QVPCBTCPSocket : public QVTCPSocketProtocol,
                       public QVLogProtocol,
                       public std::enable_shared_from_this<QVPCBTCPSocket> {
public:
    static constexpr uint64_t kMaxQueuedWrites = 4096;
    static constexpr uint64_t kMaxQueuedBytes = 212992;
    static constexpr uint64_t kMaxPendingReservations = 4096;
    static constexpr uint64_t kMaxUnacknowledgedBytes = 212992;
    static constexpr size_t kMaxReceiveBuffer = 81920;
    static constexpr size_t kMaxLwipChunk = 65535;
    static constexpr int64_t kCompactionThreshold = 65536;
    static constexpr int64_t kWriteRetryDelayMs = 50;
    static constexpr int64_t kReasonOverLimit = -112;
    static constexpr int64_t kReasonDetached = -180;

    // Creates the socket over an accepted pcb, on the lwIP queue (which
    // `lwipQueue` is). Null when the registry has no key free; the pcb is then
    // left untouched for the caller to abort.
    static std::shared_ptr<QVPCBTCPSocket> create(struct tcp_pcb* pcb,
                                                  qv::dispatch::QueuePtr lwipQueue);
    ~QVPCBTCPSocket() override;

    // ---- QVTCPSocketProtocol -------------------------------------------
    // The connection exists already: connecting does nothing.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    // Whatever has arrived: all buffered bytes, else the next segment.
    void readData() override;
    // A TUN connection hands out what has arrived: these do nothing.
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    void readDataToMaxLength(int64_t maximum) override;
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    bool isConnected() const override;
    // Source: the application's end; destination: the address it asked for.
    std::optional<std::string> sourceIPAddress() const override { return sourceIPAddress_; }
    int64_t sourcePort() const override { return sourcePort_; }
    std::optional<std::string> proxyIPAddress() const override { return std::nullopt; }
    int64_t proxyPort() const override { return -1; }
    std::optional<std::string> destinationIPAddress() const override {
        return destinationIPAddress_;
    }
    int64_t destinationPort() const override { return destinationPort_; }
    qv::dispatch::QueuePtr _queue() const override;
    void set_queue(qv::dispatch::QueuePtr queue) override;
    bool enableHalfClose() override;
    void shutdownWrite() override;
    void abortWithReset() override;

    // Closes after the pending writes; `reason` only goes to the log.
    void disconnect(int64_t reason);

    // ---- Sniffing (lwIP queue) ------------------------------------------
    std::shared_ptr<QVPCBSniffDelegate> sniffDelegate() const;
    void setSniffDelegate(std::weak_ptr<QVPCBSniffDelegate> delegate);
    // The next segment tells the sniff delegate again, with the grown buffer.
    void resetSniffState();

    // The registry key heading the socket's log lines.
    int64_t identification() const { return identification_; }
    // Sockets registered now.
    static size_t activeSocketCount();

    int64_t logSection() const override { return QVLogSectionTCP; }

    // Received bytes not yet handed to the owner (lwIP queue; tests).
    size_t bufferedReadBytesForTesting() const { return readBuffer_.size(); }

    struct Callbacks;  // lwIP's entry points

private:
    QVPCBTCPSocket() = default;

    struct WriteReservation {
        uint64_t length = 0;
        int64_t tag = 0;
    };

    // Runs `block` on the lwIP queue: inline when already there, else queued
    // there holding the socket weakly.
    template <class Block>
    void onLwipQueue(Block block);
    // Queues a delegate call on the socket queue behind the ones before it.
    template <class Block>
    void toDelegate(Block block);

    // Receiving (lwIP queue).
    int8_t receivedPbuf(struct tcp_pcb* pcb, struct pbuf* p);
    void tryReadData();
    void acknowledgeReceived(size_t length);
    void readEndReached();
    int8_t abortInsideCallback(struct tcp_pcb* pcb);

    // Writing.
    bool reserveWriteSubmission(uint64_t length, bool* shouldDisconnect);
    void releaseWriteSubmission(uint64_t length);
    void closeWriteSubmissions();
    void scheduleWriteAdmissionFailure();
    void submitWrite(std::vector<uint8_t> owned, std::shared_ptr<const std::vector<uint8_t>> shared,
                     uint64_t length, int64_t tag);
    void enqueueWrite(std::vector<uint8_t> owned,
                      std::shared_ptr<const std::vector<uint8_t>> shared, int64_t tag);
    void pumpWrite();
    bool scheduleWriteRetry();
    void sent(uint16_t length);
    void notifyDidWrite(int64_t tag);
    void finishPendingWriteWithoutNotification();
    void failPendingWrite(int64_t reason);
    bool writesPending() const { return !pendingWrites_.empty() || !sendBuffer_.empty(); }
    void writesDrained();

    // Closing (lwIP queue). The answer tells whether the pcb was aborted.
    bool closeConnection(bool force);
    void shutdownWriteNow();
    void abortNow();
    void errored(int8_t code);
    // Forgets the pcb: callbacks cleared, key removed. Null when none.
    struct tcp_pcb* detach();
    // Detaches and hands the pcb to lwIP with an orderly close.
    bool releasePcb();
    // Both FINs are out while the owner still reads the buffer.
    void releasePcbForLinger();
    // The end of the connection, told once to both delegates.
    void finish(const std::optional<QVError>& error);
    void notifySniffDelegateDidDisconnect(const std::optional<QVError>& error);
    void notifyDidDisconnect(const std::optional<QVError>& error);

    // Fixed at creation.
    qv::dispatch::QueuePtr lwipQueue_;
    int64_t identification_ = -1;
    uint64_t token_ = 0;  // lwIP's callback argument: key plus a serial
    std::string sourceIPAddress_ = "unknown";
    int64_t sourcePort_ = -1;
    std::string destinationIPAddress_ = "unknown";
    int64_t destinationPort_ = -1;

    // Any thread.
    mutable std::mutex mutex_;  // guards the delegates and the socket queue
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    std::weak_ptr<QVPCBSniffDelegate> sniffDelegate_;
    qv::dispatch::QueuePtr queue_;
    std::atomic<bool> attached_{false};
    std::atomic<bool> halfClose_{false};

    std::mutex admissionLock_;  // guards the four admission fields
    uint64_t queuedWriteCount_ = 0;
    uint64_t queuedWriteBytes_ = 0;
    bool writeSubmissionsClosed_ = false;
    bool writeAdmissionFailureScheduled_ = false;

    // lwIP queue.
    struct tcp_pcb* pcb_ = nullptr;
    bool insideCallback_ = false;         // an lwIP callback of this socket runs now
    bool abortedDuringCallback_ = false;  // ... and the pcb was aborted meanwhile
    bool lingering_ = false;              // no pcb, buffered bytes still to read
    bool finished_ = false;
    bool waitReadData_ = false;
    bool closeAfterWriting_ = false;
    bool closing_ = false;
    bool readEnded_ = false;           // the application's FIN has arrived
    bool readEndTold_ = false;         // ... and the owner has been told
    bool shutdownWriteAsked_ = false;  // our FIN goes once the writes are acknowledged
    bool writeShut_ = false;           // our FIN has gone
    bool firstDataNotified_ = false;
    bool writeRetryScheduled_ = false;
    std::vector<uint8_t> readBuffer_;
    int64_t readDataAckedLength_ = 0;
    std::vector<uint8_t> sendBuffer_;
    std::deque<WriteReservation> pendingWrites_;
    int64_t sendLength_ = 0;       // handed to lwIP, not acknowledged
    int64_t writtenLength_ = 0;    // acknowledged, from the buffer start
    int64_t completedOffset_ = 0;  // whole writes reported complete up to here
    int64_t writeSize_ = 0;        // log figures
    int64_t receiveSize_ = 0;
    int64_t readSize_ = 0;
};
