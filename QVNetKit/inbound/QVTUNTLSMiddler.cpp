#include "QVTUNTLSMiddler.h"

#include "QVQueueManager.h"
#include "QVTCPSocketProtocol.h"

std::shared_ptr<QVTUNTLSMiddler> QVTUNTLSMiddler::create(
    std::shared_ptr<QVTCPSocketProtocol> clientSocket, const std::string& peerName, bool skipVerify,
    [[maybe_unused]] bool h2Enabled, std::shared_ptr<QVSSLAuthorityStore> store,
    std::shared_ptr<QVConnectSession> session, std::shared_ptr<QVProxySocketRecord> record,
    int64_t tunnelId, bool shouldDump) {
    auto makeMiddler = [&](std::weak_ptr<QVTLSMiddlerDelegate> delegate) {
        // The one place the HTTP/2 switch reaches the middler; `h2Enabled`
        // joins the call once the middler's create takes it.
        return QVTLSMiddler::create(peerName, skipVerify, std::move(delegate), std::move(store));
    };
    return create(makeMiddler, std::move(clientSocket), peerName, std::move(session),
                  std::move(record), tunnelId, shouldDump);
}

std::shared_ptr<QVTUNTLSMiddler> QVTUNTLSMiddler::create(
    const MiddlerMaker& makeMiddler, std::shared_ptr<QVTCPSocketProtocol> clientSocket,
    const std::string& peerName, std::shared_ptr<QVConnectSession> session,
    std::shared_ptr<QVProxySocketRecord> record, int64_t tunnelId, bool shouldDump) {
    std::shared_ptr<QVTUNTLSMiddler> glue(new QVTUNTLSMiddler(std::move(clientSocket), peerName,
                                                              std::move(session), std::move(record),
                                                              tunnelId, shouldDump));
    auto middler = makeMiddler ? makeMiddler(std::weak_ptr<QVTLSMiddlerDelegate>(glue)) : nullptr;
    if (!middler) return nullptr;
    auto processor = QVMITMProcessor::create(std::weak_ptr<QVMITMProcessorDelegate>(glue));
    std::lock_guard guard(glue->lock_);
    glue->tlsMiddler_ = std::move(middler);
    glue->mitmProcessor_ = std::move(processor);
    return glue;
}

QVTUNTLSMiddler::QVTUNTLSMiddler(std::shared_ptr<QVTCPSocketProtocol> clientSocket,
                                 const std::string& peerName,
                                 std::shared_ptr<QVConnectSession> session,
                                 std::shared_ptr<QVProxySocketRecord> record, int64_t tunnelId,
                                 bool shouldDump)
    : clientSocket_(std::move(clientSocket)),
      session_(std::move(session)),
      record_(std::move(record)),
      tunnelId_(tunnelId),
      shouldDump_(shouldDump),
      peerName_(peerName) {}

// An owner that let go without closing still leaves no middler or processor
// running for a flow that is gone.
QVTUNTLSMiddler::~QVTUNTLSMiddler() { close(); }

std::shared_ptr<QVTUNTLSMiddlerDelegate> QVTUNTLSMiddler::delegate() const {
    std::lock_guard guard(lock_);
    return delegate_.lock();
}

void QVTUNTLSMiddler::setDelegate(std::weak_ptr<QVTUNTLSMiddlerDelegate> delegate) {
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVTLSMiddler> QVTUNTLSMiddler::tlsMiddler() const {
    std::lock_guard guard(lock_);
    return tlsMiddler_;
}

std::shared_ptr<QVMITMProcessor> QVTUNTLSMiddler::mitmProcessor() const {
    std::lock_guard guard(lock_);
    return mitmProcessor_;
}

std::shared_ptr<QVTCPSocketProtocol> QVTUNTLSMiddler::clientSocket() const {
    std::lock_guard guard(lock_);
    return clientSocket_;
}

void QVTUNTLSMiddler::close() {
    std::shared_ptr<QVTLSMiddler> middler;
    std::shared_ptr<QVMITMProcessor> processor;
    std::shared_ptr<QVTCPSocketProtocol> socket;
    std::shared_ptr<QVConnectSession> session;
    std::shared_ptr<QVProxySocketRecord> record;
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        closing_ = true;
        middler = std::move(tlsMiddler_);
        processor = std::move(mitmProcessor_);
        socket = std::move(clientSocket_);
        session = std::move(session_);
        record = std::move(record_);
    }
    qv::detail::endInterception(middler, processor);
}

