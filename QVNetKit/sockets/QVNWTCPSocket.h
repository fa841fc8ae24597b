#pragma once
// QVNWTCPSocket: the network-framework family's stream socket, one platform
// connection (qv::detail::NWConnection) at a time. The raw socket manager
// hands it out for outbound TCP when the profile's "network-framework"
// setting is on; the network-framework listener wraps every accepted
// connection in one.
//
// All state lives on `_queue()`, a serial queue of its own, where every
// delegate callback arrives. Every callback of a connection carries the
// connection and its generation and is ignored once they are no longer
// current, so a reconnect or a close silently drops the previous
// connection's remaining work. Writes are admitted against the shared
// bounds (at most 4096 sends and 32 MiB not yet sent; beyond that the socket
// closes at once); unconsumed received bytes wait in a prefix buffer for the
// next read; delimiter reads are bounded (16384 bytes for CR LF CR LF, else
// 16 MiB). `disconnect` waits for outstanding sends, at most 15 seconds.
//
// While TUN mode is active its connections keep off the engine's own tunnel.
// A proxy line's "interface" options do not apply to this family.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NWConnection.h"
#include "QVStreamSocketCore.h"

class QVNWTCPSocket : public QVStreamSocketCore<QVNWTCPSocket> {
public:
    using Connection = std::shared_ptr<qv::detail::NWConnection>;

    // A new unconnected socket on a new serial queue of its own.
    static std::shared_ptr<QVNWTCPSocket> create();
    ~QVNWTCPSocket() override;

    // QVTCPSocketProtocol
    void readData() override;  // at most 131072 bytes
    void readDataToLength(int64_t length) override;
    void readDataToMaxLength(int64_t maximum) override;
    bool isConnected() const override;
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;

    // Adopts a connection accepted by a listener: records its peer, then
    // starts it.
    void startWithAcceptedConnection(Connection connection);
    // Adopts and starts a connection.
    void startWithConnection(Connection connection);

protected:
    QVNWTCPSocket() = default;
    // Gives a new socket its queue; for `create` and subclasses' makers.
    static void prepare(QVNWTCPSocket& socket);
    // The connection for a connect; null makes none (and nothing is
    // reported). Tunnel-provider sockets take theirs from the provider.
    virtual Connection makeConnection(const std::string& host, uint16_t port,
                                      qv::detail::NWParameters parameters);

private:
    friend class QVStreamSocketCore<QVNWTCPSocket>;
    static constexpr const char* kLogName = "NW TCP";

    bool isCurrent(const Connection& connection, uint64_t generation) const;

    void connectOnQueue(const std::string& host, int64_t port, bool enableTLS,
                        const std::string& peerName, bool skipVerify, bool tfo);
    void startOnQueue(Connection connection);
    void stateChanged(const Connection& connection, uint64_t generation,
                      qv::detail::NWConnectionState state, const std::optional<QVError>& error);
    void failWithError(const Connection& connection, uint64_t generation,
                       const std::optional<QVError>& error);

    void notifyDisconnect(const Connection& connection, uint64_t generation,
                          const std::optional<QVError>& error = std::nullopt);
    void disconnectOnQueue();
    void forceDisconnectOnQueue();
    void checkStatus(const Connection& connection, uint64_t generation);
    void cancelConnection(const Connection& connection, uint64_t generation);
    void scheduleGracefulCloseTimeout(const Connection& connection, uint64_t generation);

    // The core's side (on the queue).
    bool acceptsWrites() const { return connection_ && !cancelled_; }
    void sendAdmitted(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t length,
                      int64_t tag);
    std::shared_ptr<const void> currentConnection() const { return connection_; }

    // Receives from the connection; `then` gets the bytes while current.
    void receive(uint32_t minimum, uint32_t maximum,
                 std::function<void(QVNWTCPSocket&, std::vector<uint8_t>)> then);
    void deliver(std::vector<uint8_t> data);
    size_t buffered() const { return prefix_.size() - prefixOffset_; }
    std::vector<uint8_t> takeBuffered(size_t n);
    void readToLengthOnQueue(int64_t length);
    void readToMaxLengthOnQueue(int64_t maximum);
    void readDataOnQueue();
    void readToDelimiterOnQueue(std::vector<uint8_t> delimiter, uint64_t limit,
                                uint64_t searchOffset = 0);
    void failDelimiterRead(const char* reason);

    // Queue state.
    Connection connection_;
    bool closeAfterWriting_ = false;
    bool cancelled_ = false;
    bool cancelIssued_ = false;
    bool gracefulCloseTimerScheduled_ = false;
    // Received bytes not yet delivered, from `prefixOffset_`.
    std::vector<uint8_t> prefix_;
    size_t prefixOffset_ = 0;
    int32_t lastState_ = 0;
    bool everReady_ = false;
    bool accepted_ = false;
    std::optional<std::string> acceptedSourceAddress_;
    int64_t acceptedSourcePort_ = -1;
};
