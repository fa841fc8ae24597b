#pragma once
// The datagram side of the SOCKS5 UDP relay port: one socket per address
// family the listener's interface has, each read by a thread of its own that
// takes datagrams in batches (recvmmsg) and hands a whole batch to the owner
// on that thread, so a datagram reaches the relay without a queue in between.
// Replies leave from the caller's thread straight to the socket.
//
// The owner's callback runs on the receiving threads; `close` returns once
// neither thread runs it any more.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "QVBatchedDatagramReceiver.h"
#include "QVError.h"

// One datagram of a batch, valid during the callback.
using QVUDPReceivedDatagram = QVReceivedDatagram;

class QVUDPProxyServerReceiverOwner {
public:
    virtual ~QVUDPProxyServerReceiverOwner() = default;
    virtual void relayDatagramsReceived(std::span<const QVUDPReceivedDatagram> batch) = 0;
};

class QVUDPProxyServerReceiver {
public:
    // Binds `port` (0: any, the same for both families when free) on the
    // addresses a stream listener on `interface` takes; none with `error`
    // set when that fails.
    static std::shared_ptr<QVUDPProxyServerReceiver> bind(
        const std::optional<std::string>& interface, uint16_t port, QVError* error);
    ~QVUDPProxyServerReceiver();
    QVUDPProxyServerReceiver(const QVUDPProxyServerReceiver&) = delete;
    QVUDPProxyServerReceiver& operator=(const QVUDPProxyServerReceiver&) = delete;

    // Starts the receiving threads; the owner is held weakly.
    void start(std::weak_ptr<QVUDPProxyServerReceiverOwner> owner);
    // One datagram to host:port (numeric) from any thread; a send buffer
    // that stays full for a moment drops it, as the network may.
    bool send(std::span<const uint8_t> data, const std::string& host, uint16_t port);
    void close();
    bool isClosed() const { return receiver_->isStopped(); }
    uint16_t localPort() const { return port_; }
    std::optional<std::string> localHost() const;

private:
    QVUDPProxyServerReceiver() = default;

    // Kept for sends; the receiver owns and closes them.
    int fd4_ = -1;
    int fd6_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<QVBatchedDatagramReceiver> receiver_;
};