// ---- Owner events ---------------------------------------------------------------------

void QVTUNTLSMiddler::pumpForwardConnection() {
    auto middler = tlsMiddler();
    if (!middler) return;
    const bool releaseClientRead = windows_.originTookWrites();
    middler->socketReadDataAction();
    if (!releaseClientRead) return;
    if (auto socket = clientSocket()) socket->readData();
}

void QVTUNTLSMiddler::receiveClientData(std::vector<uint8_t> data) {
    if (data.empty()) return;
    if (auto middler = tlsMiddler()) middler->socketDidReadDataAction(std::move(data));
}

void QVTUNTLSMiddler::receiveServerData(std::vector<uint8_t> data) {
    if (data.empty()) return;
    auto middler = tlsMiddler();
    if (!middler) return;
    windows_.originDeliveryArrived();
    middler->socketWriteDataAction(std::move(data));
}

void QVTUNTLSMiddler::didWriteToClient() {
    auto middler = tlsMiddler();
    if (!middler) return;
    if (auto socket = clientSocket()) {
        std::lock_guard guard(clientWriteLock_);
        if (!socketWrites_.empty()) {
            socketBytes_ -= socketWrites_.front();
            socketWrites_.pop_front();
        }
        writeWaitingToClientLocked(*socket);
    }
    const bool releaseOriginRead = windows_.clientWriteCompleted();
    middler->socketDidWriteDataToClientAction();
    if (releaseOriginRead) requestOriginRead();
}

void QVTUNTLSMiddler::requestOriginRead() {
    auto owner = delegate();
    if (!owner) return;
    for (size_t n = windows_.originDeliveriesToAnswer(); n > 0; --n)
        owner->tunTLSMiddlerRequestForwardRead(this);
}

void QVTUNTLSMiddler::writeWaitingToClientLocked(QVTCPSocketProtocol& socket) {
    const uint64_t window = socket.writeWindowBytes();
    while (!waitingWrites_.empty()) {
        const size_t length = waitingWrites_.front().size();
        // One write always goes when none is out, however large.
        if (socketBytes_ > 0 &&
            (socketBytes_ + length < socketBytes_ || socketBytes_ + length > window))
            return;
        socketWrites_.push_back(length);
        socketBytes_ += length;
        socket.write(waitingWrites_.front(), 0);
        waitingWrites_.pop_front();
    }
}

bool QVTUNTLSMiddler::upstreamDidClose() {
    std::shared_ptr<QVTLSMiddler> middler;
    std::shared_ptr<QVMITMProcessor> processor;
    {
        std::lock_guard guard(lock_);
        middler = tlsMiddler_;
        processor = mitmProcessor_;
    }
    if (!middler || !processor) return false;
    std::weak_ptr<QVTUNTLSMiddler> weak = weak_from_this();
    return qv::detail::interceptionTakesOverUpstreamClose(*middler, processor, [weak] {
        if (auto glue = weak.lock()) glue->mitmProcessorDisconnect();
    });
}

// ---- QVTLSMiddlerDelegate -------------------------------------------------------------

std::vector<uint8_t> QVTUNTLSMiddler::decryptedClientData(std::vector<uint8_t> data) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedClientData(std::move(data));
    return {};
}

std::vector<uint8_t> QVTUNTLSMiddler::decryptedServerData(std::vector<uint8_t> data) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedServerData(std::move(data));
    return {};
}

QVHTTP2RequestProcessingResult QVTUNTLSMiddler::processDecryptedH2ClientData(
    std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedH2ClientData(std::move(body), head, streamID,
                                                       bodyComplete);
    return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
}

