#include "QVSSHAdapterSocket.h"

#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVQueueManager.h"
#include "QVSSHSession.h"

std::shared_ptr<QVSSHAdapterSocket> QVSSHAdapterSocket::initWithSession(
    const std::shared_ptr<QVSSHSession>& session,
    std::weak_ptr<QVSSHAdapterSocketDelegate> factoryDelegate) {
    return std::shared_ptr<QVSSHAdapterSocket>(
        new QVSSHAdapterSocket(session, std::move(factoryDelegate)));
}

QVSSHAdapterSocket::QVSSHAdapterSocket(const std::shared_ptr<QVSSHSession>& session,
                                       std::weak_ptr<QVSSHAdapterSocketDelegate> factoryDelegate)
    : readQueue_(QVQueueManager::createQueueWithLabel("QV.Adapter.SSH.read.queue")),
      sshSession_(session),
      factoryDelegate_(std::move(factoryDelegate)),
      upstreamHost_(session ? session->host() : std::string()),
      upstreamPort_(session ? session->port() : 0) {}

std::shared_ptr<QVSSHDirectChannel> QVSSHAdapterSocket::channel() const {
    std::lock_guard lock(channelMutex_);
    return channel_;
}

std::string QVSSHAdapterSocket::upstreamText() const {
    return QVLogManager::boundedString(upstreamHost_, 253) + ":" + std::to_string(upstreamPort_);
}

std::string QVSSHAdapterSocket::destinationText() const {
    auto current = session();
    if (!current) return ":0";
    return QVLogManager::boundedString(current->host(), 253) + ":" + std::to_string(current->port);
}

// ---- Opening ----------------------------------------------------------------------

void QVSSHAdapterSocket::openSocketWith(std::shared_ptr<QVConnectSession> connection) {
    if (isCancelled() || !connection) return;
    setSession(connection);
    setStatus(QVAdapterSocketStatusConnecting);
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "SSH adapter connecting upstream=%s destination=%s",
                 upstreamText().c_str(), destinationText().c_str());
    auto s = sshSession();
    if (!s) {
        channelDidClose(nullptr, QVError{QVSSHCoreErrorDomain, QVSSHErrorConnectionFailed,
                                         "The SSH session is gone"});
        return;
    }
    const int64_t port = connection->port;
    auto opened = s->openDirectChannelWithTargetHost(
        connection->host(), static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0),
        std::static_pointer_cast<QVSSHAdapterSocket>(shared_from_this()));
    std::lock_guard lock(channelMutex_);
    channel_ = std::move(opened);
}

void QVSSHAdapterSocket::channelDidOpen(QVSSHChannel*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Channel opened.");
    {
        // Closed by the owner while the channel was being opened.
        if (status() != QVAdapterSocketStatusConnecting) return;
    }
    setStatus(QVAdapterSocketStatusConnected);
    withDelegate([&](QVSocketDelegate& d) { d.didConnectWith(this); });
}

// ---- Receiving --------------------------------------------------------------------

void QVSSHAdapterSocket::channelDidReadStdoutData(QVSSHChannel*, std::vector<uint8_t> data) {
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTuning))
        log.QVLogFromSource(*this, QVLogLevelTuning, "[REV] %s", HEXString(data).c_str());
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Channel read data %ld", long(data.size()));
    storedBytes_ += data.size();
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    readQueue_->async([weak, data = std::move(data)]() mutable {
        auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
        if (!self) return;
        if (self->storeData_.empty())
            self->storeData_ = std::move(data);
        else
            self->storeData_.insert(self->storeData_.end(), data.begin(), data.end());
        self->internalReadData();
    });
}

bool QVSSHAdapterSocket::channelCanAcceptData(QVSSHChannel*) {
    return storedBytes_.load() < kStoreLimit;
}

