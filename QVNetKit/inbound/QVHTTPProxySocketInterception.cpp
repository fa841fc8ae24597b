// An intercepted CONNECT: the TLS middler sits between the client socket and
// the tunnel, and the processor edits the decrypted HTTP. The leg carries
// ciphertext both ways, within the windows of InterceptionFlow.h, and
// answers the middler's and the processor's calls; what they do inside is
// theirs.

#include "QVDumpManager.h"
#include "QVHTTPProxySocket.h"
#include "QVMITMProcessor.h"
#include "QVQueueManager.h"
#include "QVSSLManager.h"
#include "QVTLSMiddler.h"

namespace {

constexpr int64_t kMiddlerClientWriteTag = -555;

}  // namespace

std::shared_ptr<QVTLSMiddler> QVHTTPProxySocket::tlsConnection() const {
    return std::atomic_load(&tlsConnection_);
}

std::shared_ptr<QVMITMProcessor> QVHTTPProxySocket::mitmProcessor() const {
    return std::atomic_load(&mitmProcessor_);
}

std::shared_ptr<QVHTTPProxySocket> QVHTTPProxySocket::self() {
    return std::static_pointer_cast<QVHTTPProxySocket>(shared_from_this());
}

void QVHTTPProxySocket::interceptIfListed(const QVHTTPHeader& head) {
    auto& switchboard = QVSSLManager::sharedInstance();
    if (!switchboard.shouldMitM(head.host, head.port, std::nullopt)) return;
    QVLOG(QVSSLManager::logSection(), QVLogLevelNotify, "Init SSL MitM For %s",
          QVLogManager::boundedString(head.host, 253).c_str());
    auto leg = self();
    auto middler = QVTLSMiddler::create(head.host, switchboard.skipCertVerify(),
                                        std::weak_ptr<QVTLSMiddlerDelegate>(leg),
                                        switchboard.certificateStore(),
                                        switchboard.h2Enabled());
    if (!middler) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Interception of %s:%ld could not start its TLS to the origin; the "
                     "connection is relayed undecrypted",
                     QVLogManager::boundedString(head.host, 253).c_str(),
                     static_cast<long>(head.port));
        return;
    }
    std::atomic_store(&tlsConnection_, std::move(middler));
    std::atomic_store(&mitmProcessor_,
                      QVMITMProcessor::create(std::weak_ptr<QVMITMProcessorDelegate>(leg)));
    if (shouldDump_) {
        auto& dump = QVDumpManager::sharedInstance();
        dump.cleanReceiveContentForId(tunnel_id());
        dump.cleanSendContentForId(tunnel_id());
    }
}

void QVHTTPProxySocket::endInterception() {
    auto processor = std::atomic_exchange(&mitmProcessor_, std::shared_ptr<QVMITMProcessor>());
    auto middler = std::atomic_exchange(&tlsConnection_, std::shared_ptr<QVTLSMiddler>());
    qv::detail::endInterception(middler, processor);
}

bool QVHTTPProxySocket::interceptedUpstreamDidClose() {
    auto middler = tlsConnection();
    if (!middler) return false;
    std::weak_ptr<QVHTTPProxySocket> weak = self();
    return qv::detail::interceptionTakesOverUpstreamClose(*middler, mitmProcessor(), [weak] {
        if (auto leg = weak.lock()) leg->disconnect();
    });
}

// ---- Flow control between the middler and the two sides ------------------

void QVHTTPProxySocket::middlerClientWriteCompleted() {
    const bool releaseUpstreamRead = interceptionWindows_.clientWriteCompleted();
    if (auto middler = tlsConnection()) middler->socketDidWriteDataToClientAction();
    if (releaseUpstreamRead) askTunnelForOriginBytes();
}

void QVHTTPProxySocket::askTunnelForOriginBytes() {
    if (isCancelled()) return;
    auto owner = delegate();
    if (!owner) return;
    for (size_t n = interceptionWindows_.originDeliveriesToAnswer(); n > 0; --n)
        owner->didWrite(nullptr, this);
}

