#include "QVComServerManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "GCDStreamSocket.h"
#include "QVComServerSession.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"

// Forwards the listeners' and sessions' callbacks: both sockets and
// sessions hold their delegate weakly, and the manager itself lives for the
// whole process outside any shared pointer.
struct QVComServerManager::Listener : GCDStreamSocketDelegate, QVComServerSessionDelegate {
    explicit Listener(QVComServerManager* owner) : owner(owner) {}
    void socketDidAcceptNewSocket(GCDStreamSocket* listener,
                                  std::shared_ptr<GCDStreamSocket> socket) override {
        owner->acceptNewSocket(listener, std::move(socket));
    }
    void sessionDidClose(QVComServerSession* session) override { owner->sessionDidClose(session); }
    QVComServerManager* owner;
};

QVComServerManager& QVComServerManager::sharedInstance() {
    static QVComServerManager* instance = new QVComServerManager();
    return *instance;
}

QVComServerManager::QVComServerManager()
    : queue_(QVQueueManager::createQueueWithLabel("QVVY.Communication.Server")),
      processQueue_(QVQueueManager::createQueueWithLabel("QVVY.Communication.Server.Process")),
      listener_(std::make_shared<Listener>(this)) {}

bool QVComServerManager::isLoopbackHost(std::string_view host) {
    if (host.empty()) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.starts_with("127.") && QVNetworkUtils::isIPv4(host)) return true;
    if (host == "::1") return true;
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower == "localhost";
}

bool QVComServerManager::canStartRemoteWithAddress(const std::string& host, int64_t port,
                                                   const std::string& password,
                                                   std::string* reason) {
    if (port <= 0) {
        if (reason)
            *reason = "COM remote listener " + (host.empty() ? std::string("127.0.0.1") : host) +
                      ":" + std::to_string(port) + " is invalid; set a valid external-access port.";
        return false;
    }
    if (port > 65535) {
        if (reason)
            *reason = "COM remote listener " + host + ":" + std::to_string(port) +
                      " is invalid; set a valid external-access port.";
        return false;
    }
    if (isLoopbackHost(host) || (!password.empty() && password != QV_COM_DEFAULT_PASSWORD))
        return true;
    if (reason)
        *reason = "COM remote listener " + host + ":" + std::to_string(port) +
                  " requires an explicit non-default external-access password; local loopback "
                  "may use QV_COM_DEFAULT_PASSWORD, but remote listeners must not rely on the "
                  "compiled default password.";
    return false;
}

void QVComServerManager::startLocalWithSocketPath(const std::string& path) {
    if (!localUrlString_.empty() && localUrlString_ != path && localSocket_) {
        auto old = takeLocked(localSocket_);
        old->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        old->disconnect();
    }
    if (localSocket_) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) && !S_ISREG(st.st_mode)) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Refusing to unlink non-socket path");
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Refusing to unlink non-socket path: %s",
                         path.c_str());
            return;
        }
        ::unlink(path.c_str());
    }
    auto socket = GCDStreamSocket::create(listener_, queue_);
    socket->setAutoDisconnectOnClosedReadStream(false);
    {
        std::lock_guard lock(listenersLock_);
        localSocket_ = socket;
    }
    QVError error;
    if (socket->acceptOnUrl(path, &error)) {
        localUrlString_ = path;
    } else {
        // A listener that failed is not kept: the next start tries again.
        takeLocked(localSocket_);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Local communication listener failed");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Local communication listener error: %s",
                     QVLogManager::errorSummary(error, 160).c_str());
    }
}

