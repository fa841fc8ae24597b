#include "QVProxyServerManager.h"

#include <chrono>

#include "NotificationCenter.h"
#include "QVProxySocket.h"
#include "QVQueueManager.h"

namespace {

void onQueue(const std::function<void()>& block) {
    QVQueueManager::executeOnQueueSynchronizedly(block);
}

}  // namespace

QVProxyServerManager& QVProxyServerManager::sharedInstance() {
    // Never destroyed: restart timers may still reach it while the process ends.
    static auto* shared = new std::shared_ptr<QVProxyServerManager>(create());
    return **shared;
}

std::shared_ptr<QVProxyServerManager> QVProxyServerManager::create() {
    return std::shared_ptr<QVProxyServerManager>(new QVProxyServerManager());
}

void QVProxyServerManager::setTunnelManagerForTesting(std::shared_ptr<QVTunnelManager> manager) {
    onQueue([&] { tunnelManager_ = std::move(manager); });
}

void QVProxyServerManager::setProcessLookupNeeds(
    std::shared_ptr<const QVProcessLookupNeeds> needs) {
    onQueue([&] {
        processLookupNeeds_ = std::move(needs);
        for (const auto& server : {http_.server, socks5_.server, localHTTPProxyServer_}) {
            if (server) server->setProcessLookupNeeds(processLookupNeeds_);
        }
    });
}

std::shared_ptr<QVAuthArray> QVProxyServerManager::authArrayFromCredentials(
    const std::vector<std::string>& credentials) {
    auto auths = std::make_shared<QVAuthArray>();
    bool added = false;
    for (const auto& text : credentials) {
        const size_t colon = text.find(':');
        std::string user = text.substr(0, colon);
        if (user.empty()) continue;
        std::optional<std::string> password;
        if (colon != std::string::npos) password = text.substr(colon + 1);
        auths->addAuth(QVAuth(std::move(user), std::move(password)));
        added = true;
    }
    return added ? auths : nullptr;
}

std::shared_ptr<QVProxyServer> QVProxyServerManager::makeServer(bool socks5,
                                                                const std::string& address,
                                                                int64_t port) {
    // Only the socket-package listeners exist here; the network-framework
    // setting has no second kind to choose.
    std::weak_ptr<QVProxyServerDelegate> self = weak_from_this();
    std::shared_ptr<QVProxyServer> server;
    if (socks5) {
        server = std::make_shared<QVGCDSocks5ProxyServer>(address, port, self);
    } else {
        server = std::make_shared<QVGCDHTTPProxyServer>(address, port, self);
    }
    if (tunnelManager_) server->setTunnelManagerForTesting(tunnelManager_);
    if (processLookupNeeds_) server->setProcessLookupNeeds(processLookupNeeds_);
    server->setOwnEndpoints(ownEndpoints_);
    return server;
}

// ---- Configuration -----------------------------------------------------------

void QVProxyServerManager::configure(Kind& kind, const std::string& address, int64_t port,
                                     const std::vector<std::string>& credentials) {
    kind.restartAttempts = 0;
    kind.credentials = credentials;
    kind.host = address == "*" ? "0.0.0.0" : address;
    kind.port = port;
    kind.desiredRunning = true;
    reconcile(kind);
}

void QVProxyServerManager::reconcile(Kind& kind) {
    if (!kind.desiredRunning) {
        requestStop(kind);
        return;
    }
    if (kind.stopPending) return;
    if (kind.server) {
        if (kind.server->address() == kind.host && kind.server->port() == kind.port) {
            kind.server->setAuthArray(authArrayFromCredentials(kind.credentials));
            return;
        }
        // The new listener is made when this one's stop notice arrives.
        kind.stopPending = true;
        auto server = kind.server;
        server->stop();
        return;
    }
    kind.server = makeServer(kind.socks5, kind.host, kind.port);
    kind.server->setAuthArray(authArrayFromCredentials(kind.credentials));
    auto server = kind.server;
    server->start();
    // A taken port makes the listener move on to a free one; the user asked
    // for that port (0 asks for any), so the move must not go unseen.
    if (kind.port != 0 && server->port() != kind.port)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s proxy port %ld is taken; listening on %ld instead",
                     kind.socks5 ? "SOCKS5" : "HTTP", static_cast<long>(kind.port),
                     static_cast<long>(server->port()));
}

