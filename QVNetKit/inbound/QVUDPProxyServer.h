#pragma once
// QVUDPProxyServer: the UDP relay port of one SOCKS5 listener. A client with
// a UDP association sends each datagram wrapped in the SOCKS5 UDP request
// header (RFC 1928, section 7); the server checks and strips the header,
// keeps one flow per client endpoint and destination in a flow store (each
// with a local port number of its own, which names the flow towards the
// relay), and hands the payload to the engine's UDP relay under an internal
// source address ("198.18.0.6", or "fd12:1:1:1:898::1:1:e" for an IPv6
// destination) and the flow's local port. A datagram to one of the engine's
// own DNS targets is answered by the DNS manager instead. Replies come back
// for the local port and go to the client wrapped in the same header, with
// the destination the client asked for as their source.
//
// The port is bound on the listener's own addresses (every address when it
// has none), so the relay is reachable exactly where its TCP listener is.
// Datagrams are taken only from the addresses of clients that hold a live
// association (the SOCKS5 leg opens one with the association's reply and it
// ends with the TCP control connection); anything else that reaches the
// port is dropped, and so are replies for a client whose associations all
// ended. The client's own port is not checked: clients such as v2ray name
// their target rather than their source in the association request. A drop
// is logged at most once per sender address and interval, since anyone who
// can reach the port decides how many there are.
//
// A datagram is parsed and handed to the relay on the thread that received
// it (the receiver's own threads, which take datagrams in batches, or
// "QV.socks5.UDP.LocalResponseQueue" for the network-framework receiver),
// and a reply leaves on the thread that delivered it: no queue in between.
// Flow-store work and associations are serialised by one lock, never held
// while the relay is called. Flows idle for 60 s leave the store at the next
// heartbeat.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVLogManager.h"
#include "QVNWUDPListener.h"
#include "QVUDPProxyServerReceiver.h"
#include "QVUDPTunnelManager.h"

class QVUDPFlowStore;

// The protocol state of one flow: the texts exactly as the client's latest
// datagram gave them, which the replies carry.
struct QVSocks5UDPFlowPresentation {
    QVSocks5UDPFlowPresentation(std::string client, std::string destination)
        : clientHost(std::move(client)), destinationHost(std::move(destination)) {}
    const std::string clientHost;
    const std::string destinationHost;
};

// One parsed SOCKS5 UDP request header.
struct QVSocks5UDPRequest {
    std::string host;  // dotted IPv4, IPv6 text, or the name exactly as sent
    uint16_t port = 0;
    size_t headerLength = 0;  // the payload starts here
    bool isIPv6 = false;
    bool isDomain = false;
};

