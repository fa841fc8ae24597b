#include "QVProxySocket.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "QVICONManager.h"
#include "QVProxySocketRecord.h"
#include "QVUtils.h"
#include "QVUtilsProcess.h"

QVProxySocket::QVProxySocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                             const std::string& serverHost, int64_t serverPort,
                             std::shared_ptr<QVAuthArray> authArray)
    : record_(std::make_shared<QVProxySocketRecord>()),
      socket_(std::move(socket)),
      authArray_(std::move(authArray)) {
    record_->setServerHost(serverHost);
    record_->setServerPort(serverPort);
    localSourceIP_ = socket_ ? socket_->sourceIPAddress().value_or("") : "";
    localSourcePort_ = socket_ ? socket_->sourcePort() : 0;
    record_->setProcessName(localSourceIP_ + ":" + std::to_string(localSourcePort_));
    record_->setFromHost(localSourceIP_);
    record_->setFromPort(localSourcePort_);
}

QVProxySocket::~QVProxySocket() {
    if (socket_) socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
}

void QVProxySocket::_activateSocketDelegateAfterInitialization() {
    if (socket_) socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
}

std::string QVProxySocket::name() const {
    std::lock_guard lock(stateLock_);
    return name_;
}
void QVProxySocket::setName(std::string name) {
    std::lock_guard lock(stateLock_);
    name_ = std::move(name);
}
void QVProxySocket::setSocket(std::shared_ptr<QVTCPSocketProtocol> socket) {
    socket_ = std::move(socket);
}
std::shared_ptr<QVSocketDelegate> QVProxySocket::delegate() const {
    std::lock_guard lock(stateLock_);
    return delegate_.lock();
}
void QVProxySocket::setDelegate(std::weak_ptr<QVSocketDelegate> delegate) {
    std::optional<std::optional<QVError>> missedEnd;
    std::shared_ptr<QVSocketDelegate> owner;
    {
        std::lock_guard lock(stateLock_);
        delegate_ = std::move(delegate);
        owner = delegate_.lock();
        if (owner) missedEnd.swap(missedDisconnect_);
    }
    // A client that ended before its tunnel took the leg would otherwise
    // leave that tunnel waiting for an end no one reports.
    if (missedEnd) owner->didDisconnectWith(this, *missedEnd);
}
uint64_t QVProxySocket::status() const {
    std::lock_guard lock(stateLock_);
    return status_;
}
void QVProxySocket::setStatus(uint64_t status) {
    std::lock_guard lock(stateLock_);
    status_ = status;
}
std::shared_ptr<QVConnectSession> QVProxySocket::session() const {
    std::lock_guard lock(stateLock_);
    return session_;
}
void QVProxySocket::setSession(std::shared_ptr<QVConnectSession> session) {
    std::lock_guard lock(stateLock_);
    session_ = std::move(session);
}

bool QVProxySocket::isCancelled() const {
    std::lock_guard lock(stateLock_);
    return cancelled_ || status_ == 4;
}

void QVProxySocket::readData() {
    if (isCancelled() || !socket_) return;
    socket_->readData();
}

void QVProxySocket::write(std::vector<uint8_t> data) { writeToSocket(std::move(data)); }

void QVProxySocket::writeToSocket(std::vector<uint8_t> data, int64_t tag) {
    if (isCancelled() || !socket_) return;
    socket_->write(std::make_shared<const std::vector<uint8_t>>(std::move(data)), tag);
}

