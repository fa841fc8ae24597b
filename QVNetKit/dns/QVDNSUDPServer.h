#pragma once
// The resolver's client for plain DNS servers over UDP: one connected
// datagram socket per server (host and port), one datagram per query, every
// datagram that comes back handed to the resolver. It watches each socket's
// health: a socket that keeps missing answers is closed and replaced, one
// idle for three minutes is closed. It does not match replies, retry or
// report failures; the resolver tells it about time-outs.
//
// All state lives on the serial sender queue; socket callbacks arrive on the
// response queue, where the delegate is called.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Dispatch.h"
#include "QVDNDServerProtocol.h"
#include "QVLogManager.h"
#include "QVUDPSocketProtocol.h"

// The health of one upstream socket. Times are engine seconds.
struct QVDNSUDPServerSenderState {
    std::shared_ptr<QVUDPSocketProtocol> socket;
    double lastSendTime = 0;
    double lastReceiveTime = 0;  // the latest reply
    double lastRebuildTime = 0;  // the socket's birth
    double unansweredSince = 0;  // the first send after the latest reply
    int64_t consecutiveTimeouts = 0;
    int64_t consecutiveSuccesses = 0;
    int64_t totalTimeouts = 0;
    int64_t totalSuccesses = 0;
};

class QVDNSUDPServer : public QVDNDServerProtocol,
                       public QVUDPSocketDelegate,
                       public QVLogProtocol,
                       public std::enable_shared_from_this<QVDNSUDPServer> {
public:
    static std::shared_ptr<QVDNSUDPServer> initWithDelegate(
        std::weak_ptr<QVDNDServerDelegate> delegate);

    // The peer name is not used.
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName) override;
    void expiredCheckWithTime(double time) override;
    void networkChanged() override;
    std::shared_ptr<QVDNDServerDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) override;

    // Health reports; ignored without a host or with a port below 1.
    void reportTimeoutForHost(const std::string& host, int64_t port) override;
    void reportSuccessForHost(const std::string& host, int64_t port);

    // QVUDPSocketDelegate (on the response queue)
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                           const std::optional<QVError>& error) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    int64_t logSection() const override { return QVLogSectionDNS; }

    // A copy of one server's state, read on the sender queue (for tests and
    // diagnostics).
    std::optional<QVDNSUDPServerSenderState> senderStateForHost(const std::string& host,
                                                                int64_t port) const;
    size_t senderCount() const;
    qv::dispatch::QueuePtr senderFindQueue() const { return _senderFindQueue; }

    static std::string _senderKeyForHost(const std::string& host, int64_t port);

private:
    QVDNSUDPServer() = default;
    std::shared_ptr<QVUDPSocketProtocol> _findOrCreateSocketForHost(const std::string& host,
                                                                    int64_t port);
    void _closeAndRemoveState(const std::string& key, const char* reason);

    qv::dispatch::QueuePtr _senderFindQueue;
    qv::dispatch::QueuePtr _serverRspQueue;
    std::weak_ptr<QVDNDServerDelegate> delegate_;  // guarded by delegateMutex_
    mutable std::mutex delegateMutex_;
    std::unordered_map<std::string, QVDNSUDPServerSenderState> senders;  // sender queue
};
