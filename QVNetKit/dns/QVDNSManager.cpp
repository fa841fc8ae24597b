// The resolver's life: creation, helpers shared by every part, the local DNS
// server, the upstream clients, network changes and the reset between runs.

#include "QVDNSManager.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "GCDDatagramSocket.h"
#include "NotificationCenter.h"
#include "QVDNSClock.h"
#include "QVDNSManagerTypes.h"
#include "QVDNSQUICServer.h"
#include "QVDNSRecord.h"
#include "QVDNSTLSServer.h"
#include "QVDNSUDPServer.h"
#include "QVDoHUtils.h"
#include "QVHost.h"
#include "QVLineText.h"
#include "QVNetworkUtils.h"
#include "QVEngineFacts.h"
#include "QVPlatformGate.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"
#include "QVUtils.h"

using qv::dispatch::QueueKind;

// ---- Shared helpers ---------------------------------------------------------------------------

namespace {

// An address text in the form the sockets report it, so a label built from
// the configuration equals the one built from a reply.
std::string canonicalHost(std::string_view host) {
    if (!QVNetworkUtils::isIPv6(host)) return std::string(host);
    uint8_t bytes[16];
    uint32_t scope = 0;
    if (!QVNetworkUtils::parseIPv6Host(host, bytes, &scope) || scope != 0)
        return qv::detail::toLowerASCII(host);
    return QVNetworkUtils::formatIPv6Data(std::span<const uint8_t>(bytes, 16))
        .value_or(std::string(host));
}

QVDNSBytes errorHeader(std::span<const uint8_t> request, uint8_t rcode) {
    QVDNSBytes out(12, 0);
    if (request.size() >= 2) {
        out[0] = request[0];
        out[1] = request[1];
    }
    out[2] = request.size() > 2 ? uint8_t(0x80 | (request[2] & 0x79)) : 0x80;
    out[3] = rcode;
    return out;
}

}  // namespace

std::string qv_dns_normalized_name(std::string_view name) { return qv::detail::toLowerASCII(name); }

std::string qv_dns_upstream_source_label(int64_t transport, std::string_view host, int64_t port,
                                         std::string_view peerName) {
    static const char* const words[] = {"System", "UDP", "DoT", "DoQ", "DoH", "DoH3"};
    const char* word = transport >= 0 && transport <= 5 ? words[transport] : "Unknown";
    std::string label = std::string("[") + word + "] ";
    if (transport == QVDNSTransportStream || transport == QVDNSTransportQUIC) {
        label += qv::detail::toLowerASCII(canonicalHost(host)) + ":" + std::to_string(port) +
                 " peer=" + qv::detail::toLowerASCII(peerName.empty() ? host : peerName);
    } else {
        label += canonicalHost(host) + ":" + std::to_string(port);
    }
    return label;
}

std::string qv_dns_source_with_route(const std::string& label, std::string_view routeKey) {
    return routeKey.empty() ? label : label + " via=" + std::string(routeKey);
}

uint64_t qv_dns_upstream_attempt_limit(const QVDNSUpstreamConfigurationSnapshot::Ptr& pool,
                                       bool IPv4Available, bool IPv6Usable, bool firstTry,
                                       bool addressQuestion) {
    if (!pool) return 0;
    auto capped = [](const std::vector<std::string>& list) {
        return std::min<uint64_t>(list.size(), kQVDNSEntriesPerTransport);
    };
    uint64_t limit = (IPv4Available ? capped(pool->dnsServers) : 0) +
                     (IPv6Usable ? capped(pool->dns6Servers) : 0) + capped(pool->doTServices) +
                     capped(pool->tcpServices) + capped(pool->doQServices) +
                     capped(pool->proxiedDNSServers);
    if (firstTry) {
        limit += capped(pool->doHServices) + capped(pool->doH3Services);
        if (addressQuestion && pool->useSysLib) limit += 1;
    }
    return limit;
}

QVDNSBytes qv_dns_overload_reply(std::span<const uint8_t> request) {
    return errorHeader(request, 0x02);
}

QVDNSBytes qv_dns_format_error_reply(std::span<const uint8_t> request) {
    return errorHeader(request, 0x01);
}

