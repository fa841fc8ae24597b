#include "QVTCPProxySocket.h"

#include "QVConnectSession.h"
#include "QVDNSManager.h"
#include "QVDumpManager.h"
#include "QVFakeDNSManager.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVSSLManager.h"
#include "QVTCPLock.h"
#include "QVTimerManager.h"

namespace {

// The resolver the TUN interface offers the machine; its address stands for
// itself, not for a name.
bool isTUNDNSAddress(const std::string& address) {
    return address == "198.18.0.2" || address == "fd12:1:1:1::2";
}

// The first byte of a TLS handshake record.
constexpr uint8_t kTLSHandshake = 22;
// Names in the interception log line are cut to this many characters.
constexpr uint64_t kLoggedNameLimit = 253;

}  // namespace

QVTCPProxySocket::QVTCPProxySocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                   std::shared_ptr<QVTCPLock> lock)
    : QVProxySocket(std::move(socket), "TUN", 0, nullptr), lock_(std::move(lock)) {}

std::shared_ptr<QVTCPProxySocket> QVTCPProxySocket::make(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::shared_ptr<QVTCPLock> lock) {
    std::shared_ptr<QVTCPProxySocket> leg(new QVTCPProxySocket(std::move(socket), std::move(lock)));
    leg->record_->setType(QVProxySocketRecord::TypeTCP);
    leg->_activateSocketDelegateAfterInitialization();
    return leg;
}

std::shared_ptr<QVTCPProxySocket> QVTCPProxySocket::create(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::shared_ptr<QVTCPLock> lock) {
    return make(std::move(socket), std::move(lock));
}

std::shared_ptr<QVTCPProxySocket> QVTCPProxySocket::create(
    std::shared_ptr<QVTCPSocketProtocol> socket) {
    return make(std::move(socket), std::make_shared<QVTCPLock>());
}

QVTCPProxySocket::~QVTCPProxySocket() {
    closeTUNTLSMiddler();
    completeLock(QVTCPLock::kForceDisconnected);
}

std::optional<QVProtocolSniffResult> QVTCPProxySocket::sniffResult() const {
    std::lock_guard guard(sniffLock_);
    return sniffResult_;
}

void QVTCPProxySocket::setSniffResult(QVProtocolSniffResult result) {
    std::lock_guard guard(sniffLock_);
    sniffResult_ = std::move(result);
}

void QVTCPProxySocket::completeLock(int8_t result) {
    if (lock_) lock_->completeWithResult(result);
}

// ---- The session ----------------------------------------------------------------------

void QVTCPProxySocket::openSocket() {
    QVProxySocket::openSocket();
    tStart_ = QVTimerManager::sharedInstance().time();
    if (isCancelled()) return;
    resolveLocalProcessInfoIfNeeded();
    auto session = buildSession();
    if (!session) return;
    setSession(session);
    record_->setPath(session->host() + ":" + std::to_string(session->port));
    record_->setHost(session->host());
    record_->setPort(session->port);
    if (auto owner = delegate()) owner->didReceive(session, this);
}

