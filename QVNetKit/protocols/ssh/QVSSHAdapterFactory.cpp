#include "QVSSHAdapterFactory.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QVFailAdapterSocket.h"
#include "QVPolicyTCPSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVQueueManager.h"
#include "QVSSHHostKey.h"
#include "QVSSHKeyPair.h"
#include "QVTimerManager.h"

namespace {

double engineTime() { return QVTimerManager::sharedInstance().time(); }

std::mutex gKnownHostsPathMutex;
std::optional<std::string> gKnownHostsPath;

}  // namespace

void QVSSHAdapterFactory::setKnownHostsPath(std::optional<std::string> path) {
    std::lock_guard lock(gKnownHostsPathMutex);
    gKnownHostsPath = std::move(path);
}

std::optional<std::string> QVSSHAdapterFactory::knownHostsPath() {
    std::lock_guard lock(gKnownHostsPathMutex);
    return gKnownHostsPath;
}

std::shared_ptr<QVSSHAdapterFactory> QVSSHAdapterFactory::initWithHost(
    std::string host, int64_t port, std::string username, std::string password,
    const QVPolicyTransferOptions& transferOptions) {
    std::shared_ptr<QVSSHAdapterFactory> factory(new QVSSHAdapterFactory());
    factory->chainsOwnTransport = true;
    factory->setServerHost(host);
    factory->serverPort = port;
    factory->username_ = std::move(username);
    factory->password_ = std::move(password);
    factory->privateKey_ = transferOptions.privateKey;
    factory->timeout_ =
        transferOptions.idle_timeout != 0 ? transferOptions.idle_timeout : kDefaultIdleTimeout;
    factory->pinsHostKey_ =
        transferOptions.serverFingerprintConfigured || !transferOptions.fingerPrints.empty();
    for (const auto& pin : transferOptions.fingerPrints) {
        if (auto digest = ssh_host_key_pin_digest(pin)) factory->pinnedDigests_.insert(*digest);
    }
    if (!factory->pinsHostKey_)
        factory->knownHosts_ = std::make_shared<QVSSHKnownHosts>(knownHostsPath());
    factory->sessionQueue_ = QVQueueManager::createQueueWithLabel("QV.SSH.SessionQueue." + host);

    std::weak_ptr<QVAdapterFactory> weak = factory;
    factory->notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
            if (!self) return;
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->contains("time") || !(*object)["time"].is_number()) return;
            self->activeCheck((*object)["time"].get<double>());
        });
    factory->afterInitWithTransferOptions(transferOptions);
    return factory;
}

QVSSHAdapterFactory::~QVSSHAdapterFactory() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    // Sessions hold the factory only weakly; they end with it.
    if (session_) session_->disconnect();
    for (auto& retired : retiredSessions_) retired->disconnect();
}

std::shared_ptr<QVSSHAdapterFactory> QVSSHAdapterFactory::sharedSelf() {
    return std::static_pointer_cast<QVSSHAdapterFactory>(shared_from_this());
}

// ---- Requests ------------------------------------------------------------------------

std::shared_ptr<QVAdapterSocket> QVSSHAdapterFactory::getAdapterSocket() {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) return refused;
    lastChannel_ = engineTime();
    std::shared_ptr<QVAdapterSocket> socket;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { socket = makeSocketOnQueue(); });
    return socket;
}

std::shared_ptr<QVSSHAdapterSocket> QVSSHAdapterFactory::makeSocketOnQueue() {
    prepareSessionOnQueue();
    lastChannel_ = engineTime();
    if (!session_->isConnecting() && !session_->isConnected()) connectSessionOnQueue();
    auto socket = QVSSHAdapterSocket::initWithSession(session_, sharedSelf());
    socket->setName(name);
    channels_.push_back(socket);
    return socket;
}

void QVSSHAdapterFactory::getAdapterSocketAsync(QVAdapterSocketCompletion completion) {
    if (auto refused = adapterSocketRefusingUnsupportedChain()) {
        if (completion) completion(refused);
        return;
    }
    if (!completion) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    auto shared = std::make_shared<QVAdapterSocketCompletion>(std::move(completion));
    // Whether or not the server name resolved, the request waits for the
    // session; the waiting list belongs to the factory's queue.
    resolveServerThen([weak, shared] {
        auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
        if (!self) return;
        self->sessionQueue_->async([weak, shared] {
            auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
            if (!self) return;
            self->adapterBlocks_.push_back(std::move(*shared));
            self->startSessionOnQueue();
        });
    });
}

void QVSSHAdapterFactory::startSessionOnQueue() {
    prepareSessionOnQueue();
    lastChannel_ = engineTime();
    if (session_->isConnected())
        returnBlocksOnQueue();
    else if (!session_->isConnecting())
        connectSessionOnQueue();
}