QVDNSBytes qv_dns_failure_reply(std::span<const uint8_t> request) {
    auto message = QVDNSObject::initWithData(request);
    if (!message || message->questions.empty()) return qv_dns_format_error_reply(request);
    QVDNSBytes out = errorHeader(request, 0x02);
    out[5] = 1;  // QDCOUNT
    message->questions.front().appendEchoData(out);
    return out;
}

QVDNSBytes QVDNSManager::_buildDataOfDomain(std::string_view domain) {
    QVDNSBytes out;
    qv_dns_encode_name(domain, QVDNSNameEncoding::Plain, out);
    return out;
}

std::shared_ptr<QVLocalRedirect> QVLocalRedirect::redirectWithHost(
    const std::string& host, int64_t port, const QVDNSQuestion& question,
    const std::array<uint8_t, 2>& id) {
    auto r = std::make_shared<QVLocalRedirect>();
    r->host = host;
    r->port = port;
    r->question = question;
    r->id_ = id;
    return r;
}

// ---- Creation ---------------------------------------------------------------------------------

QVDNSManager& QVDNSManager::sharedInstance() {
    // Held for the life of the process; blocks and clients hold it weakly.
    static const auto* const holder = [] {
        auto* instance = new std::shared_ptr<QVDNSManager>(new QVDNSManager());
        (*instance)->setUp();
        return instance;
    }();
    return **holder;
}

QVDNSManager::QVDNSManager() {
    localResponseQueue_ =
        QVQueueManager::createQueueWithLabel("QV.DNS.LocalResponseQueue", QueueKind::Concurrent);
    localSocketQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.LocalSocketQueue");
    recordQueue_ =
        QVQueueManager::createQueueWithLabel("QV.DNS.RecordQueue", QueueKind::Concurrent);
    redirectQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.RedirectQueue");
    rulesQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.RulesQueue", QueueKind::Concurrent);
    sysLibQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.SysLib", QueueKind::Concurrent);
    dohQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.DoH", QueueKind::Concurrent);
    localBlockQueue_ = QVQueueManager::createQueueWithLabel("QV.DNS.LocalBlockQueue");
    upstreamConfiguration_ = QVDNSUpstreamConfigurationSnapshot::emptySnapshot();
    alwaysRealIPs_.store(
        std::make_shared<const std::vector<std::shared_ptr<const QVRegularExpression>>>());
    setCacheSize(200);
}

void QVDNSManager::setUp() {
    _importDNSFromHostFile();
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    auto& center = qv::NotificationCenter::defaultCenter();
    notificationObserver_ =
        center.addObserver(QVTimerNotification, nullptr, [weak](const qv::Notification& n) {
            auto self = weak.lock();
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!self || !object || !object->is_object()) return;
            auto time = object->find("time");
            if (time != object->end() && time->is_number()) self->_localDNSTimeCheck(*time);
        });
    egressChangedObserver_ = center.addObserver(QVPhysicalEgressChangedNotification, nullptr,
                                                [weak](const qv::Notification&) {
                                                    if (auto self = weak.lock())
                                                        self->networkChanged();
                                                });
}

QVDNSManager::~QVDNSManager() {
    auto& center = qv::NotificationCenter::defaultCenter();
    if (notificationObserver_) center.removeObserver(notificationObserver_);
    if (egressChangedObserver_) center.removeObserver(egressChangedObserver_);
}

// ---- Upstream clients -------------------------------------------------------------------------

std::shared_ptr<QVDNSUDPServer> QVDNSManager::udpServer() {
    std::lock_guard lock(monitor_);
    if (!udpServer_)
        udpServer_ = QVDNSUDPServer::initWithDelegate(
            std::static_pointer_cast<QVDNDServerDelegate>(shared_from_this()));
    return udpServer_;
}

std::shared_ptr<QVDNSTLSServer> QVDNSManager::tlsServer() {
    std::lock_guard lock(monitor_);
    if (!tlsServer_) {
        tlsServer_ = QVDNSTLSServer::initWithDelegate(
            std::static_pointer_cast<QVDNDServerDelegate>(shared_from_this()));
        tlsServer_->setSkipCertVerify(encryptedDNSSkipCertVerification_);
    }
    return tlsServer_;
}

