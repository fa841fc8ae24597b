#include "QVGCDTCPSocket.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "GCDStreamSocketImpl.h"
#include "QVEngineFacts.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "SocketHelpers.h"

namespace {

std::string describe(const QVError& error) {
    return error.domain + " " + std::to_string(error.code) + " \"" + error.message + "\"";
}

QVError posixError(int code, const char* description) {
    return QVError{"NSPOSIXErrorDomain", code, description};
}

}  // namespace

std::shared_ptr<QVGCDTCPSocket> QVGCDTCPSocket::create() { return createWithSocket(nullptr); }

std::shared_ptr<QVGCDTCPSocket> QVGCDTCPSocket::createWithSocket(
    std::shared_ptr<GCDStreamSocket> socket) {
    return createWithSocket(std::move(socket), QVQueueManager::getNewSerialQueue());
}

std::shared_ptr<QVGCDTCPSocket> QVGCDTCPSocket::createWithSocket(
    std::shared_ptr<GCDStreamSocket> socket, QueuePtr queue) {
    std::shared_ptr<QVGCDTCPSocket> s(new QVGCDTCPSocket());
    s->setUp(std::move(socket), std::move(queue));
    return s;
}

void QVGCDTCPSocket::setUp(std::shared_ptr<GCDStreamSocket> socket, QueuePtr queue) {
    {
        std::lock_guard lock(mutex_);
        queue_ = queue;
    }
    pendingWrites_.clear();
    std::weak_ptr<GCDStreamSocketDelegate> self(
        std::static_pointer_cast<GCDStreamSocketDelegate>(shared_from_this()));
    if (socket) {
        connectionGeneration_ = 1;
        writeAdmissionClosed_ = false;
        tcpEverConnected_ = true;
        wrappedAccepted_ = true;
        // Delegate and delegate queue change together in one block on the
        // socket queue. Waiting for it would change nothing for the delegate:
        // the queue runs its blocks in order, so whatever is queued there
        // from now on reports here either way.
        socket->setDelegate(self, queue);
    } else {
        // Nothing else knows the new socket yet.
        connectionGeneration_ = 0;
        writeAdmissionClosed_ = true;
        tcpEverConnected_ = false;
        socket = GCDStreamSocket::create(self, queue, queue);
    }
    setSocket(std::move(socket));
}

QVGCDTCPSocket::~QVGCDTCPSocket() {
    std::shared_ptr<GCDStreamSocket> socket;
    {
        std::lock_guard lock(mutex_);
        delegate_.reset();
        socket = std::move(socket_);
    }
    if (socket) {
        socket->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
        GCDStreamSocket::Impl::disconnectWithoutWaiting(std::move(socket));
    }
}

std::shared_ptr<GCDStreamSocket> QVGCDTCPSocket::socket() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

void QVGCDTCPSocket::setSocket(std::shared_ptr<GCDStreamSocket> socket) {
    std::lock_guard lock(mutex_);
    socket_ = std::move(socket);
}

std::string QVGCDTCPSocket::egressInterfaceName() const {
    std::lock_guard lock(mutex_);
    return egressInterfaceName_;
}

void QVGCDTCPSocket::setEgressInterfaceName(std::string name) {
    std::lock_guard lock(mutex_);
    egressInterfaceName_ = std::move(name);
}

bool QVGCDTCPSocket::allowOtherInterface() const {
    std::lock_guard lock(mutex_);
    return allowOtherInterface_;
}

void QVGCDTCPSocket::setAllowOtherInterface(bool allow) {
    std::lock_guard lock(mutex_);
    allowOtherInterface_ = allow;
}

std::string QVGCDTCPSocket::logHost() const {
    return host_.empty() ? "-" : QVLogManager::boundedString(host_, 253);
}

// --- connect