void QVSSHAdapterFactory::returnBlocksOnQueue() {
    auto waiting = std::move(adapterBlocks_);
    adapterBlocks_.clear();
    for (auto& completion : waiting) completion(makeSocketOnQueue());
}

// ---- The session ---------------------------------------------------------------------

void QVSSHAdapterFactory::prepareSessionOnQueue() {
    const std::string route = upstreamRouteSignature().value_or(std::string());
    if (session_ && sessionRoute_ != route) {
        // The upstream now leads elsewhere: new connections get a new session,
        // running ones keep the old one until they end.
        auto old = std::move(session_);
        session_.reset();
        if (sessionCarriesChannels(old))
            retiredSessions_.push_back(std::move(old));
        else
            old->disconnect();
    }
    if (session_) return;
    session_ = QVSSHSession::initWithHost(serverHost(), static_cast<uint16_t>(serverPort),
                                          username_, QVSSHSessionOptions{}, sharedSelf());
    sessionRoute_ = route;
}

bool QVSSHAdapterFactory::sessionCarriesChannels(
    const std::shared_ptr<QVSSHSession>& session) const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [&](const auto& socket) { return socket->sshSession() == session; });
}

void QVSSHAdapterFactory::connectSessionOnQueue() {
    auto upstream = underlyingProxyFactory();
    if (!upstream) {
        session_->connectWithTimeout(kConnectTimeout);
        return;
    }
    // The session rides a stream socket through the upstream policy.
    session_->connectWithTimeout(kConnectTimeout,
                                 QVPolicyTCPSocket::transportSocketWithFactory(upstream, 1));
}

void QVSSHAdapterFactory::activeCheck(double time) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    sessionQueue_->async([weak, time] {
        auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
        if (!self) return;
        if (self->channels_.empty() && time - self->lastChannel_.load() > double(self->timeout_) &&
            self->session_ && self->session_->isConnected()) {
            QVLOG_SOURCE(*self, QVLogLevelVerbose, "SSH %s idle for %lld s, closing the session",
                         self->session_->description().c_str(), (long long)self->timeout_);
            self->session_->disconnect();
        }
        std::erase_if(self->retiredSessions_, [&](const std::shared_ptr<QVSSHSession>& retired) {
            if (self->sessionCarriesChannels(retired)) return false;
            retired->disconnect();
            return true;
        });
    });
}

void QVSSHAdapterFactory::SSHAdapterSocketDidDisconnect(QVSSHAdapterSocket* socket) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    sessionQueue_->async([weak, socket] {
        auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
        if (!self) return;
        self->lastChannel_ = engineTime();
        std::erase_if(self->channels_, [socket](const auto& s) { return s.get() == socket; });
    });
}

std::shared_ptr<QVSSHSession> QVSSHAdapterFactory::session() {
    std::shared_ptr<QVSSHSession> current;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { current = session_; });
    return current;
}

std::vector<std::shared_ptr<QVSSHAdapterSocket>> QVSSHAdapterFactory::channels() {
    std::vector<std::shared_ptr<QVSSHAdapterSocket>> list;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_, [&] { list = channels_; });
    return list;
}

size_t QVSSHAdapterFactory::adapterBlocksCount() {
    size_t count = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { count = adapterBlocks_.size(); });
    return count;
}

size_t QVSSHAdapterFactory::retiredSessionsCount() {
    size_t count = 0;
    QVQueueManager::executeOnInstanceQueueSynchronizedly(sessionQueue_,
                                                         [&] { count = retiredSessions_.size(); });
    return count;
}

// ---- Session delegate (on the SSH session's queue) --------------------------------

void QVSSHAdapterFactory::sessionDidNegotiateWithHMAC(QVSSHSession*,
                                                      const std::optional<std::string>& hmac,
                                                      const std::optional<std::string>& cipher,
                                                      const std::optional<std::string>& kex) {
    QVLOG_SOURCE(*this, QVLogLevelVerbose,
                 "Session connecting with [HMAC] %s, [Cipher] %s, [Algm] %s",
                 hmac.value_or("(null)").c_str(), cipher.value_or("(null)").c_str(),
                 kex.value_or("(null)").c_str());
}

void QVSSHAdapterFactory::sessionDidReceiveIssueBanner(QVSSHSession*, const std::string& banner) {
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Session received banner %s",
                 QVLogManager::boundedString(banner, 256).c_str());
}

void QVSSHAdapterFactory::sessionDidReceiveServerBanner(QVSSHSession*,
                                                        const std::string& serverBanner,
                                                        const std::string& clientBanner,
                                                        int protocolVersion) {
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Session info [SB] %s, [CB] %s, [V] %d",
                 QVLogManager::boundedString(serverBanner, 256).c_str(),
                 QVLogManager::boundedString(clientBanner, 256).c_str(), protocolVersion);
}