std::shared_ptr<QVDNDServerProtocol> QVDNSManager::quicServer() {
    std::lock_guard lock(monitor_);
    if (!quicServer_) {
        quicServer_ = QVDNSQUICServer::initWithDelegate(
            std::static_pointer_cast<QVDNDServerDelegate>(shared_from_this()));
        quicServer_->setSkipCertVerify(encryptedDNSSkipCertVerification_);
    }
    return quicServer_;
}

void QVDNSManager::setUdpServer(std::shared_ptr<QVDNSUDPServer> server) {
    std::lock_guard lock(monitor_);
    udpServer_ = std::move(server);
}

void QVDNSManager::setTlsServer(std::shared_ptr<QVDNSTLSServer> server) {
    std::lock_guard lock(monitor_);
    tlsServer_ = std::move(server);
}

void QVDNSManager::setQuicServer(std::shared_ptr<QVDNDServerProtocol> server) {
    std::lock_guard lock(monitor_);
    if (server) server->setSkipCertVerify(encryptedDNSSkipCertVerification_);
    quicServer_ = std::move(server);
}

void QVDNSManager::setEncryptedDNSSkipCertVerification(bool flag) {
    const bool old = encryptedDNSSkipCertVerification_.exchange(flag);
    std::shared_ptr<QVDNSTLSServer> tls;
    std::shared_ptr<QVDNDServerProtocol> quic;
    {
        std::lock_guard lock(monitor_);
        tls = tlsServer_;
        quic = quicServer_;
        if (tls) tls->setSkipCertVerify(flag);
        if (quic) quic->setSkipCertVerify(flag);
    }
    // No connection opened without verification stays in use.
    if (old && !flag) {
        if (tls) tls->networkChanged();
        if (quic) quic->networkChanged();
        QVDoHUtils::networkChanged();
    }
}

void QVDNSManager::service(QVDNDServerProtocol* client, std::vector<uint8_t> data,
                           const std::string& host, int64_t port) {
    const int64_t transport = client == tlsServer().get()    ? QVDNSTransportStream
                              : client == quicServer().get() ? QVDNSTransportQUIC
                                                             : QVDNSTransportUDP;
    _queryDNSResponseData(data, host, port, transport == QVDNSTransportUDP ? "" : host, transport);
}

void QVDNSManager::service(QVDNDServerProtocol* client, std::vector<uint8_t> data,
                           const std::string& host, int64_t port, const std::string& peerName) {
    service(client, std::move(data), host, port, peerName, "");
}

void QVDNSManager::service(QVDNDServerProtocol* client, std::vector<uint8_t> data,
                           const std::string& host, int64_t port, const std::string& peerName,
                           const std::string& routeKey) {
    const int64_t transport = client == tlsServer().get()    ? QVDNSTransportStream
                              : client == quicServer().get() ? QVDNSTransportQUIC
                                                             : QVDNSTransportUDP;
    _queryDNSResponseData(data, host, port, peerName, transport, routeKey);
}

// ---- The local DNS server ---------------------------------------------------------------------

void QVDNSManager::startServerWithLocalPort(int64_t port) {
    QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS Server Port: %ld", long(port));
    {
        std::lock_guard lock(serverLock_);
        serverPort_ = port;
    }
    startDNSServer();
}

void QVDNSManager::startDNSServer() {
    dnsServerStopping_ = false;
    {
        std::lock_guard lock(serverLock_);
        if (dnsSocket_ && !dnsSocket_->isClosed() &&
            dnsSocket_->localPort() == uint16_t(serverPort_)) {
            QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS Server Running");
            return;
        }
    }
    _restartLocalServer();  // binds a new socket
}

void QVDNSManager::_drainDNSSocketQueue() {
    if (!localSocketQueue_->isCurrent()) localSocketQueue_->sync([] {});
    // Datagrams already handed to the callback queue finish first as well.
    if (!localResponseQueue_->isCurrent()) localResponseQueue_->barrierSync([] {});
}