void QVSSHAdapterSocket::readData() {
    if (isCancelled() || !channel()) return;
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    readQueue_->async([weak] {
        auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
        if (!self) return;
        self->isReading_ = true;
        self->internalReadData();
    });
}

void QVSSHAdapterSocket::internalReadData() {
    if (ownerClosed_ && !storeData_.empty()) {
        storedBytes_ -= storeData_.size();
        storeData_.clear();
    }
    if (isReading_ && !storeData_.empty()) {
        isReading_ = false;
        std::vector<uint8_t> delivery;
        delivery.swap(storeData_);
        const bool wasPaused = storedBytes_.load() >= kStoreLimit;
        storedBytes_ -= delivery.size();
        if (wasPaused) {
            // The channel stopped reading for us; let it read again.
            if (auto s = sshSession()) {
                std::weak_ptr<QVSSHSession> weakSession = s;
                s->dispatchAsyncOnSessionQueue([weakSession] {
                    if (auto session = weakSession.lock()) session->scheduleChannelPass();
                });
            }
        }
        std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
        QVQueueManager::executeOnQueueAsynchronizedly(
            [weak, delivery = std::move(delivery)]() mutable {
                auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
                if (!self) return;
                self->countRead(delivery.size());
                self->withDelegate(
                    [&](QVSocketDelegate& d) { d.didRead(std::move(delivery), self.get()); });
            });
    }
    if (channelClosed_ && storeData_.empty() && !closeReported_) reportClose(closeError_);
}

// ---- Sending ------------------------------------------------------------------------

void QVSSHAdapterSocket::write(std::vector<uint8_t> data) {
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelTuning))
        log.QVLogFromSource(*this, QVLogLevelTuning, "[SED] %s", HEXString(data).c_str());
    auto opened = channel();
    if (isCancelled() || !opened) return;
    withDelegate([&](QVSocketDelegate& d) { d.recordDataLength(int64_t(data.size()), true); });
    opened->writeData(std::move(data));
}

void QVSSHAdapterSocket::channelDidWriteData(QVSSHChannel*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Channel did write");
    withDelegate([&](QVSocketDelegate& d) { d.didWrite(nullptr, this); });
}

// ---- Closing ----------------------------------------------------------------------

void QVSSHAdapterSocket::disconnect() {
    if (isCancelled()) return;
    QVLOG_SOURCE(*this, QVLogLevelVerbose, "SSH adapter channel closed upstream=%s destination=%s",
                 upstreamText().c_str(), destinationText().c_str());
    setStatus(QVAdapterSocketStatusDisconnecting);
    // The owner closed the leg: what it has not read is not wanted any more.
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    readQueue_->async([weak] {
        auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
        if (!self) return;
        self->ownerClosed_ = true;
        self->internalReadData();
    });
    if (auto opened = channel())
        opened->close();
    else
        channelDidClose(nullptr, std::nullopt);
}

void QVSSHAdapterSocket::channelDidClose(QVSSHChannel*, const std::optional<QVError>& error) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Channel closed upstream=%s destination=%s error=%s",
                 upstreamText().c_str(), destinationText().c_str(),
                 QVLogManager::errorSummary(error, 256).c_str());
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    readQueue_->async([weak, error] {
        auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
        if (!self) return;
        self->channelClosed_ = true;
        self->closeError_ = error;
        self->internalReadData();
    });
}

void QVSSHAdapterSocket::reportClose(std::optional<QVError> error) {
    closeReported_ = true;
    std::weak_ptr<QVAdapterSocket> weak = weak_from_this();
    // Behind every delivery already on its way to the owner.
    QVQueueManager::executeOnQueueAsynchronizedly([weak, error] {
        auto self = std::static_pointer_cast<QVSSHAdapterSocket>(weak.lock());
        if (!self) return;
        self->QVAdapterSocket::didDisconnectWith(nullptr, error);
        if (auto factory = self->factoryDelegate())
            factory->SSHAdapterSocketDidDisconnect(self.get());
    });
}
