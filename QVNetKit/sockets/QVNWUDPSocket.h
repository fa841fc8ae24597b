#pragma once
// QVNWUDPSocket: the network-framework family's datagram socket, one
// connected platform connection to one host and port. The raw socket manager
// hands it out when the profile's "network-framework" setting is on; the
// local SOCKS5 UDP relay gives it a client's inbound connection with
// `startWithConnection`.
//
// Datagrams queue in order until the connection is ready and go out one at a
// time from the socket's own sender queue, each with an optional deadline
// (a datagram whose deadline passes before the sender reaches it is
// reported as not sent) and a tag that comes back in its report. Received
// datagrams name the connected host and port as their sender. A failure of
// the connection is reported once, without an error object, as are send
// failures. `disconnect` drops queued datagrams and reports nothing.
// While TUN mode is active the connection keeps off the engine's own tunnel.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NWConnection.h"
#include "QVUDPSocketProtocol.h"
#include "ThreadSafeArray.h"

class QVNWUDPSocket : public QVUDPSocketProtocol,
                      public std::enable_shared_from_this<QVNWUDPSocket> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    using Connection = std::shared_ptr<qv::detail::NWConnection>;

    static std::shared_ptr<QVNWUDPSocket> create(std::weak_ptr<QVUDPSocketDelegate> delegate,
                                                 QueuePtr delegateQueue);
    ~QVNWUDPSocket() override;

    // YES once a connection to that destination was started; NO only for a
    // port outside 1...65535, which no connection can carry.
    bool connectToHost(const std::string& host, int64_t port) override;
    // Adopts an inbound connection (the SOCKS5 UDP relay's client).
    void startWithConnection(Connection connection);
    // A timeout of exactly -1 means none; any other value below or at 0
    // gives a deadline that has passed when the sender reaches the datagram.
    void writeData(std::span<const uint8_t> data, double timeout, int64_t tag) override;
    void disconnect() override;

    std::shared_ptr<QVUDPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) override;
    bool isClosed() const override;
    // Always "" and -1: the platform connection does not tell.
    std::optional<std::string> localHost() const override { return std::string(); }
    int64_t localPort() const override { return -1; }
    std::string connectedHost() const override;
    int64_t connectedPort() const override;
    std::string fromHost() const override;
    void setFromHost(std::string host) override;
    int64_t fromPort() const override;
    void setFromPort(int64_t port) override;

protected:
    QVNWUDPSocket() = default;
    // Gives a new socket its queues and owner; for `create` and subclasses.
    static void prepare(QVNWUDPSocket& socket, std::weak_ptr<QVUDPSocketDelegate> delegate,
                        QueuePtr delegateQueue);
    // The connection for `connectToHost`; null makes `connectToHost` answer
    // NO. Tunnel-provider sockets take theirs from the provider.
    virtual Connection makeConnection(const std::string& host, uint16_t port,
                                      qv::detail::NWParameters parameters);

private:
    struct PendingWrite;
    using PendingWritePtr = std::shared_ptr<PendingWrite>;

    Connection currentConnection() const;
    Connection takeConnection();
    void stateChanged(const Connection& connection, qv::detail::NWConnectionState state);
    void notifyClose();
    void receiveLoop(const Connection& connection);
    void tryWriteData();
    void setWriting(bool writing);
    void finishWrite(const PendingWritePtr& entry, bool sent);

    QueuePtr delegateQueue_;
    QueuePtr writeQueue_;
    ThreadSafeArray<PendingWritePtr> pendingWrites_{2};  // unfair lock

    mutable std::mutex stateLock_;  // guards the connection, state and flags
    Connection connection_;
    int32_t lastState_ = 0;
    bool writing_ = false;
    bool didNotifyDisconnect_ = false;

    mutable std::mutex fieldsMutex_;  // the owner's fields
    std::weak_ptr<QVUDPSocketDelegate> delegate_;
    std::string host_;
    int64_t port_ = 0;
    std::string fromHost_;
    int64_t fromPort_ = 0;
};
