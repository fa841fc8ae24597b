#pragma once
// QVNWUDPListener: the local SOCKS5 UDP relay's receiving port on the
// network-framework family. That family's UDP listener offers one connection
// per remote endpoint rather than a datagram socket; this class turns it back
// into datagrams received from a host and port and datagrams sent to a host
// and port. Each remote endpoint that sent something has a per-client
// QVNWUDPSocket, keyed "host:port"; an entry whose last send (or creation)
// is more than 60 s old goes at the next heartbeat, and the endpoint's next
// datagram makes a new one. A send to an endpoint without an entry is
// dropped.
//
// The listener, every per-client socket and every delegate callback run on
// the delegate queue given at creation; `sendData` and `close` may come from
// any queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "NotificationCenter.h"
#include "QVNWUDPSocket.h"

namespace qv::detail {
class NWListener;
enum class NWListenerState : int32_t;
}  // namespace qv::detail

class QVNWUDPListener;

class QVNWUDPListenerDelegate {
public:
    virtual ~QVNWUDPListenerDelegate() = default;
    // The current listener failed or was cancelled (error code, 0 for none).
    virtual void udpListenerDidClose(QVNWUDPListener* listener, int64_t errorCode) = 0;
    // One datagram from the client behind `fromSocket` (its connected host
    // and port name the sender).
    virtual void udpListener(QVNWUDPListener* listener, std::vector<uint8_t> didReceiveData,
                             const std::shared_ptr<QVNWUDPSocket>& fromSocket) = 0;
    // The listener is ready on that port.
    virtual void udpListener(QVNWUDPListener* /*listener*/, uint16_t /*onPort*/) {}
};

class QVNWUDPListener : public QVUDPSocketDelegate,
                        public std::enable_shared_from_this<QVNWUDPListener> {
public:
    using QueuePtr = qv::dispatch::QueuePtr;

    // Seconds an entry lives past its last send or its creation.
    static constexpr double kEntryLifetime = 60.0;

    static std::shared_ptr<QVNWUDPListener> create(std::weak_ptr<QVNWUDPListenerDelegate> delegate,
                                                   QueuePtr delegateQueue);
    ~QVNWUDPListener() override;
    QVNWUDPListener(const QVNWUDPListener&) = delete;
    QVNWUDPListener& operator=(const QVNWUDPListener&) = delete;

    // On the address of `interface` (as a stream listener reads it: an
    // address, an interface name, "localhost"), the IPv4 one when it has
    // both; none is every local address of both families ("::"). 0 lets the
    // system choose. Answers whether a listener was created (never for an
    // interface without a local address): a port in use shows up as
    // `udpListenerDidClose` once it fails.
    bool bindToPort(int64_t port, const std::optional<std::string>& interface = std::nullopt);
    bool bindToRandomPort() { return bindToPort(0); }
    void sendData(std::span<const uint8_t> data, const std::string& host, int64_t port);
    void close();

    std::optional<std::string> host() const;
    std::optional<std::string> localHost() const { return host(); }
    // The current listener's port, or -1 without one (or before it is bound).
    int64_t port() const;
    int64_t localPort() const { return port(); }
    std::optional<std::string> connectedHost() const { return std::nullopt; }
    int64_t connectedPort() const { return -1; }
    bool isClosed() const;
    // Live per-client entries (tests and diagnostics).
    size_t connectionCount() const;

    std::shared_ptr<QVNWUDPListenerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVNWUDPListenerDelegate> delegate);

    // The heartbeat's work: entries older than their lifetime go.
    void _connectionsCheck(double now);

    // QVUDPSocketDelegate (the per-client sockets)
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                           const std::optional<QVError>& error) override;
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

private:
    struct Entry {
        std::shared_ptr<QVNWUDPSocket> socket;
        double lastActive = 0;
    };
    using Listener = std::shared_ptr<qv::detail::NWListener>;

    QVNWUDPListener() = default;
    void stateChanged(const Listener& listener, qv::detail::NWListenerState state,
                      const std::optional<QVError>& error);
    void accepted(const Listener& listener, std::shared_ptr<qv::detail::NWConnection> connection);
    void removeEntryOf(QVUDPSocketProtocol* socket);

    QueuePtr delegateQueue_;
    qv::NotificationCenter::Token notificationObserver_ = 0;

    mutable std::mutex stateLock_;  // guards everything below
    Listener listener_;
    bool closed_ = true;
    int32_t lastState_ = 0;
    std::optional<std::string> localEndpointHost_;
    std::unordered_map<std::string, Entry> connections_;
    std::weak_ptr<QVNWUDPListenerDelegate> delegate_;
};
