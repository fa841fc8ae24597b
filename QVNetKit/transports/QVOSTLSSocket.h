#pragma once
// QVOSTLSSocket: a TLS client layered on any stream socket.
//
// It takes an already created transport (raw socket, policy hop, WebSocket,
// any QVTCPSocketProtocol), becomes its delegate and itself implements
// QVTCPSocketProtocol, so it stacks like every other layer. The engine's TLS
// session does the TLS work over memory buffers; the socket moves ciphertext
// between the session and the transport, so the transport may be anything
// that carries bytes. The server is checked during the handshake against the
// system trust store for the peer name (unless skipVerify), and the
// negotiated ALPN protocol against the offered list.
//
// Writes are admitted against fixed limits (at most 4096 unreleased writes
// and 32 MiB of unreleased plaintext; beyond that the connection closes at
// once), taken without a copy when they come as shared immutable buffers,
// encrypted a few records at a time and reported in call order once every
// transport write carrying their ciphertext has completed. `disconnect`
// drains queued writes, sends close_notify, waits for it to be written and
// then closes the transport, within 30 seconds; `forceDisconnect` drops
// everything.
//
// Half-close, when the transport carries it: the peer's close_notify comes to
// the owner as the end of the read stream (an end of the transport's stream
// without it is a cut, as above), and `shutdownWrite` drains the queued
// writes, sends close_notify and then ends the transport's sending
// direction.
//
// The owner hears why the connection ended: a failed handshake or refused
// certificate as a "kCFStreamErrorDomainSSL" error carrying the reason, a
// stream cut without close_notify as code -9806; a local close gives no error.
//
// The socket works on its transport's queue (or a serial queue of its own
// when the transport has none), so ciphertext moves between the layers
// without a hop; every owner callback arrives there. `_queue()` is only
// stored for the owner.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVLayeredSocket.h"

namespace qv::detail {
class TLSSession;
}

class QVOSTLSSocket : public QVLayeredSocket, public std::enable_shared_from_this<QVOSTLSSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    static std::shared_ptr<QVOSTLSSocket> create(std::shared_ptr<QVTCPSocketProtocol> transport);
    // `alpns`: protocols to offer; the server must select one of them.
    // `certificatePin`: when not empty, the SHA-256 of the server's leaf
    // certificate in hex (colons and white space ignored), required on top
    // of the chain check, or alone under skipVerify; a text that is no such
    // digest refuses the connection.
    static std::shared_ptr<QVOSTLSSocket> create(std::shared_ptr<QVTCPSocketProtocol> transport,
                                                 std::vector<std::string> alpns,
                                                 std::string certificatePin = {});
    ~QVOSTLSSocket() override;

    // QVTCPSocketProtocol (the addresses, owner and queue are the layer
    // base's). Pass enableTLS NO: this socket does the TLS itself and hands
    // the flag to the transport unchanged.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;  // tag -1
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void write(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag) override;
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    void readDataToMaxLength(int64_t maximum) override;
    using QVLayeredSocket::readDataToData;
    bool enableHalfClose() override;
    void shutdownWrite() override;

    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
        setSocketBelow(std::move(socket));
    }

    // Callbacks of the transport.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;

    struct WriteCompletion;

