#pragma once
// The UDP side of a SOCKS5 policy: every UDP flow of the policy goes through
// one SOCKS5 UDP ASSOCIATE relay (RFC 1928, username/password of RFC 1929).
//
// The adapter keeps one TCP control connection to the server: it negotiates
// a method, authenticates when asked and requests the association; once the
// server names its relay address the adapter becomes ready, and each flow
// (source and destination) gets a UDP socket of its own connected to that
// relay, so a reply is matched to its flow by the socket it arrives on. A
// relay takes datagrams of an association from one client port only (RFC
// 1928 binds it to the client's address): the first flow uses the adapter's
// association, each later flow one of its own, asked for over a control
// connection of its own that lives as long as the flow.
// Datagrams that come before the association wait in the base queue.
//
// Losing the control connection (or a refused handshake) empties every flow
// and reconnects at once; after the fifth failure in a row without a granted
// association the adapter gives up and tells its factory, which switches UDP
// off for the policy. Flows end after 60 s idle, at 256 flows (the least
// recently active goes), when their socket closes, or with the association.
// Nothing ever falls back to a direct send.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVProxyLegSettings.h"
#include "QVSocks5UDPAssociation.h"
#include "QVTCPSocketProtocol.h"
#include "QVUDPAdapterFlows.h"

class QVAdapterFactory;

// The head of one relayed datagram: 00 00 (reserved), fragment, address
// type, address, port; the payload follows at `payloadOffset`.
struct QVSocks5UDPHeader {
    std::string host;
    int64_t port = 0;
    size_t payloadOffset = 0;
};

class QVSocks5UDPAdapter : public QVBaseUDPAdapter,
                           public QVTCPSocketDelegate,
                           public QVLogProtocol {
public:
    enum InternalStatus : uint64_t {
        Idle = 0,
        Connecting = 1,
        AwaitingAuthStatus = 2,
        AwaitingMethod = 3,
        AwaitingReplyHead = 4,
        AwaitingDomainLength = 5,
        AwaitingBoundAddress = 6,
        Associated = 7,
    };
    // Outcome of reading a relayed datagram's head.
    enum class ParseResult { Ok, TooShort, UnknownAddressType, Truncated };

    static constexpr const char* kFlowContext = "socks5-relay";
    static constexpr uint64_t kMaximumFlows = 256;
    static constexpr double kFlowIdleTimeout = 60;
    // Consecutive failures after which the adapter gives up.
    static constexpr int64_t kMaximumFailures = 5;

    // Starts the control connection at once.
    static std::shared_ptr<QVSocks5UDPAdapter> initWithHost(
        std::string host, int64_t port, QVProxyLegSettings leg,
        std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    ~QVSocks5UDPAdapter() override;

    // Ends every flow and the control connection, then terminates.
    void disconnect() override;

    // ---- Control connection ---------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // ---- Per-flow datagram sockets --------------------------------------
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    // ---- Wire helpers (public for tests and fuzzing) --------------------
    // 05 01 00, or 05 02 00 02 when a user name is set.
    std::vector<uint8_t> _helloData() const;
    // Reads a relayed datagram's head; `header` is set only for Ok.
    static ParseResult parseReplyDatagram(std::span<const uint8_t> datagram,
                                          QVSocks5UDPHeader* header);
    static bool _isLoopbackHost(const std::string& host);

    uint64_t internalStatus() const { return internalStatus_.load(); }
    std::string sockUDPHost() const;
    int64_t sockUDPPort() const;
    int64_t failCount() const { return failCount_.load(); }
    uint64_t flowCount() const;

    static int64_t logSectionOfClass() { return QVLogSectionSocks5Proxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    QVSocks5UDPAdapter() = default;

    void _startTCPConnect();
    void _initUDPSocket();
    void failHandshake();
    void follow(QVSocks5UDPAssociation::Next next);
    void granted(const std::string& relayHost, int64_t relayPort);
    void writeControl(std::vector<uint8_t> bytes, int64_t tag);
    void readControl(int64_t length);
    bool isCurrentControl(QVTCPSocketProtocol* socket) const;
    std::shared_ptr<QVTCPSocketProtocol> controlSocket() const;
    std::shared_ptr<QVUDPSocketProtocol> _relaySocketForFlow(const std::string& fromHost,
                                                             int64_t fromPort,
                                                             const std::string& toHost,
                                                             int64_t toPort);
    std::string serverForLog() const;

    // Settings.
    std::string host_;
    int64_t port_ = 0;
    QVProxyLegSettings leg_;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    qv::dispatch::QueuePtr queue_;  // where the per-flow sockets deliver

    std::atomic<uint64_t> internalStatus_{Idle};
    std::atomic<int64_t> failCount_{0};
    QVUDPSocketFlows flows_{"socks5.relay.udp", kFlowIdleTimeout, kMaximumFlows};

    mutable std::recursive_mutex lock_;  // the adapter's own lock: relay address, socket
    std::shared_ptr<QVTCPSocketProtocol> connectSocket_;
    QVSocks5UDPAssociation handshake_;  // the handshake on connectSocket_
    std::string sockUDPHost_;
    int64_t sockUDPPort_ = 0;
    bool relayTaken_ = false;  // a flow sends on the association above
};