void QVProxyServerManager::requestStop(Kind& kind) {
    if (!kind.server || kind.stopPending) return;
    kind.stopPending = true;
    auto server = kind.server;
    server->stop();
}

void QVProxyServerManager::proxyServerDidStop(QVProxyServer* server) {
    onQueue([&] {
        if (server == localHTTPProxyServer_.get()) {
            localHTTPProxyServer_.reset();
            return;
        }
        Kind* kind = server == http_.server.get()     ? &http_
                     : server == socks5_.server.get() ? &socks5_
                                                      : nullptr;
        if (!kind) return;
        // The listener stays alive until this notice has returned.
        auto stopped = std::move(kind->server);
        const bool pending = std::exchange(kind->stopPending, false);
        if (pending) {
            reconcile(*kind);
        } else if (kind->desiredRunning) {
            scheduleRestart(*kind);
        }
        qv::NotificationCenter::defaultCenter().post(kQVProxyServerStateChanged);
    });
}

void QVProxyServerManager::scheduleRestart(Kind& kind) {
    const uint64_t attempt = ++kind.restartAttempts;
    if (attempt > kMaxRestartAttempts) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "%s proxy listener stopped unexpectedly and did not come back after %lu "
                     "attempts; giving up until the next configuration change",
                     kind.name, static_cast<unsigned long>(attempt - 1));
        return;
    }
    const double delay = double(attempt) * kRestartStep;
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "%s proxy listener stopped unexpectedly; restarting in %.2fs (attempt %lu/5)",
                 kind.name, delay, static_cast<unsigned long>(attempt));
    std::weak_ptr<QVProxyServerManager> weak = weak_from_this();
    const bool socks5 = kind.socks5;
    qv::dispatch::Queue::global()->after(
        std::chrono::duration_cast<qv::dispatch::Duration>(std::chrono::duration<double>(delay)),
        [weak, socks5] {
            auto self = weak.lock();
            if (!self) return;
            onQueue([&] {
                Kind& kind = socks5 ? self->socks5_ : self->http_;
                if (kind.server || !kind.desiredRunning || kind.stopPending) return;
                self->reconcile(kind);
                std::weak_ptr<QVProxyServer> started = kind.server;
                if (!kind.server) return;
                // A listener that stays up this long resets the count.
                qv::dispatch::Queue::global()->after(
                    std::chrono::duration_cast<qv::dispatch::Duration>(
                        std::chrono::duration<double>(kRestartResetAfter)),
                    [weak = std::weak_ptr(self), started, socks5] {
                        auto manager = weak.lock();
                        if (!manager) return;
                        onQueue([&] {
                            Kind& current = socks5 ? manager->socks5_ : manager->http_;
                            auto server = started.lock();
                            if (server && server == current.server) current.restartAttempts = 0;
                        });
                    });
            });
        });
}

// ---- Operations --------------------------------------------------------------

void QVProxyServerManager::tryStartHTTPProxyServerWithInterface(
    const std::string& address, int64_t port, const std::vector<std::string>& authArray) {
    onQueue([&] { configure(http_, address, port, authArray); });
}
void QVProxyServerManager::reloadHTTPProxyWithInterface(const std::string& address, int64_t port,
                                                        const std::vector<std::string>& authArray) {
    tryStartHTTPProxyServerWithInterface(address, port, authArray);
}
void QVProxyServerManager::tryStartHTTPProxyServerWithInterface(const std::string& address,
                                                                int64_t port) {
    onQueue([&] { configure(http_, address, port, http_.credentials); });
}
void QVProxyServerManager::reloadHTTPProxyWithInterface(const std::string& address, int64_t port) {
    tryStartHTTPProxyServerWithInterface(address, port);
}
void QVProxyServerManager::tryStartHTTPProxyServer(bool notify) {
    onQueue([&] { tryStart(http_, notify); });
}
void QVProxyServerManager::stopHTTPProxyServer() {
    onQueue([&] {
        http_.desiredRunning = false;
        requestStop(http_);
    });
}