void QVHTTPProxySocket::upstreamTookInterceptedBytes() {
    const bool releaseClientRead = interceptionWindows_.originTookWrites();
    if (auto middler = tlsConnection()) middler->socketReadDataAction();
    if (releaseClientRead && !isCancelled()) readNextRequestPiece();
}

// ---- QVTLSMiddlerDelegate ------------------------------------------------

std::vector<uint8_t> QVHTTPProxySocket::decryptedClientData(std::vector<uint8_t> data) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedClientData(std::move(data));
    return data;
}

std::vector<uint8_t> QVHTTPProxySocket::decryptedServerData(std::vector<uint8_t> data) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedServerData(std::move(data));
    return data;
}

QVHTTP2RequestProcessingResult QVHTTPProxySocket::processDecryptedH2ClientData(
    std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedH2ClientData(std::move(body), head, streamID,
                                                       bodyComplete);
    return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
}

QVHTTP2ResponseProcessingResult QVHTTPProxySocket::processDecryptedH2ServerData(
    std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedH2ServerData(std::move(body), head, streamID,
                                                       bodyComplete);
    return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
}

void QVHTTPProxySocket::socketReadData() {
    if (isCancelled() || !interceptionWindows_.clientReadMayStart()) return;
    readNextRequestPiece();
}

void QVHTTPProxySocket::socketWriteData(std::vector<uint8_t> data) {
    if (isCancelled()) return;
    interceptionWindows_.clientWriteStarted(data.size());
    writeToSocket(std::move(data), kMiddlerClientWriteTag);
}

void QVHTTPProxySocket::delegateReadData() {
    if (isCancelled()) return;
    if (auto middler = tlsConnection(); middler && middler->isClosing()) {
        // The middler's wake-up after a fatal TLS error (a refused origin):
        // nothing more can pass, so the client hears of it now rather than
        // at an idle time-out. Off the middler's queue, which the close's
        // teardown waits for.
        std::weak_ptr<QVHTTPProxySocket> weak = self();
        QVQueueManager::executeOnQueueAsynchronizedly([weak] {
            if (auto leg = weak.lock()) leg->disconnect();
        });
        return;
    }
    if (interceptionWindows_.originReadMayStart()) askTunnelForOriginBytes();
}

void QVHTTPProxySocket::delegateWriteData(std::vector<uint8_t> data) {
    if (isCancelled() || data.empty()) return;
    interceptionWindows_.originWriteStarted(data.size());
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

// ---- QVMITMProcessorDelegate ---------------------------------------------

void QVHTTPProxySocket::mitmProcessorSendToClient(std::vector<uint8_t> data) {
    if (auto middler = tlsConnection()) middler->sendDataToClient(std::move(data));
}

void QVHTTPProxySocket::mitmProcessorSendToClient(std::vector<uint8_t> data,
                                                  std::function<void()> completion) {
    if (auto middler = tlsConnection())
        middler->sendDataToClient(std::move(data), std::move(completion));
}

void QVHTTPProxySocket::mitmProcessorPerformAfterPendingActions(std::function<void()> callback) {
    if (auto middler = tlsConnection()) {
        middler->performAfterPendingActions(std::move(callback));
    } else if (callback) {
        callback();
    }
}

void QVHTTPProxySocket::mitmProcessorSendContinueToClient() {
    mitmProcessorSendToClient(qv::detail::continueResponseBytes());
}

void QVHTTPProxySocket::mitmProcessorScheduleDisconnect() {
    std::weak_ptr<QVHTTPProxySocket> weak = self();
    QVQueueManager::executeOnInstanceQueueAfter(nullptr, 1, [weak] {
        if (auto leg = weak.lock()) leg->disconnect();
    });
}

void QVHTTPProxySocket::mitmProcessorDisconnect() { disconnect(); }

std::shared_ptr<QVConnectSession> QVHTTPProxySocket::mitmProcessorSession() { return session(); }

std::shared_ptr<QVProxySocketRecord> QVHTTPProxySocket::mitmProcessorRecord() { return record_; }

int64_t QVHTTPProxySocket::mitmProcessorTunnelId() { return tunnel_id(); }

bool QVHTTPProxySocket::mitmProcessorShouldDump() { return shouldDump_; }