void QVDNSManager::_restartLocalServer() {
    std::shared_ptr<QVDNSLocalListener> old;
    uint16_t port = 0;
    {
        std::lock_guard lock(serverLock_);
        old = std::move(dnsSocket_);
        port = uint16_t(serverPort_);
    }
    if (old) {
        old->close();
        _drainDNSSocketQueue();
    }
    QVError error;
    for (int attempt = 1;; ++attempt) {
        error = {};
        if (auto listener = QVDNSLocalListener::bindLoopback(port, &error)) {
            {
                // In place before the first question can arrive.
                std::lock_guard lock(serverLock_);
                dnsSocket_ = listener;
            }
            listener->start(std::static_pointer_cast<QVDNSLocalListenerOwner>(shared_from_this()));
            QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS Server Running");
            return;
        }
        if (error.code != EADDRINUSE || attempt >= 20) break;
        _drainDNSSocketQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QVLOG_SOURCE(*this, QVLogLevelWarning, "DNS Socket Bind Fail With Reason: %s",
                 QVLogManager::errorSummary(error, 160).c_str());
}

void QVDNSManager::stopDNSServer() {
    dnsServerStopping_ = true;
    std::shared_ptr<QVDNSLocalListener> socket;
    {
        std::lock_guard lock(serverLock_);
        socket = std::move(dnsSocket_);
    }
    if (socket && !socket->isClosed()) {
        socket->close();
        _drainDNSSocketQueue();
    }
    QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS Server Stopped");
}

int64_t QVDNSManager::localServerPort() const {
    std::lock_guard lock(serverLock_);
    return dnsSocket_ && !dnsSocket_->isClosed() ? dnsSocket_->localPort() : 0;
}

uint64_t QVDNSManager::localAnswersOnReceivingThread() const {
    std::lock_guard lock(serverLock_);
    return dnsSocket_ ? dnsSocket_->answeredOnReceivingThread() : 0;
}

size_t QVDNSManager::answerOnReceivingThread(std::span<const uint8_t> query,
                                             std::span<uint8_t> out) {
    return _answerCachedQuestion(query, out);
}

void QVDNSManager::receiveLocalServerDatagram(std::vector<uint8_t> data,
                                              std::vector<uint8_t> address) {
    std::string host;
    uint16_t port = 0;
    if (!GCDDatagramSocket::getHost(&host, &port, address)) return;
    thread_local std::vector<uint8_t> answer(QVDNSLocalListener::kMaxAnswer);
    if (const size_t length = _answerCachedQuestion(data, answer)) {
        _sendData(std::span<const uint8_t>(answer.data(), length), host, port, 0, 0);
        return;
    }
    _queryDNSRequestData(data, host, port, true);
}

void QVDNSManager::localDatagramReceived(std::vector<uint8_t> data, std::vector<uint8_t> address) {
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    localResponseQueue_->async(
        [weak, data = std::move(data), address = std::move(address)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            std::string host;
            uint16_t port = 0;
            if (!GCDDatagramSocket::getHost(&host, &port, address)) return;
            self->_queryDNSRequestData(data, host, port, true);
        });
}

void QVDNSManager::localListenerFailed(const QVError& error) {
    if (dnsServerStopping_) return;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Local UDP listener closed with error: %s",
                 QVLogManager::errorSummary(error, 160).c_str());
    // Not from the failing listener's own thread: the restart closes it.
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    localSocketQueue_->async([weak] {
        if (auto self = weak.lock()) self->_restartLocalServer();
    });
}

// ---- Network changes and the reset between runs -----------------------------------------------

void QVDNSManager::failAllLocalRequests(bool logEach) {
    auto blocks = localDNSBlocks_;
    for (const auto& [key, request] : blocks) {
        if (logEach)
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "Network changed: clearing pending DNS request key=%s domain=%s",
                         key.c_str(), QVLogManager::redactedString(request->domain, 96).c_str());
        failLocalRequest(request, key, false);
    }
}

void QVDNSManager::retireAllRedirects() {
    auto active = redirects_;
    for (const auto& [id, redirect] : active) _retireRedirect(redirect);
}