void QVGCDTCPSocket::connectOnQueue(const std::string& host, int64_t port, bool enableTLS,
                                    const std::string& peerName, bool skipVerify, bool tfo) {
    connectionGeneration_ = connectionGeneration_ == UINT64_MAX ? 1 : connectionGeneration_ + 1;
    tcpEverConnected_ = false;
    didNotifyDisconnect_ = false;
    wrappedAccepted_ = false;
    writeAdmissionClosed_ = true;
    dropPendingWrites();

    if (auto old = socket()) {
        // Its callbacks stop here whatever is still queued: they name a socket
        // that is no longer ours.
        old->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>());
        GCDStreamSocket::Impl::disconnectWithoutWaiting(std::move(old));
    }
    auto queue = _queue();
    auto fresh = GCDStreamSocket::create(
        std::weak_ptr<GCDStreamSocketDelegate>(
            std::static_pointer_cast<GCDStreamSocketDelegate>(shared_from_this())),
        queue, queue);
    setSocket(fresh);
    writeAdmissionClosed_ = false;

    host_ = host;
    port_ = port;
    enableTLS_ = enableTLS;
    skipVerify_ = skipVerify;
    peerName_ = peerName.empty() ? host : peerName;
    fresh->setTFOEnabled(tfo);
    if (halfClose_) fresh->setAutoDisconnectOnClosedReadStream(false);

    // Egress: a named interface wins; under TUN mode every dial leaves
    // through the physical interface, never through the engine's tunnel.
    std::string name = egressInterfaceName();
    bool allowOther = allowOtherInterface();
    if (!name.empty()) {
        unsigned index = if_nametoindex(name.c_str());
        if (index != 0) {
            fresh->setBoundInterfaceIndex(index);
            QVLOG(QVLogSectionNone, QVLogLevelTrace,
                  "[RAW] TCP connect %s:%ld bound to %s (idx=%u)", logHost().c_str(),
                  static_cast<long>(port), name.c_str(), index);
            QVError refusal;
            if (attemptConnect(&refusal)) return;
        } else if (allowOther) {
            QVLOG(QVLogSectionNone, QVLogLevelNotify,
                  "[RAW] interface %s is not up; allow-other-interface lets this dial follow the "
                  "default route",
                  name.c_str());
        } else {
            QVLOG(QVLogSectionNone, QVLogLevelWarning,
                  "[RAW] TCP connect %s:%ld rejected: interface %s is not up", logHost().c_str(),
                  static_cast<long>(port), name.c_str());
            failConnect(posixError(ENXIO, "The interface this policy binds to is not available"));
            return;
        }
    }
    QVError refusal;
    bool accepted = false;
    if (QVEngineFacts::current().tunActive()) {
        uint32_t pin4 = 0, pin6 = 0;
        if (!qv::detail::physicalEgressPins(&pin4, &pin6)) {
            QVLOG(QVLogSectionNone, QVLogLevelWarning,
                  "[RAW] TCP connect %s:%ld rejected: no physical egress under TUN",
                  logHost().c_str(), static_cast<long>(port));
            failConnect(posixError(ENETDOWN, "No physical egress interface while TUN is active"));
            return;
        }
        fresh->setBoundInterfaceIndex4(pin4);
        fresh->setBoundInterfaceIndex6(pin6);
        QVLOG(QVLogSectionNone, QVLogLevelTrace,
              "[RAW] TCP connect %s:%ld boundIdx4=%u boundIdx6=%u", logHost().c_str(),
              static_cast<long>(port), fresh->boundInterfaceIndex4(),
              fresh->boundInterfaceIndex6());
        accepted = attemptConnect(&refusal);
    } else {
        accepted = attemptConnect(&refusal);
    }
    if (!accepted) {
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "[RAW] TCP connect %s:%ld failed: %s",
              logHost().c_str(), static_cast<long>(port_), describe(refusal).c_str());
        failConnect(refusal);
    }
}

bool QVGCDTCPSocket::attemptConnect(QVError* error) {
    // A port outside 1...65535 would silently dial another port once cut to
    // 16 bits; refuse it instead.
    if (port_ < 1 || port_ > 65535) {
        *error = QVError{GCDStreamSocketErrorDomain, GCDStreamSocketBadParamError,
                         "Invalid port " + std::to_string(port_)};
        return false;
    }
    auto s = socket();
    return s && s->connectToHost(host_, static_cast<uint16_t>(port_), error);
}

