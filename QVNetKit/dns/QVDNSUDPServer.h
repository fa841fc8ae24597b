#pragma once
// The resolver's client for plain DNS servers over UDP. An off-path sender
// that wants a forged answer taken has to guess the source port, the message
// ID and the question's letter case (RFC 5452), so every query leaves from a
// datagram socket of its own, on a port the system picks at random, and a
// socket hands on only a datagram that comes from the server it was sent to
// and echoes the ID and the question (byte for byte, letter case included)
// of a query it carried. Anything else is dropped and counted, and the query
// goes on waiting: the real answer may still come. A socket closes as soon
// as its queries are answered, or once they have waited past the answer
// window.
//
// Sockets are bounded: with `maxSockets` open a query shares a random open
// socket of the same server that has carried fewer than
// `maxQueriesPerSocket` queries; a server without such a socket (one that
// answers keeps none open) still gets a fresh one up to `socketLimit`, so a
// flood of queries to a dead server does not starve a live one. Past that a
// query is not sent (the resolver's time-out takes over).
//
// It keeps each server's health (answers, time-outs) for diagnostics; it
// does not retry or report failures: the resolver tells it about time-outs.
//
// All state lives on the serial sender queue; socket callbacks arrive on the
// response queue, where the delegate is called.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVDNDServerProtocol.h"
#include "QVDNSObject.h"
#include "QVLogManager.h"
#include "QVUDPSocketProtocol.h"

// The health of one server. Times are engine seconds.
struct QVDNSUDPServerSenderState {
    double lastSendTime = 0;
    double lastReceiveTime = 0;  // the latest answer taken
    int64_t consecutiveTimeouts = 0;
    int64_t consecutiveSuccesses = 0;
    int64_t totalTimeouts = 0;
    int64_t totalSuccesses = 0;
    uint64_t openSockets = 0;  // sockets to it open now
};

class QVDNSUDPServer : public QVDNDServerProtocol,
                       public QVUDPSocketDelegate,
                       public QVLogProtocol,
                       public std::enable_shared_from_this<QVDNSUDPServer> {
public:
    static constexpr size_t maxSockets = 256;
    static constexpr size_t socketLimit = 512;
    static constexpr uint64_t maxQueriesPerSocket = 32;
    // A query stops waiting this long after it was sent (the resolver gives
    // up on an attempt sooner).
    static constexpr double answerWindowSeconds = 5;

    static std::shared_ptr<QVDNSUDPServer> initWithDelegate(
        std::weak_ptr<QVDNDServerDelegate> delegate);

    // One query (a DNS message with one question); anything else is not
    // sent. The peer name is not used.
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName) override;
    void expiredCheckWithTime(double time) override;
    void networkChanged() override;
    std::shared_ptr<QVDNDServerDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) override;

    // Health reports; ignored without a host or with a port below 1.
    void reportTimeoutForHost(const std::string& host, int64_t port) override;

    // QVUDPSocketDelegate (on the response queue)
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                           const std::optional<QVError>& error) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    int64_t logSection() const override { return QVLogSectionDNS; }

    // For tests and diagnostics, read on the sender queue: one server's
    // health, the servers known, the sockets open, and the datagrams dropped
    // because they matched no query of their socket.
    std::optional<QVDNSUDPServerSenderState> senderStateForHost(const std::string& host,
                                                                int64_t port) const;
    size_t senderCount() const;
    size_t openSocketCount() const;
    uint64_t ignoredReplyCount() const { return ignoredReplies_.load(); }
    qv::dispatch::QueuePtr senderFindQueue() const { return _senderFindQueue; }

    static std::string _senderKeyForHost(const std::string& host, int64_t port);

private:
    struct PendingQuery {
        std::array<uint8_t, 2> id{};
        QVDNSBytes question;  // as sent: name, type, class
        double sentAt = 0;
    };
    struct QuerySocket {
        std::shared_ptr<QVUDPSocketProtocol> socket;
        std::string key;
        std::string host;
        int64_t port = 0;
        std::vector<PendingQuery> pending;
        uint64_t carried = 0;
    };

    QVDNSUDPServer() = default;
    QuerySocket* _socketForQuery(const std::string& host, int64_t port);
    // Takes the socket out of the table and closes it off the caller's stack.
    void _retireSocket(const QVUDPSocketProtocol* socket);
    void _countTimeout(const std::string& key, const std::string& host, int64_t port);

    qv::dispatch::QueuePtr _senderFindQueue;
    qv::dispatch::QueuePtr _serverRspQueue;
    std::weak_ptr<QVDNDServerDelegate> delegate_;  // guarded by delegateMutex_
    mutable std::mutex delegateMutex_;
    // Sender queue.
    std::unordered_map<const QVUDPSocketProtocol*, QuerySocket> sockets_;
    std::unordered_map<std::string, QVDNSUDPServerSenderState> senders;
    std::atomic<uint64_t> ignoredReplies_{0};
};