std::shared_ptr<QVConnectSession> QVTCPProxySocket::buildSession() {
    const auto flow = socket();
    const std::string destination = flow ? flow->destinationIPAddress().value_or("") : "";
    const int64_t port = flow ? flow->destinationPort() : 0;

    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    session->inboundType = "TUN";
    session->fromTUN = true;
    session->processName = record_->processName();
    session->processPath = record_->processPath();
    session->src_ip = flow ? flow->sourceIPAddress().value_or("") : "";
    session->src_port = flow ? flow->sourcePort() : 0;
    session->requestedHost = destination;
    session->dnsRecordType = QVNetworkUtils::dnsRecordTypeForAddress(destination).value_or("");

    const auto sniff = sniffResult();
    const std::string sniffed = sniff && sniff->hostname ? *sniff->hostname : std::string();
    // An address the sniff found says nothing the destination does not.
    const bool named = !sniffed.empty() && !QVNetworkUtils::isIP(sniffed);
    const bool inTUN = QVNetworkUtils::isTUNIP(destination);
    const bool real = QVNetworkUtils::isIP(destination) && !inTUN;
    if (!sniffed.empty()) session->detectedProtocol = sniff->protocol;

    auto fromDestination = [&](const std::string& address) {
        session->ipAddress = address;
        session->ipAddressFromDestination = true;
    };
    std::string host;
    if (named) {
        host = sniffed;
        session->oriIsIP = false;
        if (real) fromDestination(destination);
    } else if (isTUNDNSAddress(destination) || !inTUN) {
        host = QVDNSManager::sharedInstance().domainForIP(destination).value_or(destination);
        if (real) fromDestination(destination);
    } else {
        // A fake address: it only ever stands for the name it was handed out
        // for, and one the map has forgotten leads nowhere.
        auto name = QVFakeDNSManager::sharedInstance().domainOfFakeIP(destination);
        if (!name || name->empty()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "TUN TCP disconnect due to wrong ip");
            forceDisconnect();
            return nullptr;
        }
        host = *name;
    }
    if (host.empty()) {
        // A flow always has an address; a socket without one has nowhere to go.
        QVLOG_SOURCE(*this, QVLogLevelWarning, "TUN TCP disconnect due to missing destination");
        forceDisconnect();
        return nullptr;
    }
    session->setHost(host);
    session->port = port;
    if (!named) {
        session->oriIsIP = QVNetworkUtils::isIP(session->host());
        if (session->oriIsIP) fromDestination(session->host());
    }
    return session;
}

// ---- Ready and relay ------------------------------------------------------------------

void QVTCPProxySocket::respondTo() {
    QVProxySocket::respondTo();
    tAdapterReady_ = QVTimerManager::sharedInstance().time();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "[TIME] %f", tAdapterReady_.load() - tStart_.load());
    completeLock(QVTCPLock::kReady);
    // The flow itself is the answer: nothing is written to the client.
    if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
}

void QVTCPProxySocket::readData() {
    if (auto middler = tunTLSMiddler()) {
        middler->pumpForwardConnection();
        return;
    }
    QVProxySocket::readData();
}

void QVTCPProxySocket::write(std::vector<uint8_t> data) {
    // The length only: payload may carry the user's secrets.
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[WRITE] %zu bytes", data.size());
    if (auto middler = tunTLSMiddler()) {
        middler->receiveServerData(std::move(data));
        return;
    }
    const bool payload = !data.empty();
    QVProxySocket::write(std::move(data));
    if (payload) record_->setHasReceive(true);
}

void QVTCPProxySocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (auto middler = tunTLSMiddler()) {
        middler->receiveClientData(std::move(data));
        return;
    }
    if (startInterceptionIfChosen(data)) return;
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

void QVTCPProxySocket::didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) {
    QVProxySocket::didWrite(data, by);
    if (auto middler = tunTLSMiddler()) {
        middler->didWriteToClient();
        return;
    }
    if (auto owner = delegate()) owner->didWrite(nullptr, this);
}

// ---- Interception ---------------------------------------------------------------------

