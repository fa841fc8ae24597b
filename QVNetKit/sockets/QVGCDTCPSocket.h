#pragma once
// QVGCDTCPSocket: the engine's raw stream socket over GCDStreamSocket.
//
// On top of the asynchronous socket it adds connection generations (a
// reconnect or a close silently discards everything of the previous
// connection), the egress-interface rule (a named interface, or the physical
// interface while TUN mode is active), TCP Fast Open and TLS with a server
// name and optional certificate-check skipping, bounded write admission (at
// most 4096 writes and 32 MiB not yet written; beyond that the socket closes
// at once), guarded delimiter reads and exactly one disconnect notification
// per connection. All state lives on `_queue()`, where every delegate
// callback is delivered.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "GCDStreamSocket.h"
#include "QVStreamSocketCore.h"

class QVGCDTCPSocket : public QVStreamSocketCore<QVGCDTCPSocket>, public GCDStreamSocketDelegate {
public:
    // A new unconnected socket on a new serial queue of its own.
    static std::shared_ptr<QVGCDTCPSocket> create();
    // Wraps an accepted asynchronous socket (readable and writable at once),
    // or makes an unconnected one when `socket` is null; on a new serial queue.
    static std::shared_ptr<QVGCDTCPSocket> createWithSocket(
        std::shared_ptr<GCDStreamSocket> socket);
    // The same on the given queue.
    static std::shared_ptr<QVGCDTCPSocket> createWithSocket(std::shared_ptr<GCDStreamSocket> socket,
                                                            QueuePtr queue);
    ~QVGCDTCPSocket() override;

    // QVTCPSocketProtocol
    void readData() override;  // at most 131072 bytes
    void readDataToLength(int64_t length) override;
    void readDataToMaxLength(int64_t maximum) override;
    bool isConnected() const override;
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    // Applies to the current connection and to every later connect.
    bool enableHalfClose() override;
    void shutdownWrite() override;
    void abortWithReset() override;

    // Egress binding, set before connecting. Empty name: no pin.
    std::string egressInterfaceName() const;
    void setEgressInterfaceName(std::string name);
    // Lets a dial follow the default route when the named interface is gone.
    bool allowOtherInterface() const;
    void setAllowOtherInterface(bool allow);

    // The current asynchronous socket.
    std::shared_ptr<GCDStreamSocket> socket() const;

    // GCDStreamSocketDelegate
    void socketDidConnectToHost(GCDStreamSocket* sock, const std::string& host,
                                uint16_t port) override;
    void socketDidSecure(GCDStreamSocket* sock) override;
    bool implementsDidReceiveTrust() const override { return true; }
    void socketDidReceiveTrust(GCDStreamSocket* sock, const GCDStreamSocketTrust& trust,
                               std::function<void(bool)> completionHandler) override;
    void socketDidReadData(GCDStreamSocket* sock, std::vector<uint8_t> data, int64_t tag) override;
    void socketDidWriteDataWithTag(GCDStreamSocket* sock, int64_t tag) override;
    void socketDidCloseReadStream(GCDStreamSocket* sock) override;
    void socketDidDisconnect(GCDStreamSocket* sock, const std::optional<QVError>& error) override;

protected:
    QVGCDTCPSocket() = default;
    // Common set-up: store the queue, adopt `socket` (or make a new one) and
    // become its delegate. Subclasses call it right after construction.
    void setUp(std::shared_ptr<GCDStreamSocket> socket, QueuePtr queue);

private:
    friend class QVStreamSocketCore<QVGCDTCPSocket>;
    static constexpr const char* kLogName = "GCD TCP";

    struct WriteReservation {
        uint64_t byteCount = 0;
        int64_t originalTag = 0;
        uint64_t generation = 0;
    };

    void setSocket(std::shared_ptr<GCDStreamSocket> socket);
    void dropPendingWrites();
    // The core's side (on the queue).
    bool acceptsWrites() const { return !writeAdmissionClosed_; }
    void sendAdmitted(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t length,
                      int64_t tag);
    void disconnectOnQueue();
    void readToDelimiterOnQueue(std::vector<uint8_t> delimiter, uint64_t limit);
    std::shared_ptr<const void> currentConnection() const { return socket(); }
    void completeWrite(int64_t token);
    void connectOnQueue(const std::string& host, int64_t port, bool enableTLS,
                        const std::string& peerName, bool skipVerify, bool tfo);
    bool attemptConnect(QVError* error);
    void failConnect(const QVError& error);
    void forceDisconnectOnQueue(bool reset = false);
    void handleDisconnect(const std::optional<QVError>& error);
    std::string logHost() const;

    void shutdownWriteOnQueue();

    std::atomic<bool> halfClose_{false};
    bool writeAdmissionClosed_ = true;
    bool tcpEverConnected_ = false;
    bool wrappedAccepted_ = false;
    uint64_t nextWriteToken_ = 0;
    std::unordered_map<int64_t, WriteReservation> pendingWrites_;
    bool enableTLS_ = false;
    bool skipVerify_ = false;
    std::string peerName_;

    // Guarded by the core's mutex_.
    std::string egressInterfaceName_;
    bool allowOtherInterface_ = false;
    std::shared_ptr<GCDStreamSocket> socket_;
};
