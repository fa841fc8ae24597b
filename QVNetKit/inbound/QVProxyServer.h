#pragma once
// Local listeners: each accepts client TCP connections on one address and
// port, wraps every accepted socket in the inbound leg of its protocol and
// hands the leg to the tunnel registry. `start` and `stop` run on the
// engine's shared processing queue (in place when already on it), and so do
// the listening socket's callbacks; every accepted connection gets a serial
// queue of its own. Exactly one stop notice follows each start: after
// `stop`, after a failed start, or when the listening socket closes.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Dispatch.h"
#include "GCDStreamSocket.h"
#include "QVAuth.h"
#include "QVLogManager.h"
#include "QVOwnEndpoints.h"

class QVProxyServer;
class QVProxySocket;
struct QVProcessLookupNeeds;
class QVTCPSocketProtocol;
class QVTunnelManager;
class QVUDPProxyServer;

class QVProxyServerDelegate {
public:
    virtual ~QVProxyServerDelegate() = default;
    virtual void proxyServerDidStop(QVProxyServer* server) = 0;
};

class QVProxyServer : public QVLogProtocol {
public:
    QVProxyServer(std::string address, int64_t port, std::weak_ptr<QVProxyServerDelegate> delegate);
    ~QVProxyServer() override = default;

    virtual void start() {}
    virtual void stop() {}
    virtual void handleNewSocket(std::shared_ptr<QVTCPSocketProtocol> /*socket*/) {}

    // The bound port once started (0 becomes the system's choice, a port
    // conflict the next free port).
    int64_t port() const { return port_.load(); }
    const std::string& address() const { return address_; }
    std::string type;
    std::shared_ptr<QVAuthArray> authArray() const { return std::atomic_load(&authArray_); }
    void setAuthArray(std::shared_ptr<QVAuthArray> auths) { std::atomic_store(&authArray_, auths); }
    // What wants the process behind a loopback client; every accepted leg
    // gets it. Unset: looked up at once, as before the needs were known.
    void setProcessLookupNeeds(std::shared_ptr<const QVProcessLookupNeeds> needs) {
        std::atomic_store(&processLookupNeeds_, std::move(needs));
    }

    // The set this listener enters its bound endpoints into while it
    // listens, and which its connections' tunnels never dial DIRECT: its
    // own unless the listener manager shares one among its listeners. Set
    // before `start`.
    void setOwnEndpoints(std::shared_ptr<QVOwnEndpoints> endpoints) {
        std::atomic_store(&ownEndpoints_, std::move(endpoints));
    }
    std::shared_ptr<QVOwnEndpoints> ownEndpoints() const {
        return std::atomic_load(&ownEndpoints_);
    }

    // The registry accepted legs go to; the engine's own unless a test sets
    // one.
    void setTunnelManagerForTesting(std::shared_ptr<QVTunnelManager> manager) {
        tunnelManager_ = std::move(manager);
    }

    int64_t logSection() const override { return QVLogSectionHTTPServer; }

protected:
    // Hands the leg to the tunnel registry, or refuses a client whose
    // address cannot be read.
    void didAcceptNewSocket(const std::shared_ptr<QVProxySocket>& leg);
    void setPort(int64_t port) { port_ = port; }
    // Where the listener binds: every address of both families for
    // "0.0.0.0", else the configured address or interface.
    std::optional<std::string> listenInterface() const {
        if (address_ == "0.0.0.0") return std::nullopt;
        return address_;
    }
    // Counts the client under its source address, or refuses it when that
    // source holds more than its share (see QVInboundAdmission).
    bool admit(const std::shared_ptr<QVProxySocket>& leg, const std::string& source);

    std::string address_;
    std::atomic<int64_t> port_;
    std::weak_ptr<QVProxyServerDelegate> delegate_;

private:
    std::shared_ptr<QVAuthArray> authArray_;
    std::shared_ptr<const QVProcessLookupNeeds> processLookupNeeds_;
    std::shared_ptr<QVTunnelManager> tunnelManager_;
    std::shared_ptr<QVOwnEndpoints> ownEndpoints_ = std::make_shared<QVOwnEndpoints>();
};

// The listener on the engine's own asynchronous socket package.
class QVGCDProxyServer : public QVProxyServer,
                         public GCDStreamSocketDelegate,
                         public std::enable_shared_from_this<QVGCDProxyServer> {
public:
    using QVProxyServer::QVProxyServer;

    static constexpr int kPortAttempts = 20;

    void start() override;
    void stop() override;

    qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(
        std::span<const uint8_t> address, GCDStreamSocket* listener) override;
    void socketDidAcceptNewSocket(GCDStreamSocket* listener,
                                  std::shared_ptr<GCDStreamSocket> newSocket) override;
    void socketDidDisconnect(GCDStreamSocket* socket, const std::optional<QVError>& error) override;

private:
    void startOnQueue();
    void stopOnQueue();
    void notifyStop();
    void dropListenSocket();
    void forgetOwnEndpoints();

    std::shared_ptr<GCDStreamSocket> listenSocket_;
    // The bound endpoints' entry in the own-endpoints set, 0 for none.
    uint64_t ownEndpointsHandle_ = 0;
    bool didNotifyStop_ = false;
    qv::dispatch::QueuePtr nextQueue_;
};

class QVGCDHTTPProxyServer : public QVGCDProxyServer {
public:
    using QVGCDProxyServer::QVGCDProxyServer;
    void handleNewSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override;
};

// The SOCKS5 listener, with the UDP relay server that serves its clients'
// associations. The relay binds the configured port on the listener's own
// addresses before the TCP side starts (a client must not find it where the
// TCP side does not listen), keeps it when the TCP side moves to another port
// on a conflict, and stops before the TCP side stops.
class QVGCDSocks5ProxyServer : public QVGCDProxyServer {
public:
    using QVGCDProxyServer::QVGCDProxyServer;
    void start() override;
    void stop() override;
    void handleNewSocket(std::shared_ptr<QVTCPSocketProtocol> socket) override;
    int64_t logSection() const override { return QVLogSectionSocks5Server; }

    // Made on first use, not started.
    std::shared_ptr<QVUDPProxyServer> udpServer();
    void setUdpServer(std::shared_ptr<QVUDPProxyServer> server);

private:
    std::mutex udpServerLock_;
    std::shared_ptr<QVUDPProxyServer> udpServer_;
};