private:
    QVOSTLSSocket() = default;
    using WriteCompletionPtr = std::shared_ptr<WriteCompletion>;

    QueuePtr processQueue() const;
    std::string logPeer() const;
    // Owner requests: queued on the process queue, holding the socket weakly.
    template <typename F>
    void onProcessQueue(F&& block);
    // Transport callbacks: at once when they arrive on the process queue.
    template <typename F>
    void fromTransport(F&& block);

    // Set-up and handshake.
    void tlsInit();
    void handshakeStepOnQueue();
    void failOnQueue(const QVError& error);
    void logHandshakeFailure(const QVError& error);

    // Ciphertext movement.
    void flushOutputOnQueue();
    void requestRemoteReadOnQueue();
    std::optional<QVError> disconnectErrorOnQueue(const std::optional<QVError>& transportError);

    // Plaintext reads.
    void setReadRequest(std::optional<std::vector<uint8_t>> toData, uint64_t toLength,
                        uint64_t toMaxLength);
    bool tlsReadProcessOnQueue();
    void tlsReadCompleteProcess(std::vector<uint8_t> plaintext);
    void failBufferedReadOnQueue(const std::string& reason);
    void didReadPlaintext(std::vector<uint8_t> data);

    // Writes and close.
    bool reserveWriteBytes(uint64_t length, bool* overflow);
    void releaseWriteBytes(uint64_t length);
    void closeWriteAdmission();
    void abortWriteAdmission();
    bool isWriteAdmissionAborted();
    uint64_t admittedWriteCountSnapshot();
    void tlsWriteFromClient(std::shared_ptr<const std::vector<uint8_t>> data, int64_t tag);
    void queueWriteOnQueue(WriteCompletionPtr item);
    void pumpTLSWritesOnQueue();
    void completeOneTransportWriteOnQueue();
    void finishCompletedWritesOnQueue();
    void failWriteOnQueue(const WriteCompletionPtr& item);
    void releaseAllWriteReservationsOnQueue();
    bool allTransportWritesCompleted() const;
    void beginGracefulCloseOnQueue();
    void startGracefulCloseTimerOnQueue();
    void cancelGracefulCloseTimerOnQueue();
    void continueGracefulCloseIfReadyOnQueue();
    void beginTLSShutdownOnQueue();
    void startTransportDisconnectOnQueue();
    void abortTLSStateOnQueue();
    void forceDisconnectOnQueue();
    // Half-close: close_notify once the writes are out, then the
    // transport's write shutdown once it has left.
    void continueWriteShutdownOnQueue();

    // Connection.
    std::string peerName_;
    std::vector<std::string> alpns_;
    std::string certificatePin_;
    std::atomic<bool> skipVerify_{false};
    std::atomic<bool> closing_{false};
    bool enableTLS_ = true;
    std::unique_ptr<qv::detail::TLSSession> tls_;
    // Why this socket ended the connection, for the owner.
    std::optional<QVError> failure_;
    std::vector<uint8_t> buff_;
    std::atomic<uint64_t> stage_{0};
    std::optional<std::vector<uint8_t>> toData_;
    uint64_t toLength_ = 0;
    uint64_t toMaxLength_ = 0;
    uint64_t delimiterSearchOffset_ = 0;

    // Write side. Admitted writes wait in `pendingTLSWrites_` and are
    // encrypted while the transport has little ciphertext in flight; once
    // all of a write's plaintext is encrypted it is sealed with the next
    // sequence number and waits in `sealedWrites_`. Every transport write
    // records the last sequence sealed before it, so its completion reports
    // every write up to there. The lists are consumed from an offset.
    std::mutex writeAdmissionLock_;
    uint64_t admittedWriteBytes_ = 0;
    uint64_t admittedWriteCount_ = 0;
    bool writeAdmissionClosed_ = false;
    bool writeAdmissionAborted_ = false;
    std::vector<WriteCompletionPtr> pendingTLSWrites_;
    uint64_t pendingTLSWriteOffset_ = 0;
    std::vector<WriteCompletionPtr> sealedWrites_;
    uint64_t sealedWriteOffset_ = 0;
    struct TransportWrite {
        uint64_t lastSealedSequence = 0;
        uint64_t bytes = 0;
    };
    std::vector<TransportWrite> transportWrites_;
    uint64_t transportWriteOffset_ = 0;
    uint64_t ciphertextInFlight_ = 0;
    uint64_t lastSealedSequence_ = 0;
    bool pumpScheduled_ = false;
    uint64_t completedSequence_ = 0;
    bool gracefulCloseRequested_ = false;
    bool tlsShutdownStarted_ = false;
    // Half-close: on in the transport; the owner asked for the write
    // shutdown; the transport was asked; the owner heard the peer's end.
    std::atomic<bool> halfClose_{false};
    bool writeShutdownRequested_ = false;
    bool transportWriteShutdown_ = false;
    bool readEndReported_ = false;
    bool transportDisconnectStarted_ = false;
    std::shared_ptr<qv::dispatch::TimerSource> gracefulCloseTimer_;

    std::atomic<bool> didNotifyDisconnect_{false};
    std::atomic<bool> forceDisconnectRequested_{false};
    std::atomic<bool> transportReadPending_{false};
    bool peerCloseNotifyReceived_ = false;

    mutable std::mutex mutex_;  // guards the field below
    QueuePtr processQueue_;
};