void QVProxyServerManager::tryStartSOCKS5ProxyServerWithInterface(
    const std::string& address, int64_t port, const std::vector<std::string>& authArray) {
    onQueue([&] { configure(socks5_, address, port, authArray); });
}
void QVProxyServerManager::reloadSOCKS5ProxyWithInterface(
    const std::string& address, int64_t port, const std::vector<std::string>& authArray) {
    tryStartSOCKS5ProxyServerWithInterface(address, port, authArray);
}
void QVProxyServerManager::tryStartSOCKS5ProxyServerWithInterface(const std::string& address,
                                                                  int64_t port) {
    onQueue([&] { configure(socks5_, address, port, socks5_.credentials); });
}
void QVProxyServerManager::reloadSOCKS5ProxyWithInterface(const std::string& address,
                                                          int64_t port) {
    tryStartSOCKS5ProxyServerWithInterface(address, port);
}
void QVProxyServerManager::tryStartSOCKS5ProxyServer(bool notify) {
    onQueue([&] { tryStart(socks5_, notify); });
}
void QVProxyServerManager::stopSOCKS5ProxyServer() {
    onQueue([&] {
        socks5_.desiredRunning = false;
        requestStop(socks5_);
    });
}

void QVProxyServerManager::tryStart(Kind& kind, bool notify) {
    const bool had = kind.server != nullptr;
    kind.desiredRunning = true;
    reconcile(kind);
    if (notify && !had && kind.server) {
        qv::NotificationCenter::defaultCenter().post(kQVProxyServerStateChanged);
    }
}

void QVProxyServerManager::stop() {
    onQueue([&] {
        if (auto local = std::move(localHTTPProxyServer_)) local->stop();
        http_.desiredRunning = false;
        socks5_.desiredRunning = false;
        requestStop(http_);
        requestStop(socks5_);
    });
}

void QVProxyServerManager::tryStartLocalHTTPProxyServer() {
    onQueue([&] {
        if (auto old = std::move(localHTTPProxyServer_)) old->stop();
        localHTTPProxyServer_ = makeServer(false, "localhost", 0);
        auto server = localHTTPProxyServer_;
        server->start();
    });
}

int64_t QVProxyServerManager::localHttpPort() {
    int64_t port = -1;
    onQueue([&] {
        if (localHTTPProxyServer_) port = localHTTPProxyServer_->port();
    });
    return port;
}

std::string QVProxyServerManager::httpInterface() {
    std::string address;
    onQueue([&] {
        if (http_.desiredRunning && http_.server) address = http_.server->address();
    });
    return address;
}
std::string QVProxyServerManager::socksInterface() {
    std::string address;
    onQueue([&] {
        if (socks5_.desiredRunning && socks5_.server) address = socks5_.server->address();
    });
    return address;
}
int64_t QVProxyServerManager::httpPort() {
    int64_t port = -1;
    onQueue([&] {
        if (http_.desiredRunning && http_.server) port = http_.server->port();
    });
    return port;
}
int64_t QVProxyServerManager::socksPort() {
    int64_t port = -1;
    onQueue([&] {
        if (socks5_.desiredRunning && socks5_.server) port = socks5_.server->port();
    });
    return port;
}
uint64_t QVProxyServerManager::restartAttempts(bool socks5) {
    uint64_t attempts = 0;
    onQueue([&] { attempts = (socks5 ? socks5_ : http_).restartAttempts; });
    return attempts;
}