bool QVTCPProxySocket::startInterceptionIfChosen(const std::vector<uint8_t>& data) {
    const auto session = this->session();
    const auto sniff = sniffResult();
    std::string host = sniff && sniff->hostname ? *sniff->hostname : std::string();
    if (host.empty() && session && !QVNetworkUtils::isIP(session->host())) host = session->host();
    const bool tls = !data.empty() && data[0] == kTLSHandshake;
    auto& ssl = QVSSLManager::sharedInstance();
    // Until a TLS read meets interception switched on, every read is looked
    // at again; from then on none is.
    if (mitmChecked_ || host.empty() || !tls || !ssl.enable()) return false;
    mitmChecked_ = true;
    const int64_t port = session ? session->port : 0;
    if (!ssl.shouldMitM(host, port)) return false;

    QVLOG_SOURCE(
        *this, QVLogLevelInfo, "TUN MITM intercepting destination=%s:%ld sni=%s",
        QVLogManager::boundedString(session ? session->host() : "", kLoggedNameLimit).c_str(),
        long(port), QVLogManager::boundedString(host, kLoggedNameLimit).c_str());
    const bool shouldDump =
        session && QVDumpManager::sharedInstance().shouldDUMPData(session->host());
    auto middler =
        QVTUNTLSMiddler::create(socket(), host, ssl.skipCertVerify(), ssl.h2Enabled(),
                                ssl.certificateStore(), session, record_, tunnel_id(), shouldDump);
    if (!middler) return false;
    auto self = std::static_pointer_cast<QVTCPProxySocket>(shared_from_this());
    middler->setDelegate(std::weak_ptr<QVTUNTLSMiddlerDelegate>(self));
    std::atomic_store(&middler_, middler);
    middler->pumpForwardConnection();
    middler->receiveClientData(data);
    return true;
}

bool QVTCPProxySocket::isCurrentMiddler(const QVTUNTLSMiddler* middler) const {
    return middler && tunTLSMiddler().get() == middler;
}

void QVTCPProxySocket::closeTUNTLSMiddler() {
    auto middler = std::atomic_exchange(&middler_, std::shared_ptr<QVTUNTLSMiddler>());
    if (!middler) return;
    middler->setDelegate(std::weak_ptr<QVTUNTLSMiddlerDelegate>());
    middler->close();
}

void QVTCPProxySocket::tunTLSMiddlerDidFail(QVTUNTLSMiddler* middler) {
    if (isCurrentMiddler(middler)) disconnect();
}

void QVTCPProxySocket::tunTLSMiddler(QVTUNTLSMiddler*, const std::string&, int64_t) {}

void QVTCPProxySocket::tunTLSMiddler(QVTUNTLSMiddler* middler, std::vector<uint8_t> data) {
    if (!isCurrentMiddler(middler)) return;
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

void QVTCPProxySocket::tunTLSMiddlerRequestForwardRead(QVTUNTLSMiddler* middler) {
    if (!isCurrentMiddler(middler)) return;
    if (auto owner = delegate()) owner->didWrite(nullptr, this);
}

bool QVTCPProxySocket::remoteDidDisconnectBeforeTunnelClose() {
    auto middler = tunTLSMiddler();
    return middler && middler->upstreamDidClose();
}

void QVTCPProxySocket::shutdownWrite() {
    if (auto middler = tunTLSMiddler()) {
        if (!middler->upstreamDidClose()) disconnect();
        return;
    }
    QVProxySocket::shutdownWrite();
}

bool QVTCPProxySocket::respondsTo(QVSocketCapability capability) const {
    return capability == QVSocketCapabilityRemoteDidDisconnectBeforeTunnelClose ||
           QVProxySocket::respondsTo(capability);
}

// ---- Close ----------------------------------------------------------------------------

void QVTCPProxySocket::logClose(const char* tag) {
    const double ready = tAdapterReady_.load();
    QVLOG_SOURCE(*this, QVLogLevelTrace, "%s ready=%d time=%f", tag, int(ready > 0),
                 ready > 0 ? ready - tStart_.load() : -1.0);
}

void QVTCPProxySocket::disconnect() {
    logClose("[DIS]");
    completeLock(QVTCPLock::kDisconnected);
    closeTUNTLSMiddler();
    QVProxySocket::disconnect();
}

void QVTCPProxySocket::forceDisconnect() {
    logClose("[FDIS]");
    completeLock(QVTCPLock::kForceDisconnected);
    closeTUNTLSMiddler();
    QVProxySocket::forceDisconnect();
}

// A reset is a forced close that the client sees as one.
void QVTCPProxySocket::abortWithReset() {
    logClose("[FDIS]");
    completeLock(QVTCPLock::kForceDisconnected);
    closeTUNTLSMiddler();
    QVProxySocket::abortWithReset();
}
