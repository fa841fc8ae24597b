#pragma once
// The resolver's client for DNS over QUIC: one QUIC connection per server
// (and network generation, verification choice and route), one
// bidirectional stream per query, sent with message ID 0 as DNS over QUIC
// wants, and every reply checked against its own query: one length-prefixed
// message with the ID that went out; the resolver gets it back with the
// query's own ID. A stream or
// connection that breaks sends its query again (twice at most, while its
// deadline lasts); a server that cannot be reached is tried again after
// 0.25, 0.5 and 2 s, in a cycle, for as long as queries wait. The resolver
// hears of accepted replies only and runs its own time-outs, cancelling a
// query here when it gives up on it.
//
// Every field lives on the serial sender queue. Sends run synchronously on
// it; cancellation, the heartbeat, network changes, connection callbacks and
// delayed connection attempts are queued there.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVDNDServerProtocol.h"
#include "QVDNSDoQMessageDecoder.h"
#include "QVError.h"
#include "QVLogManager.h"

class QVAdapterFactoryProtocol;
class QVDNSQUICConnection;

// What the client hears from a QUIC connection, on any thread.
class QVDNSQUICConnectionDelegate {
public:
    virtual ~QVDNSQUICConnectionDelegate() = default;
    virtual void didConnectRawSocket(QVDNSQUICConnection* sock) = 0;
    virtual void didDisconnectRawSocket(QVDNSQUICConnection* sock,
                                        const std::optional<QVError>& error) = 0;
    virtual void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                      QVDNSQUICConnection* sock) = 0;
    virtual void didReceiveStreamFINForStreamID(int64_t streamID, QVDNSQUICConnection* sock) = 0;
    virtual void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                                  QVDNSQUICConnection* sock) = 0;
};

// The operations the client uses on one QUIC connection: those of the
// engine's QUIC connection (QVQUICRawSocket), which serves them in the
// engine; tests script their own.
class QVDNSQUICConnection {
public:
    virtual ~QVDNSQUICConnection() = default;
    virtual void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory) = 0;
    virtual void setDelegate(std::weak_ptr<QVDNSQUICConnectionDelegate> delegate) = 0;
    virtual void setAutoOpenDefaultStream(bool autoOpen) = 0;
    virtual void connect() = 0;
    virtual bool isConnected() const = 0;
    // The new stream's ID, negative on failure.
    virtual int64_t openBidirectionalStream() = 0;
    virtual void writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag) = 0;
    virtual void closeStreamWithFIN(int64_t streamID) = 0;
    // Abandons a stream in both directions.
    virtual void closeStreamID(int64_t streamID) = 0;
    virtual void forceDisconnect() = 0;
};

// Makes an unconnected QUIC connection to host:port presenting `peerName`,
// offering `alpns`.
using QVDNSQUICConnectionFactory = std::function<std::shared_ptr<QVDNSQUICConnection>(
    const std::string& host, int64_t port, const std::string& peerName, bool skipVerify,
    const std::vector<std::string>& alpns)>;

// One query.
struct QVDNSQUICPendingRequest {
    std::vector<uint8_t> framedData;  // length prefix and message
    std::string host;
    std::string peerName;  // the host when the resolver gave none
    std::string serverKey;
    int64_t port = 0;
    int64_t requestID = 0;  // the query's message ID
    double deadline = 0;    // engine seconds: creation + 3
    uint64_t retryCount = 0;
    bool skipCertVerify = false;
    bool completed = false;
    std::shared_ptr<QVAdapterFactoryProtocol> routeFactory;
    std::optional<std::string> routeKey;
};