QVHTTP2ResponseProcessingResult QVTUNTLSMiddler::processDecryptedH2ServerData(
    std::vector<uint8_t> body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (auto processor = mitmProcessor())
        return processor->processDecryptedH2ServerData(std::move(body), head, streamID,
                                                       bodyComplete);
    return QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
}

void QVTUNTLSMiddler::socketReadData() {
    auto socket = clientSocket();
    if (!socket || !windows_.clientReadMayStart()) return;
    socket->readData();
}

void QVTUNTLSMiddler::socketWriteData(std::vector<uint8_t> data) {
    auto socket = clientSocket();
    // An empty write may never be reported complete; it would hold a place
    // in the window for good.
    if (!socket || data.empty()) return;
    windows_.clientWriteStarted(data.size());
    std::lock_guard guard(clientWriteLock_);
    waitingWrites_.push_back(std::move(data));
    writeWaitingToClientLocked(*socket);
}

void QVTUNTLSMiddler::delegateReadData() {
    auto middler = tlsMiddler();
    if (!middler) return;
    if (middler->isClosing()) {
        // The middler's wake-up after a fatal TLS error (an origin that
        // failed verification, a broken record): nothing more can pass, so
        // the flow ends now rather than at an idle time-out. Off the
        // middler's queue, which the close's teardown waits for.
        std::weak_ptr<QVTUNTLSMiddler> weak = weak_from_this();
        QVQueueManager::executeOnQueueAsynchronizedly([weak] {
            if (auto glue = weak.lock()) glue->mitmProcessorDisconnect();
        });
        return;
    }
    if (windows_.originReadMayStart()) requestOriginRead();
}

void QVTUNTLSMiddler::delegateWriteData(std::vector<uint8_t> data) {
    if (data.empty() || !tlsMiddler()) return;
    windows_.originWriteStarted(data.size());
    if (auto owner = delegate()) owner->tunTLSMiddler(this, std::move(data));
}

// ---- QVMITMProcessorDelegate ----------------------------------------------------------

void QVTUNTLSMiddler::mitmProcessorSendToClient(std::vector<uint8_t> data) {
    if (auto middler = tlsMiddler()) middler->sendDataToClient(std::move(data));
}

void QVTUNTLSMiddler::mitmProcessorSendToClient(std::vector<uint8_t> data,
                                                std::function<void()> completion) {
    if (auto middler = tlsMiddler())
        middler->sendDataToClient(std::move(data), std::move(completion));
}

void QVTUNTLSMiddler::mitmProcessorPerformAfterPendingActions(std::function<void()> callback) {
    if (auto middler = tlsMiddler()) middler->performAfterPendingActions(std::move(callback));
}

void QVTUNTLSMiddler::mitmProcessorSendContinueToClient() {
    mitmProcessorSendToClient(qv::detail::continueResponseBytes());
}

void QVTUNTLSMiddler::mitmProcessorScheduleDisconnect() {
    std::weak_ptr<QVTUNTLSMiddler> weak = weak_from_this();
    QVQueueManager::executeOnInstanceQueueAfter(nullptr, 1, [weak] {
        if (auto glue = weak.lock()) glue->mitmProcessorDisconnect();
    });
}

void QVTUNTLSMiddler::mitmProcessorDisconnect() {
    if (auto owner = delegate()) owner->tunTLSMiddlerDidFail(this);
}

std::shared_ptr<QVConnectSession> QVTUNTLSMiddler::mitmProcessorSession() {
    std::lock_guard guard(lock_);
    return session_;
}

std::shared_ptr<QVProxySocketRecord> QVTUNTLSMiddler::mitmProcessorRecord() {
    std::lock_guard guard(lock_);
    return record_;
}

int64_t QVTUNTLSMiddler::mitmProcessorTunnelId() { return tunnelId_; }

bool QVTUNTLSMiddler::mitmProcessorShouldDump() { return shouldDump_; }
