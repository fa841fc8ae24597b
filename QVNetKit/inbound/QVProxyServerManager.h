#pragma once
// The one owner of the engine's local listeners: the HTTP proxy listener,
// the SOCKS5 listener and a loopback-only HTTP listener. Per kind it keeps
// what the engine wants (address, port, credential texts, whether it should
// run), brings the running listener in line with it, and restarts a
// listener that stopped unexpectedly after a growing delay, five times at
// most until the next configuration. Credential texts "user:password" (the
// password is everything after the first colon) become the QVAuthArray the
// listener hands to every accepted leg.
//
// Every operation runs synchronously on the engine's shared processing queue
// (in place when already on it), where the listeners' starts, stops and stop
// notices run too; the restart timers only carry work back onto it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QVLogManager.h"
#include "QVProxyServer.h"

inline constexpr const char* kQVProxyServerStateChanged = "kQVProxyServerStateChanged";

class QVProxyServerManager : public QVProxyServerDelegate,
                             public QVLogProtocol,
                             public std::enable_shared_from_this<QVProxyServerManager> {
public:
    static QVProxyServerManager& sharedInstance();
    // A manager of its own (tests).
    static std::shared_ptr<QVProxyServerManager> create();

    void tryStartHTTPProxyServerWithInterface(const std::string& address, int64_t port,
                                              const std::vector<std::string>& authArray);
    void reloadHTTPProxyWithInterface(const std::string& address, int64_t port,
                                      const std::vector<std::string>& authArray);
    void tryStartHTTPProxyServerWithInterface(const std::string& address, int64_t port);
    void reloadHTTPProxyWithInterface(const std::string& address, int64_t port);
    void tryStartHTTPProxyServer(bool notify);
    void stopHTTPProxyServer();

    void tryStartSOCKS5ProxyServerWithInterface(const std::string& address, int64_t port,
                                                const std::vector<std::string>& authArray);
    void reloadSOCKS5ProxyWithInterface(const std::string& address, int64_t port,
                                        const std::vector<std::string>& authArray);
    void tryStartSOCKS5ProxyServerWithInterface(const std::string& address, int64_t port);
    void reloadSOCKS5ProxyWithInterface(const std::string& address, int64_t port);
    void tryStartSOCKS5ProxyServer(bool notify);
    void stopSOCKS5ProxyServer();

    void stop();
    void tryStartLocalHTTPProxyServer();
    int64_t localHttpPort();
    std::string httpInterface();
    std::string socksInterface();
    int64_t httpPort();
    int64_t socksPort();
    uint64_t restartAttempts(bool socks5);

    void proxyServerDidStop(QVProxyServer* server) override;

    // None for an empty list or one without a usable user name.
    static std::shared_ptr<QVAuthArray> authArrayFromCredentials(
        const std::vector<std::string>& credentials);

    // The endpoints every listener of this manager enters while it listens;
    // a request through any of them to any of them is refused, never dialled.
    const std::shared_ptr<QVOwnEndpoints>& ownEndpoints() const { return ownEndpoints_; }

    // What wants the process behind a loopback client, for every listener
    // made from now on and those running.
    void setProcessLookupNeeds(std::shared_ptr<const QVProcessLookupNeeds> needs);

    // Accepted legs go to this registry instead of the engine's (tests).
    void setTunnelManagerForTesting(std::shared_ptr<QVTunnelManager> manager);

    int64_t logSection() const override { return QVLogSectionHTTPServer; }

    static constexpr uint64_t kMaxRestartAttempts = 5;
    static constexpr double kRestartStep = 0.25;
    static constexpr double kRestartResetAfter = 10.0;

private:
    QVProxyServerManager() = default;

    // What one listener kind wants and has.
    struct Kind {
        const char* name;
        bool socks5;
        std::shared_ptr<QVProxyServer> server;
        std::string host;
        int64_t port = 0;
        std::vector<std::string> credentials;
        bool desiredRunning = false;
        bool stopPending = false;
        uint64_t restartAttempts = 0;
    };

    void configure(Kind& kind, const std::string& address, int64_t port,
                   const std::vector<std::string>& credentials);
    void reconcile(Kind& kind);
    void requestStop(Kind& kind);
    void scheduleRestart(Kind& kind);
    std::shared_ptr<QVProxyServer> makeServer(bool socks5, const std::string& address,
                                              int64_t port);
    void tryStart(Kind& kind, bool notify);

    Kind http_{"HTTP", false, {}, {}, 0, {}, false, false, 0};
    Kind socks5_{"SOCKS5", true, {}, {}, 0, {}, false, false, 0};
    std::shared_ptr<QVProxyServer> localHTTPProxyServer_;
    std::shared_ptr<QVTunnelManager> tunnelManager_;
    std::shared_ptr<const QVProcessLookupNeeds> processLookupNeeds_;
    const std::shared_ptr<QVOwnEndpoints> ownEndpoints_ = std::make_shared<QVOwnEndpoints>();
};