void QVGCDTCPSocket::failConnect(const QVError& error) {
    // Never from inside connectTo: the failure arrives later as a disconnect,
    // and a newer connect swallows it.
    std::weak_ptr<QVGCDTCPSocket> weak = weak_from_this();
    uint64_t generation = connectionGeneration_;
    auto current = socket();
    _queue()->async([weak, generation, current, error] {
        auto s = weak.lock();
        if (!s || s->connectionGeneration_ != generation || s->socket() != current) return;
        s->handleDisconnect(error);
    });
}

// --- writes

void QVGCDTCPSocket::dropPendingWrites() {
    pendingWrites_.clear();
    resetWriteCounts();
}

void QVGCDTCPSocket::sendAdmitted(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t length,
                                  int64_t tag) {
    int64_t token;
    do {
        nextWriteToken_ =
            nextWriteToken_ >= static_cast<uint64_t>(INT64_MAX) ? 1 : nextWriteToken_ + 1;
        token = static_cast<int64_t>(nextWriteToken_);
    } while (pendingWrites_.count(token));
    pendingWrites_[token] = WriteReservation{length, tag, connectionGeneration_};
    socket()->writeData(std::move(data), -1, token);
}

void QVGCDTCPSocket::completeWrite(int64_t token) {
    auto it = pendingWrites_.find(token);
    if (it == pendingWrites_.end()) return;
    WriteReservation reservation = it->second;
    pendingWrites_.erase(it);
    if (reservation.generation != connectionGeneration_) return;
    releaseWrite(reservation.byteCount);
    reportWritten(reservation.originalTag);
}

// --- reads

void QVGCDTCPSocket::readData() {
    if (auto s = socket()) s->readDataWithTimeout(-1, kMaxAvailableRead, 0);
}

void QVGCDTCPSocket::readDataToLength(int64_t length) {
    // A length below 1 asks for nothing; the asynchronous socket drops it.
    if (length < 1) return;
    if (auto s = socket()) s->readDataToLength(static_cast<uint64_t>(length), -1, 0);
}

void QVGCDTCPSocket::readDataToMaxLength(int64_t maximum) {
    // Without a positive maximum this is a plain read of what is available.
    uint64_t max = maximum > 0 ? static_cast<uint64_t>(maximum) : 0;
    if (auto s = socket()) s->readDataWithTimeout(-1, max, 0);
}

void QVGCDTCPSocket::readToDelimiterOnQueue(std::vector<uint8_t> delimiter, uint64_t limit) {
    if (auto sock = socket()) sock->readDataToData(delimiter, -1, limit, 0);
}

// --- half-close

bool QVGCDTCPSocket::enableHalfClose() {
    halfClose_ = true;
    // Set on the socket queue before anything queued later there can read
    // the end of the stream.
    if (auto s = socket()) s->setAutoDisconnectOnClosedReadStream(false);
    return true;
}

void QVGCDTCPSocket::shutdownWrite() {
    // The same path as a write, so it goes behind every write asked before.
    runOnQueueInOrder([](QVGCDTCPSocket& s) { s.shutdownWriteOnQueue(); });
}

void QVGCDTCPSocket::shutdownWriteOnQueue() {
    if (writeAdmissionClosed_) return;
    if (!halfClose_) {
        disconnect();
        return;
    }
    writeAdmissionClosed_ = true;
    if (auto s = socket()) s->closeWriteStreamAfterWriting();
}

// --- close

void QVGCDTCPSocket::disconnectOnQueue() {
    writeAdmissionClosed_ = true;
    if (auto sock = socket()) sock->disconnectAfterWriting();
}

void QVGCDTCPSocket::abortWithReset() {
    runOnQueue([](QVGCDTCPSocket& s) { s.forceDisconnectOnQueue(true); });
}

void QVGCDTCPSocket::forceDisconnectOnQueue(bool reset) {
    writeAdmissionClosed_ = true;
    dropPendingWrites();
    auto current = socket();
    auto d = delegate();
    if (d && !didNotifyDisconnect_) {
        didNotifyDisconnect_ = true;
        reportDisconnect(d, std::nullopt);
    }
    if (current) {
        current->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
        GCDStreamSocket::Impl::disconnectWithoutWaiting(std::move(current), reset);
    }
}