class QVDNSQUICServer : public QVDNDServerProtocol,
                        public QVDNSQUICConnectionDelegate,
                        public QVLogProtocol,
                        public std::enable_shared_from_this<QVDNSQUICServer> {
public:
    static std::shared_ptr<QVDNSQUICServer> initWithDelegate(
        std::weak_ptr<QVDNDServerDelegate> delegate, QVDNSQUICConnectionFactory factory);
    // Connections on the engine's QUIC socket (QVQUICRawSocket).
    static std::shared_ptr<QVDNSQUICServer> initWithDelegate(
        std::weak_ptr<QVDNDServerDelegate> delegate);
    static QVDNSQUICConnectionFactory rawSocketConnectionFactory();

    // The length-prefixed form of a message shorter than 65,536 bytes;
    // empty otherwise.
    static std::vector<uint8_t> encodeDoQMessage(std::span<const uint8_t> message);

    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName) override;
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName, bool skipCertVerify);
    // The full form: `throughPolicy` routes the connection through a policy
    // named by `routeKey` (the policy's name when empty).
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName, bool skipCertVerify,
                  std::shared_ptr<QVAdapterFactoryProtocol> throughPolicy,
                  const std::string& routeKey);

    void cancelRequestWithID(int64_t requestID, const std::string& host, int64_t port);
    void cancelRequestWithID(int64_t requestID, const std::string& host, int64_t port,
                             const std::string& peerName);
    bool cancelRequestWithID(int64_t requestID, const std::string& host, int64_t port,
                             const std::string& peerName, const std::string& routeKey) override;

    void expiredCheckWithTime(double time) override;
    void networkChanged() override;
    std::shared_ptr<QVDNDServerDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) override;
    void setSkipCertVerify(bool flag) override;
    bool skipCertVerify() const;

    // QVDNSQUICConnectionDelegate
    void didConnectRawSocket(QVDNSQUICConnection* sock) override;
    void didDisconnectRawSocket(QVDNSQUICConnection* sock,
                                const std::optional<QVError>& error) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVDNSQUICConnection* sock) override;
    void didReceiveStreamFINForStreamID(int64_t streamID, QVDNSQUICConnection* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVDNSQUICConnection* sock) override;

    int64_t logSection() const override { return QVLogSectionDNS; }

    static std::string _keyForHost(uint64_t generation, const std::string& host, int64_t port,
                                   const std::string& peerName, bool skipVerify,
                                   const std::optional<std::string>& routeKey);

    // State read on the sender queue (tests and diagnostics).
    struct Counts {
        size_t connections = 0;
        uint64_t connectionsOpened = 0;  // over the client's life
        uint64_t unfinishedRequests = 0;
        uint64_t waitingRequests = 0;
        uint64_t inFlightRequests = 0;
        uint64_t outstandingBytes = 0;
        uint64_t decoderRetainedBytes = 0;
        uint64_t networkGeneration = 0;
    };
    Counts counts() const;
    std::optional<double> nextConnectTimeForKey(const std::string& key) const;
    uint64_t connectAttemptsForKey(const std::string& key) const;

    static constexpr uint64_t kMaxRequestsPerKey = 256;
    static constexpr uint64_t kMaxBytesPerKey = 1048576;
    static constexpr uint64_t kMaxBytesPerClient = 4194304;
    static constexpr uint64_t kMaxDecoderBytes = 4194304;
    static constexpr double kRequestLifetime = 3.0;
    static constexpr uint64_t kMaxRetries = 2;
    static constexpr int64_t kWriteTag = -1;

private:
    QVDNSQUICServer() = default;

    using RequestPtr = std::shared_ptr<QVDNSQUICPendingRequest>;
    using Socket = QVDNSQUICConnection;

    void _syncOnSenderQueue(const std::function<void()>& block) const;
    void onSenderQueue(std::function<void(QVDNSQUICServer&)> work);

    bool _enqueueNewRequest(const RequestPtr& request);
    void _requeueRequest(const RequestPtr& request);
    RequestPtr _takeFirstPendingRequestForKey(const std::string& key);
    void _finishRequest(QVDNSQUICPendingRequest& request);
    void _removeDecoderForStreamKey(int64_t streamID, Socket* socket);
    void _removeAllDecodersForSocket(Socket* socket);
    void _failProtocolForStreamKey(int64_t streamID, Socket* socket, const QVError& error);
    bool _sendRequest(const RequestPtr& request, Socket* socket);
    void _flushQueuedRequestsForKey(const std::string& key, Socket* socket);
    void _ensureSocketForKey(const std::string& key);
    void _scheduleReconnectForKey(const std::string& key);
    void _retryOrFinishRequest(const RequestPtr& request);
    void _disconnectUnusedConnectingSocketForKey(const std::string& key);
    void _removeAllRequests();

    bool _isCurrent(Socket* socket, std::string* key = nullptr) const;
    void _forgetSocket(Socket* socket);  // drops its key, table and decoders
    void _deliver(const QVDNSQUICPendingRequest& request, std::vector<uint8_t> reply);

    qv::dispatch::QueuePtr _senderFindQueue;
    QVDNSQUICConnectionFactory factory_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<QVDNDServerDelegate> delegate_;
    std::atomic<bool> _skipCertVerify{false};

    // Sender queue only.
    uint64_t _networkGeneration = 1;
    uint64_t _totalOutstandingBytes = 0;
    uint64_t _totalDecoderRetainedBytes = 0;
    uint64_t _connectionsOpened = 0;
    std::unordered_map<std::string, std::deque<RequestPtr>> pendingRequestsByKey;
    std::unordered_map<std::string, std::shared_ptr<Socket>> senders;
    std::unordered_map<std::string, uint64_t> outstandingRequestCounts;
    std::unordered_map<std::string, uint64_t> outstandingByteCounts;
    std::unordered_map<std::string, uint64_t> connectAttempts;
    std::unordered_map<std::string, double> nextConnectTimes;
    std::set<std::string> scheduledReconnectKeys;
    // Keeps every known connection alive while its callbacks may come.
    std::unordered_map<Socket*, std::pair<std::string, std::shared_ptr<Socket>>> socketKeys;
    std::unordered_map<Socket*, std::map<int64_t, RequestPtr>> inFlightBySocket;
    std::unordered_map<Socket*, std::map<int64_t, std::unique_ptr<QVDNSDoQMessageDecoder>>>
        decodersBySocket;
};