void QVProxySocket::disconnect() {
    {
        std::lock_guard lock(stateLock_);
        if (cancelled_ || status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
    }
    if (socket_) socket_->disconnect();
}

void QVProxySocket::forceDisconnect() {
    {
        std::lock_guard lock(stateLock_);
        if (forceDisconnectIssued_ || status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
        forceDisconnectIssued_ = true;
    }
    if (socket_) socket_->forceDisconnect();
}

void QVProxySocket::abortWithReset() {
    {
        std::lock_guard lock(stateLock_);
        if (status_ == 4) return;
        status_ = 3;
        cancelled_ = true;
        forceDisconnectIssued_ = true;
    }
    if (socket_) socket_->abortWithReset();
}

bool QVProxySocket::respondsTo(QVSocketCapability capability) const {
    if (capability == QVSocketCapabilityHalfClose) return halfClose_.load();
    return capability == QVSocketCapabilityRespondTo ||
           capability == QVSocketCapabilityOpenSocket || capability == QVSocketCapabilityRecord;
}

void QVProxySocket::enableHalfClose() {
    if (socket_ && socket_->enableHalfClose()) halfClose_ = true;
}

void QVProxySocket::shutdownWrite() {
    if (isCancelled() || !socket_) return;
    if (halfClose_)
        socket_->shutdownWrite();
    else
        disconnect();
}

void QVProxySocket::didCloseReadStreamWith(QVTCPSocketProtocol*) {
    if (isCancelled()) return;
    if (auto owner = delegate()) owner->didReadEndOfStream(this);
}

void QVProxySocket::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& error) {
    std::shared_ptr<QVSocketDelegate> owner;
    {
        std::lock_guard lock(stateLock_);
        status_ = 4;
        owner = delegate_.lock();
        if (!owner) missedDisconnect_ = error;
    }
    if (owner) owner->didDisconnectWith(this, error);
}

namespace {

void fillRecord(QVProxySocketRecord& record, const QVUtils::ProcessInfo& info) {
    record.setProcessName(info.processName.value_or(""));
    record.setProcessIdentifier(info.processIdentifier.value_or(0));
    record.setProcessPath(info.processPath.value_or(""));
    record.setBundleIdentifier(info.bundleIdentifier.value_or(""));
    if (info.processIcon && info.bundleIdentifier) {
        QVICONManager::sharedInstance()->storeICONImage(info.processIcon, *info.bundleIdentifier);
    }
}

// Lookups for the records run one at a time on a thread of their own: the
// shared queues carry the relay, and a lookup must run while the client
// still holds its socket. A burst beyond the bound leaves its records
// without a process rather than queueing work nobody waits for.
class RecordLookupWorker {
public:
    static RecordLookupWorker& shared() {
        // Never destroyed: the thread may be mid-lookup while the process exits.
        static auto* worker = new RecordLookupWorker();
        return *worker;
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            if (jobs_.size() >= kMaximumPending) return;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    static constexpr size_t kMaximumPending = 256;
    RecordLookupWorker() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock guard(lock_);
                    wake_.wait(guard, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

void QVProxySocket::resolveLocalProcessInfoIfNeeded() {
    std::string ip;
    int64_t port = 0;
    {
        std::lock_guard lock(stateLock_);
        if (processInfoResolved_) return;
        processInfoResolved_ = true;
        ip = localSourceIP_;
        port = localSourcePort_;
    }
    // The loopback forms and the TUN interface's own addresses: only these
    // clients run on this machine.
    if (ip != "127.0.0.1" && ip != "localhost" && ip != "198.18.0.1" && ip != "fd12:1:1:1::2" &&
        ip != "::1" && ip != "::ffff:127.0.0.1") {
        return;
    }
    auto needs = std::atomic_load(&processLookupNeeds_);
    const bool forRules = !needs || (needs->rulesReadProcess && needs->rulesReadProcess());
    if (!forRules && !needs->recordsShowProcess) return;
    // The client's socket is named by both its ends: ours is the listener's.
    const std::string serverIP = socket_ ? socket_->proxyIPAddress().value_or("") : "";
    const int64_t serverPort = socket_ ? socket_->proxyPort() : -1;
    if (forRules) {
        fillRecord(*record_,
                   QVConnectionProcess::localApplication(ip, port, serverIP, serverPort));
        return;
    }
    // A client gone before its turn keeps its address as the name.
    RecordLookupWorker::shared().submit([record = record_, ip, port, serverIP, serverPort] {
        auto info = QVConnectionProcess::localApplication(ip, port, serverIP, serverPort);
        if (!info.empty()) fillRecord(*record, info);
    });
}

std::string QVProxySocket::logId() const { return std::to_string(record_->id_()); }
