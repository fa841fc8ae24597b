#pragma once
// The resolver's client for DNS over stream connections: DNS over TLS and
// plain DNS over TCP (the same client with TLS off), directly or over a
// transport that a policy provides. One connection per endpoint; queries
// wait while it is set up, go out with the two-byte length prefix of DNS
// over TCP, and every complete message read back goes to the resolver, which
// matches it to its query. It reports no failures; its own bookkeeping only
// bounds memory and drops connections whose writes stall.
//
// Every field lives on the serial sender queue. Sends run synchronously on
// it; socket callbacks, the heartbeat and network changes are queued there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVDNDServerProtocol.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"

// One query on its way to a server.
struct QVDNSTLSPendingRequest {
    std::vector<uint8_t> framedData;  // length prefix and message
    std::string endpointKey;
    double deadline = 0;  // engine seconds: reservation + 3
    int64_t writeTag = 0;
    bool settled = false;
};

// Makes a stream socket already routed through a policy; it does TLS itself
// when asked.
using QVDNSTransportProvider = std::function<std::shared_ptr<QVTCPSocketProtocol>(bool enableTLS)>;

class QVDNSTLSServer : public QVDNDServerProtocol,
                       public QVTCPSocketDelegate,
                       public QVLogProtocol,
                       public std::enable_shared_from_this<QVDNSTLSServer> {
public:
    static std::shared_ptr<QVDNSTLSServer> initWithDelegate(
        std::weak_ptr<QVDNDServerDelegate> delegate);

    // DNS over TLS, verifying unless the client-wide flag says otherwise.
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName) override;
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName, bool skipCertVerify);
    // The full form: TLS off gives plain DNS over TCP; a provider routes the
    // connection through a policy, named by `routeKey`.
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port,
                  const std::string& peerName, bool enableTLS,
                  const QVDNSTransportProvider& transportProvider, const std::string& routeKey,
                  bool skipCertVerify);

    void expiredCheckWithTime(double time) override;
    void networkChanged() override;
    std::shared_ptr<QVDNDServerDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVDNDServerDelegate> delegate) override;
    void setSkipCertVerify(bool flag) override;
    bool skipCertVerify() const;

    // QVTCPSocketDelegate
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    int64_t logSection() const override { return QVLogSectionDNS; }

    static std::string _keyForHost(const std::string& host, int64_t port,
                                   const std::string& peerName, const std::string& routeKey,
                                   bool enableTLS, bool skipVerify);

    // Counts read on the sender queue (for tests and diagnostics).
    struct Counts {
        size_t connections = 0;
        uint64_t connectionsOpened = 0;  // over the client's life
        size_t unsettledRequests = 0;
        uint64_t pendingBytes = 0;
    };
    Counts counts() const;

    static constexpr size_t kMaxRequestsPerEndpoint = 256;
    static constexpr uint64_t kMaxBytesPerEndpoint = 1048576;
    static constexpr uint64_t kMaxBytesPerClient = 4194304;
    static constexpr double kRequestLifetime = 3.0;

private:
    QVDNSTLSServer() = default;

    struct Endpoint {
        std::shared_ptr<QVTCPSocketProtocol> socket;
        std::string host;
        int64_t port = 0;
        std::string peerName;
        std::optional<std::string> routeKey;
        std::vector<std::shared_ptr<QVDNSTLSPendingRequest>> pending;  // waiting for the connection
        size_t unsettled = 0;
        uint64_t bytes = 0;
    };
    struct Connection {
        std::shared_ptr<QVTCPSocketProtocol> socket;  // keeps it alive while known
        std::string key;
        std::map<int64_t, std::shared_ptr<QVDNSTLSPendingRequest>> inFlight;
        bool awaitingLength = true;
    };

    void _syncOnSenderQueue(const std::function<void()>& block);
    std::shared_ptr<QVDNSTLSPendingRequest> _reserveRequestForData(std::span<const uint8_t> framed,
                                                                   const std::string& key);
    void _settleRequest(QVDNSTLSPendingRequest& request);
    int64_t _nextWriteTagForSocket(const Connection& connection);
    void _writeRequest(const std::shared_ptr<QVDNSTLSPendingRequest>& request,
                       Connection& connection);
    void _removeSocket(QVTCPSocketProtocol* socket);
    void _dropSocket(QVTCPSocketProtocol* socket);  // clears its delegate, closes and removes it
    void _removeAllPendingRequests();
    void onSenderQueue(QVTCPSocketProtocol* socket,
                       std::function<void(QVDNSTLSServer&, Connection&)> work);

    qv::dispatch::QueuePtr _senderFindQueue;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<QVDNDServerDelegate> delegate_;
    std::atomic<bool> _skipCertVerify{false};

    // Sender queue only.
    uint64_t _totalPendingBytes = 0;
    int64_t _nextWriteTag = 0;
    uint64_t _connectionsOpened = 0;
    std::unordered_map<std::string, Endpoint> endpoints;
    std::unordered_map<QVTCPSocketProtocol*, Connection> connections;
};