void QVComServerManager::startWithAddress(const std::string& host, int64_t port,
                                          const std::string& password) {
    stop();
    std::string reason;
    if (!canStartRemoteWithAddress(host, port, password, &reason)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "COM remote listener configuration rejected");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "COM remote listener detail: %s", reason.c_str());
        return;
    }
    auto socket = GCDStreamSocket::create(listener_, queue_);
    socket->setAutoDisconnectOnClosedReadStream(false);
    {
        std::lock_guard lock(listenersLock_);
        host_ = host;
        port_ = port;
        password_ = password;
        listenSocket_ = socket;
    }
    std::string where = host;
    if (where.size() > 2 && where.front() == '[' && where.back() == ']')
        where = where.substr(1, where.size() - 2);
    QVError error;
    const bool ok = where == "0.0.0.0" ? socket->acceptOnPort(uint16_t(port), &error)
                                       : socket->acceptOnInterface(where, uint16_t(port), &error);
    if (!ok) {
        // Not kept, so remote access is never reported open while nothing
        // listens.
        takeLocked(listenSocket_);
        QVLOG_SOURCE(*this, QVLogLevelWarning, "COM socket listener failed");
        QVLOG_SOURCE(*this, QVLogLevelTrace, "COM socket listener %s:%ld error: %s",
                     QVLogManager::boundedString(host, 253).c_str(), long(port),
                     QVLogManager::errorSummary(error, 160).c_str());
    }
}

void QVComServerManager::reloadExternalAccess(const std::optional<std::string>& url,
                                              const std::optional<std::string>& /*socketPath*/) {
    stop();
    if (!url) return;
    auto parts = qv::detail::parseURL(*url);
    if (!parts) parts = qv::detail::URLParts{};
    startWithAddress(parts->host, parts->port, parts->password);
}

void QVComServerManager::stop() {
    if (auto old = takeLocked(listenSocket_)) {
        old->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        old->disconnect();
    }
}

std::shared_ptr<GCDStreamSocket> QVComServerManager::takeLocked(
    std::shared_ptr<GCDStreamSocket>& field) {
    std::lock_guard lock(listenersLock_);
    return std::move(field);
}

void QVComServerManager::terminate() {
    std::vector<std::shared_ptr<QVComServerSession>> copy;
    {
        std::lock_guard lock(monitor_);
        copy.swap(sessions_);
    }
    for (auto& session : copy) session->stop();
    stop();
    if (auto old = takeLocked(localSocket_)) {
        old->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        old->disconnect();
    }
}

bool QVComServerManager::remoteEnabled() const {
    std::lock_guard lock(listenersLock_);
    return listenSocket_ != nullptr;
}

uint16_t QVComServerManager::remoteListenPort() const {
    std::shared_ptr<GCDStreamSocket> socket;
    {
        std::lock_guard lock(listenersLock_);
        socket = listenSocket_;
    }
    return socket ? socket->localPort() : 0;
}

std::vector<std::shared_ptr<QVComServerSession>> QVComServerManager::sessions() const {
    std::lock_guard lock(monitor_);
    return sessions_;
}

void QVComServerManager::acceptNewSocket(GCDStreamSocket* listener,
                                         std::shared_ptr<GCDStreamSocket> socket) {
    std::shared_ptr<QVComServerSession> session;
    bool remote;
    bool local;
    std::string password;
    {
        // The engine's lifecycle swaps listeners while accepts arrive here.
        std::lock_guard lock(listenersLock_);
        remote = listenSocket_ && listener == listenSocket_.get();
        local = localSocket_ && listener == localSocket_.get();
        password = password_;
    }
    if (remote) {
        session = QVComServerSession::initWithSocket(socket, password, processQueue_);
    } else if (local) {
        session = QVComServerSession::initWithLocalSocket(socket, processQueue_);
    } else {
        socket->disconnect();
        return;
    }
    {
        std::lock_guard lock(monitor_);
        sessions_.push_back(session);
    }
    session->setDelegate(listener_);
}

void QVComServerManager::sessionDidClose(QVComServerSession* session) {
    std::shared_ptr<QVComServerSession> dropped;
    {
        std::lock_guard lock(monitor_);
        auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const auto& s) { return s.get() == session; });
        if (it == sessions_.end()) return;
        dropped = std::move(*it);
        sessions_.erase(it);
    }
    // `dropped` may be the last reference: let it go outside the monitor.
}