void QVGCDTCPSocket::handleDisconnect(const std::optional<QVError>& error) {
    if (error)
        QVLOG(QVLogSectionNone, QVLogLevelInfo, "[RAW] TCP disconnect %s error=%s",
              logHost().c_str(), describe(*error).c_str());
    if (!tcpEverConnected_)
        QVEngineFacts::current().noteOutboundConnectFailure(
            error, host_.empty() ? std::nullopt : std::optional<std::string>(host_));
    writeAdmissionClosed_ = true;
    dropPendingWrites();
    auto d = delegate();
    if (d && !didNotifyDisconnect_) {
        didNotifyDisconnect_ = true;
        auto current = socket();
        if (reportDisconnect(d, error) && current)
            current->setDelegate(std::weak_ptr<GCDStreamSocketDelegate>(), nullptr);
    }
}

// --- state

bool QVGCDTCPSocket::isConnected() const {
    auto s = socket();
    return s && s->isConnected();
}

std::optional<std::string> QVGCDTCPSocket::sourceIPAddress() const {
    auto s = socket();
    if (!s) return std::nullopt;
    return wrappedAccepted_ ? s->connectedHost() : s->localHost();
}

int64_t QVGCDTCPSocket::sourcePort() const {
    auto s = socket();
    if (!s) return -1;
    return wrappedAccepted_ ? s->connectedPort() : s->localPort();
}

std::optional<std::string> QVGCDTCPSocket::proxyIPAddress() const {
    auto s = socket();
    return s ? s->localHost() : std::nullopt;
}

int64_t QVGCDTCPSocket::proxyPort() const {
    auto s = socket();
    return s ? static_cast<int64_t>(s->localPort()) : -1;
}

// --- asynchronous socket callbacks (on the queue)

void QVGCDTCPSocket::socketDidConnectToHost(GCDStreamSocket* sock, const std::string& host,
                                            uint16_t port) {
    auto current = socket();
    if (!sock || sock != current.get()) return;
    tcpEverConnected_ = true;
    QVEngineFacts::current().noteOutboundConnectSuccess();
    if (!enableTLS_) {
        if (auto d = delegate()) d->didConnectWith(this);
        return;
    }
    GCDStreamSocketTLSSettings settings;
    if (skipVerify_) settings.manuallyEvaluateTrust = true;
    if (!peerName_.empty()) settings.peerName = peerName_;
    std::string peerID = peerName_ + "|" + host + ":" + std::to_string(port);
    settings.peerID = std::vector<uint8_t>(peerID.begin(), peerID.end());
    current->startTLS(std::move(settings));
}

void QVGCDTCPSocket::socketDidSecure(GCDStreamSocket* sock) {
    if (!sock || sock != socket().get()) return;
    if (enableTLS_)
        if (auto d = delegate()) d->didConnectWith(this);
}

void QVGCDTCPSocket::socketDidReceiveTrust(GCDStreamSocket* sock, const GCDStreamSocketTrust&,
                                           std::function<void(bool)> completionHandler) {
    if (!sock || sock != socket().get()) {
        completionHandler(false);
        return;
    }
    if (enableTLS_ && skipVerify_) {
        std::string name = !peerName_.empty() ? peerName_ : !host_.empty() ? host_ : "unknown host";
        QVLOG(QVLogSectionNone, QVLogLevelWarning, "TLS certificate verification skipped for %s",
              QVLogManager::boundedString(name, 253).c_str());
        completionHandler(true);
        return;
    }
    completionHandler(false);
}

void QVGCDTCPSocket::socketDidReadData(GCDStreamSocket* sock, std::vector<uint8_t> data, int64_t) {
    if (!sock || sock != socket().get()) return;
    if (auto d = delegate()) d->didRead(std::move(data), this);
}

void QVGCDTCPSocket::socketDidWriteDataWithTag(GCDStreamSocket* sock, int64_t tag) {
    if (!sock || sock != socket().get()) return;
    completeWrite(tag);
}

void QVGCDTCPSocket::socketDidCloseReadStream(GCDStreamSocket* sock) {
    if (!sock || sock != socket().get()) return;
    if (auto d = delegate()) d->didCloseReadStreamWith(this);
}

void QVGCDTCPSocket::socketDidDisconnect(GCDStreamSocket* sock,
                                         const std::optional<QVError>& error) {
    if (!sock || sock != socket().get()) return;
    handleDisconnect(error);
}
