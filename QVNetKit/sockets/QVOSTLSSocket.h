#pragma once
// QVOSTLSSocket: a TLS client layered on any stream socket.
//
// It takes an already created transport (raw socket, policy hop, WebSocket,
// any QVTCPSocketProtocol), becomes its delegate and itself implements
// QVTCPSocketProtocol, so it stacks like every other layer. OpenSSL does the
// TLS work over two local non-blocking pipes; the socket moves ciphertext
// between the pipes and the transport, so the transport may be anything that
// carries bytes. The server is checked after the handshake against the system
// trust store for the peer name (unless skipVerify), and the negotiated ALPN
// protocol against the offered list.
//
// Writes are admitted against fixed limits (at most 4096 unreleased writes
// and 32 MiB of unreleased plaintext; beyond that the connection closes at
// once), fed to OpenSSL one at a time, and reported only when every transport
// write carrying their ciphertext has completed. `disconnect` drains queued
// writes, sends close_notify, waits for it to be written and then closes the
// transport, within 30 seconds; `forceDisconnect` drops everything.
//
// Every owner callback arrives on a private serial queue made when the
// transport connects; `_queue()` is only stored for the owner.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVTCPSocketProtocol.h"

struct ssl_st;
struct ssl_ctx_st;

class QVOSTLSSocket : public QVTCPSocketProtocol,
                      public QVTCPSocketDelegate,
                      public std::enable_shared_from_this<QVOSTLSSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    static std::shared_ptr<QVOSTLSSocket> create(std::shared_ptr<QVTCPSocketProtocol> transport);
    // `alpns`: protocols to offer; the server must select one of them.
    static std::shared_ptr<QVOSTLSSocket> create(std::shared_ptr<QVTCPSocketProtocol> transport,
                                                 std::vector<std::string> alpns);
    ~QVOSTLSSocket() override;

    // QVTCPSocketProtocol. Pass enableTLS NO: this socket does the TLS itself
    // and hands the flag to the transport unchanged.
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
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    bool isConnected() const override;
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;
    QueuePtr _queue() const override;
    void set_queue(QueuePtr queue) override;

    std::shared_ptr<QVTCPSocketProtocol> socket() const;
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket);

    // Callbacks of the transport.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    struct WriteCompletion;

private:
    QVOSTLSSocket() = default;
    using WriteCompletionPtr = std::shared_ptr<WriteCompletion>;

    QueuePtr processQueue() const;
    std::string logPeer() const;
    template <typename F>
    void onProcessQueue(F&& block);

    // Set-up and handshake.
    void tlsInit();
    void tlsFailed();
    void tlsMakeClientHandShake();
    void handshakeStepOnQueue();
    bool finishHandshakeOnQueue();
    bool isSSLFatalError(int result);
    bool tlsVerifyPeerCertificate();
    bool tlsVerifyNegotiatedALPN();

    // Ciphertext movement.
    bool tlsReadDataAndWriteToRemoteOnQueue();
    void tlsWriteFromServer(std::vector<uint8_t> data);
    bool tlsFeedServerDataOnQueue(const std::vector<uint8_t>& data);
    void requestRemoteReadOnQueue();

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
    void tlsWriteFromClient(std::span<const uint8_t> data,
                            std::shared_ptr<const std::vector<uint8_t>> shared, int64_t tag);
    void pumpTLSWritesOnQueue();
    void resumeTLSWriteAfterReadOnQueue();
    WriteCompletionPtr dequeuePendingTLSWriteOnQueue();
    void completeOneWriteReservationOnQueue();
    void finishWriteIfReadyOnQueue(const WriteCompletionPtr& item);
    void failWriteOnQueue(const WriteCompletionPtr& item);
    void releaseWriteReservationForItemOnQueue(const WriteCompletionPtr& item);
    void releaseAllWriteReservationsOnQueue();
    void beginGracefulCloseOnQueue();
    void startGracefulCloseTimerOnQueue();
    void cancelGracefulCloseTimerOnQueue();
    void continueGracefulCloseIfReadyOnQueue();
    void beginTLSShutdownOnQueue();
    void startTransportDisconnectOnQueue();
    void abortTLSStateOnQueue();
    void forceDisconnectOnQueue();
    void writeCiphertext(std::vector<uint8_t> data, int64_t tag = -1);
    void freeTLSObjects();

    // Connection.
    std::string peerName_;
    std::vector<std::string> alpns_;
    int cRead_[2] = {-1, -1};   // ciphertext from OpenSSL to the transport
    int cWrite_[2] = {-1, -1};  // ciphertext from the transport to OpenSSL
    std::atomic<bool> skipVerify_{false};
    std::atomic<bool> closing_{false};
    bool enableTLS_ = true;
    bool peerVerified_ = false;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::vector<uint8_t> buff_;
    std::atomic<uint64_t> stage_{0};
    std::optional<std::vector<uint8_t>> toData_;
    uint64_t toLength_ = 0;
    uint64_t toMaxLength_ = 0;
    uint64_t delimiterSearchOffset_ = 0;

    // Write side.
    std::mutex writeAdmissionLock_;
    uint64_t admittedWriteBytes_ = 0;
    uint64_t admittedWriteCount_ = 0;
    bool writeAdmissionClosed_ = false;
    bool writeAdmissionAborted_ = false;
    std::vector<WriteCompletionPtr> writeCompletionReservations_;
    uint64_t writeCompletionOffset_ = 0;
    std::vector<WriteCompletionPtr> pendingTLSWrites_;
    uint64_t pendingTLSWriteOffset_ = 0;
    WriteCompletionPtr activeTLSWrite_;
    bool activeTLSWriteWaitingForRead_ = false;
    bool gracefulCloseRequested_ = false;
    bool tlsShutdownStarted_ = false;
    bool transportDisconnectStarted_ = false;
    std::shared_ptr<qv::dispatch::TimerSource> gracefulCloseTimer_;

    std::atomic<bool> didNotifyDisconnect_{false};
    std::atomic<bool> forceDisconnectRequested_{false};
    std::atomic<bool> transportReadPending_{false};
    bool peerCloseNotifyReceived_ = false;

    mutable std::mutex mutex_;  // guards the fields below
    std::weak_ptr<QVTCPSocketDelegate> delegate_;
    QueuePtr queue_;
    QueuePtr processQueue_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
};