bool QVSSHAdapterFactory::sessionShouldTrustHostKey(QVSSHSession*,
                                                    const std::shared_ptr<QVSSHHostKey>& hostKey) {
    const std::string type = hostKey->typeName();
    const std::string fingerprint = hostKey->sha256Fingerprint();
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "Session host info [FP] %s %s", type.c_str(),
                 fingerprint.c_str());
    if (!pinsHostKey_) return trustsKeySeenFirst(*hostKey);
    const std::string server = QVLogManager::boundedString(serverHost(), 253);
    if (pinnedDigests_.empty()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "SSH %s:%ld refused: server-fingerprint has no usable entry, so no host key "
                     "can be trusted (server offered %s %s)",
                     server.c_str(), long(serverPort), type.c_str(), fingerprint.c_str());
        return false;
    }
    if (pinnedDigests_.count(hostKey->sha256Digest())) return true;
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "SSH %s:%ld refused: host key %s %s is not in server-fingerprint", server.c_str(),
                 long(serverPort), type.c_str(), fingerprint.c_str());
    return false;
}

bool QVSSHAdapterFactory::trustsKeySeenFirst(const QVSSHHostKey& hostKey) {
    const std::string server = QVLogManager::boundedString(serverHost(), 253);
    const std::string type = hostKey.typeName();
    const std::string fingerprint = hostKey.sha256Fingerprint();
    const std::string file = knownHosts_->path().value_or("(memory)");
    const auto result = knownHosts_->check(serverHost(), serverPort, type, hostKey.sha256Digest());
    switch (result.verdict) {
        case QVSSHKnownHosts::Verdict::Known:
            return true;
        case QVSSHKnownHosts::Verdict::Pinned:
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "SSH %s:%ld: first connection, host key %s %s is now trusted for this "
                         "server (%s)",
                         server.c_str(), long(serverPort), type.c_str(), fingerprint.c_str(),
                         knownHosts_->path() ? file.c_str()
                                             : "kept in memory only: no known-hosts file is set");
            return true;
        case QVSSHKnownHosts::Verdict::Changed:
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "SSH %s:%ld refused: the host key changed: the server offered %s %s, "
                         "%s %s is known for it (%s). If the server's key was replaced on "
                         "purpose, remove its line from the known-hosts file or set "
                         "server-fingerprint",
                         server.c_str(), long(serverPort), type.c_str(), fingerprint.c_str(),
                         result.known->keyType.c_str(),
                         ssh_known_hosts_fingerprint(result.known->digest).c_str(), file.c_str());
            return false;
        case QVSSHKnownHosts::Verdict::Failed:
            break;
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "SSH %s:%ld refused: host key %s %s cannot be checked: %s", server.c_str(),
                 long(serverPort), type.c_str(), fingerprint.c_str(), result.reason.c_str());
    return false;
}

bool QVSSHAdapterFactory::sessionAuthenticateWithAllowedMethods(
    QVSSHSession* session, const std::vector<std::string>& methods, bool) {
    auto allows = [&](const char* method) {
        return std::find(methods.begin(), methods.end(), method) != methods.end();
    };
    if (allows("password") && !password_.empty()) {
        std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
        session->authenticateWithAskPassword([weak] {
            auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
            return self ? self->password_ : std::string();
        });
    } else if (allows("publickey") && !privateKey_.empty()) {
        QVError error;
        auto keyPair = QVSSHKeyPair::initWithBase64(privateKey_, nullptr, &error);
        if (!keyPair)
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Session fail with key check: %s",
                         error.message.c_str());
        session->authenticateWithKeyPair(std::move(keyPair));
    } else {
        session->disconnect();
    }
    return true;
}

void QVSSHAdapterFactory::sessionDidAuthenticateUser(QVSSHSession*,
                                                     const std::optional<std::string>&) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    sessionQueue_->async([weak] {
        if (auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock()))
            self->returnBlocksOnQueue();
    });
}

void QVSSHAdapterFactory::sessionDidDisconnectWithError(QVSSHSession* session,
                                                        const std::optional<QVError>& error) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Session disconnected with %s",
                 error ? error->message.c_str() : "(null)");
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    sessionQueue_->async([weak, session] {
        auto self = std::static_pointer_cast<QVSSHAdapterFactory>(weak.lock());
        if (!self) return;
        std::erase_if(self->retiredSessions_,
                      [session](const auto& retired) { return retired.get() == session; });
        // A request that came after the loss may have started the next
        // connection already; its waiters belong to that one.
        if (self->session_.get() != session || !session->isDisconnected()) return;
        // The session object stays; the next request connects it again.
        auto waiting = std::move(self->adapterBlocks_);
        self->adapterBlocks_.clear();
        for (auto& completion : waiting) {
            auto fail = std::make_shared<QVFailAdapterSocket>();
            fail->setName(self->name);
            completion(fail);
        }
    });
}