void QVDNSManager::_clearPendingDNSForNetworkChanged() {
    size_t local = 0, timeouts = 0, redirects = 0;
    _syncOnLocalBlockQueue([&] {
        local = localDNSBlocks_.size();
        failAllLocalRequests(true);
    });
    QVUtils::runBlockInQueue(redirectQueue_, [&] {
        redirects = redirects_.size();
        timeouts = requestsTimeout_.size();
        retireAllRedirects();
        syslibConsecutiveFailures_ = 0;
        syslibBackoffUntil_ = 0;
        if (pendingUpstreamAttemptCount_ != 0) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "Resetting leaked DNS upstream-attempt accounting after network change "
                         "(%lu)",
                         static_cast<unsigned long>(pendingUpstreamAttemptCount_));
            pendingUpstreamAttemptCount_ = 0;
        }
        requestsTimeout_.clear();
    });
    if (local || timeouts || redirects)
        QVLOG_SOURCE(*this, QVLogLevelVerbose,
                     "Network changed cleared DNS pending local=%lu timeouts=%lu redirects=%lu",
                     static_cast<unsigned long>(local), static_cast<unsigned long>(timeouts),
                     static_cast<unsigned long>(redirects));
    else
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Network changed found no pending DNS state to clear");
}

void QVDNSManager::networkChanged() {
    _beginDNSStateReset();
    reloadSystemDNS();
    for (const std::shared_ptr<QVDNDServerProtocol>& client :
         {std::static_pointer_cast<QVDNDServerProtocol>(udpServer()),
          std::static_pointer_cast<QVDNDServerProtocol>(tlsServer()), quicServer()})
        if (client) client->networkChanged();
    QVDoHUtils::networkChanged();
    _clearPendingDNSForNetworkChanged();
    std::weak_ptr<QVDNSManager> weak = weak_from_this();
    recordQueue_->barrierAsync([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->recordLock_);
        for (auto& [name, record] : self->records_.dic()) {
            if (record->lastIP.empty()) continue;
            auto copy = std::make_shared<QVDNSRecord>(*record);
            copy->lastIP.clear();
            record = std::move(copy);
        }
    });
    _endDNSStateReset();
}

void QVDNSManager::cleanAll() {
    _beginDNSStateReset();
    for (const std::shared_ptr<QVDNDServerProtocol>& client :
         {std::static_pointer_cast<QVDNDServerProtocol>(udpServer()),
          std::static_pointer_cast<QVDNDServerProtocol>(tlsServer()), quicServer()})
        if (client) client->networkChanged();
    QVDoHUtils::networkChanged();
    QVUtils::runBlockInQueue(redirectQueue_, [this] { systemDNS_.reset(); });
    {
        std::lock_guard lock(hostsLock_);
        hosts_.clear();
    }
    rulesQueue_->barrierSync([this] { rules_.store(nullptr); });
    recordQueue_->barrierSync([this] {
        std::unique_lock lock(recordLock_);
        records_.removeAllObjects();
        lock.unlock();
        _removeAllReverseRecords();
    });
    QVUtils::runBlockInQueue(redirectQueue_, [this] {
        retireAllRedirects();
        requestsTimeout_.clear();
        useSysLib_ = false;
        syslibConsecutiveFailures_ = 0;
        syslibBackoffUntil_ = 0;
        _publishUpstreamConfiguration(nullptr);
        if (pendingUpstreamAttemptCount_ != 0) {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "Resetting leaked DNS upstream-attempt accounting (%lu)",
                         static_cast<unsigned long>(pendingUpstreamAttemptCount_));
            pendingUpstreamAttemptCount_ = 0;
        }
    });
    _syncOnLocalBlockQueue([this] { failAllLocalRequests(false); });
    _endDNSStateReset();
    setCacheSize(200);
    QVLOG_SOURCE(*this, QVLogLevelNotify, "DNS Configuration Cleaned");
}

QVDNSManager::PendingCounts QVDNSManager::pendingCounts() {
    PendingCounts c;
    _syncOnLocalBlockQueue([&] {
        c.localRequests = localPendingRequestCount_;
        c.localBytes = localPendingRequestBytes_;
    });
    QVUtils::runBlockInQueue(redirectQueue_, [&] {
        c.redirects = pendingRedirectCount_;
        c.redirectBytes = pendingRedirectBytes_;
        c.upstreamAttempts = pendingUpstreamAttemptCount_;
        c.timeoutEntries = requestsTimeout_.size();
        c.retiredIDs = retiredRequestIDs_.size();
        c.h3Clients = h3Clients_.size();
    });
    return c;
}