class QVUDPProxyServer : public QVUDPTunnelManagerDelegate,
                         public QVNWUDPListenerDelegate,
                         public QVUDPProxyServerReceiverOwner,
                         public QVLogProtocol,
                         public std::enable_shared_from_this<QVUDPProxyServer> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;
    // Where payloads go: the engine's UDP relay unless a test sets another.
    // `toDomain` says whether `toHost` is a name.
    using RelayWriter =
        std::function<void(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                           const std::string& toHost, int64_t toPort, bool toDomain)>;

    static constexpr double kIdleTimeout = 60.0;
    static constexpr int64_t kDefaultPort = 5353;

    // A server that is not running yet; it becomes the relay's SOCKS5 reply
    // target at once.
    static std::shared_ptr<QVUDPProxyServer> create();
    ~QVUDPProxyServer() override;
    QVUDPProxyServer(const QVUDPProxyServer&) = delete;
    QVUDPProxyServer& operator=(const QVUDPProxyServer&) = delete;

    static constexpr double kDropWarningInterval = 10.0;

    // `interface` as the listener has it (an address, an interface name,
    // "localhost"); none binds every address. The network-framework
    // receiver takes one address, the IPv4 one when the interface has both.
    void startServerWithLocalPort(int64_t port,
                                  std::optional<std::string> interface = std::nullopt);
    void startUDPServer();
    void stopUDPServer();

    bool isRunning() const { return isRunning_.load(); }
    // The port the receiver is bound to; -1 while not running.
    int64_t boundPort() const;
    int64_t serverPort() const { return serverPort_.load(); }
    std::shared_ptr<QVUDPProxyServerReceiver> udpSocket() const;
    std::shared_ptr<QVNWUDPListener> udpListener() const;
    const std::shared_ptr<QVUDPFlowStore>& flowStore() const { return flowStore_; }

    // The association of one SOCKS5 client, from its reply until the control
    // connection ends (when the handle goes). Any thread.
    using Association = std::shared_ptr<void>;
    Association openAssociation(const std::string& clientHost);

    // Parses the header in front of one client datagram; none, with the
    // warning to log in `warning`, when it is malformed.
    static std::optional<QVSocks5UDPRequest> parseRequestHeader(std::span<const uint8_t> datagram,
                                                                const std::string& clientHost,
                                                                int64_t clientPort,
                                                                std::string* warning);
    // The header and payload of a reply from `host`:`port`.
    static std::vector<uint8_t> _buildDataWithSockHeader(std::span<const uint8_t> payload,
                                                         const std::string& host, uint16_t port);

    // A datagram as the receiver delivers it (the request path).
    void _receiveListenerData(std::vector<uint8_t> data, const std::string& fromHost,
                              int64_t fromPort);
    // Flow-store work of the heartbeat.
    void _idleCheck(double now);

    void setRelayWriterForTesting(RelayWriter writer);
    // Waits until both queues ran what was queued before.
    void drainForTesting();
    int64_t localPortCountForTesting();
    void setLocalPortCountForTesting(int64_t count);

    // QVUDPTunnelManagerDelegate: a reply for the flow with local port `toPort`.
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort) override;
    // QVNWUDPListenerDelegate
    using QVNWUDPListenerDelegate::udpListener;
    void udpListenerDidClose(QVNWUDPListener* listener, int64_t errorCode) override;
    void udpListener(QVNWUDPListener* listener, std::vector<uint8_t> didReceiveData,
                     const std::shared_ptr<QVNWUDPSocket>& fromSocket) override;
    // QVUDPProxyServerReceiverOwner (on the receiving threads)
    void relayDatagramsReceived(std::span<const QVUDPReceivedDatagram> batch) override;

    static int64_t logSectionOfClass() { return QVLogSectionSocks5Server; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    struct Datagram;

    QVUDPProxyServer();
    bool _restartLocalServer();
    void _handleRequest(Datagram datagram);
    int64_t _nextAvailableLocalPort();
    void _write(std::span<const uint8_t> payload, const std::string& fromHost, uint16_t fromPort,
                const std::string& toHost, int64_t toPort);
    void _closeAssociation(const std::string& clientHost);

    // Logs a dropped datagram's warning unless one for the same kind and
    // sender went out within the interval.
    void _warnDrop(const char* kind, const std::string& fromHost, const std::string& text);

    std::atomic<int64_t> serverPort_{kDefaultPort};
    // Guards the local port counter, the associations and the flow-store
    // work that must not interleave (find or make a flow, then name it).
    mutable std::mutex sessionLock_;
    int64_t localPortCount_ = 0;
    QueuePtr localRspQueue_;
    QueuePtr sessionQueue_;
    qv::NotificationCenter::Token notificationObserver_ = 0;
    std::atomic<bool> isRunning_{false};
    const std::shared_ptr<QVUDPFlowStore> flowStore_;

    mutable std::mutex receiverLock_;  // guards the receivers, the interface and the writer
    std::optional<std::string> interface_;
    std::shared_ptr<QVUDPProxyServerReceiver> udpSocket_;
    std::shared_ptr<QVNWUDPListener> udpListener_;
    RelayWriter relayWriter_;

    // Live associations per canonical client address; under sessionLock_.
    std::unordered_map<std::string, uint64_t> associations_;
};
