#pragma once
// QVGCDUDPSocket: the engine's raw datagram socket over GCDDatagramSocket,
// for one destination at a time. `connectToHost` records the destination,
// binds a local port on all interfaces and starts receiving; writes go to the
// recorded destination and datagrams from any sender are delivered with the
// sender's address. While TUN mode is active both families are pinned to the
// physical egress interface, and without one the socket refuses to open.
// Callbacks arrive on the queue given at creation.

#include <memory>
#include <mutex>

#include "GCDDatagramSocket.h"
#include "QVUDPSocketProtocol.h"

class QVGCDUDPSocket : public QVUDPSocketProtocol,
                       public GCDDatagramSocketDelegate,
                       public std::enable_shared_from_this<QVGCDUDPSocket> {
public:
    static std::shared_ptr<QVGCDUDPSocket> create(std::weak_ptr<QVUDPSocketDelegate> delegate,
                                                  qv::dispatch::QueuePtr delegateQueue);
    ~QVGCDUDPSocket() override;

    bool connectToHost(const std::string& host, int64_t port) override;
    void writeData(std::span<const uint8_t> data, double timeout, int64_t tag) override;
    void disconnect() override;
    // Clears the delegate and closes once the queued datagrams are sent.
    void disconnectAfterSending();

    std::shared_ptr<QVUDPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) override;
    bool isClosed() const override;
    std::optional<std::string> localHost() const override;
    int64_t localPort() const override;
    std::string connectedHost() const override;
    int64_t connectedPort() const override;
    std::string fromHost() const override;
    void setFromHost(std::string host) override;
    int64_t fromPort() const override;
    void setFromPort(int64_t port) override;

    // The asynchronous datagram socket (null after `disconnect`).
    std::shared_ptr<GCDDatagramSocket> udpSocket() const;

    // GCDDatagramSocketDelegate
    void udpSocketDidSendDataWithTag(GCDDatagramSocket* sock, int64_t tag) override;
    void udpSocketDidNotSendDataWithTag(GCDDatagramSocket* sock, int64_t tag,
                                        const std::optional<QVError>& error) override;
    void udpSocketDidReceiveData(GCDDatagramSocket* sock, std::vector<uint8_t> data,
                                 std::vector<uint8_t> address) override;
    void udpSocketDidClose(GCDDatagramSocket* sock, const std::optional<QVError>& error) override;

private:
    QVGCDUDPSocket() = default;
    bool isCurrent(GCDDatagramSocket* sock) const;
    void closeAndDrop();

    mutable std::mutex mutex_;  // the socket lock: guards udpSocket_ only
    std::shared_ptr<GCDDatagramSocket> udpSocket_;

    mutable std::mutex fieldsMutex_;
    std::string host_;
    int64_t port_ = 0;
    std::weak_ptr<QVUDPSocketDelegate> delegate_;
    std::string fromHost_;
    int64_t fromPort_ = 0;
};
