#include "QVBaseUDPAdapter.h"

#include "QVUDPInternalEndpoint.h"
#include "QVUDPResourceBudget.h"

namespace {

// Stands for the UDP relay until it installs itself: replies for internal
// endpoints still reach them; nothing else has an owner to go to.
class InternalEndpointRouter final : public QVUDPAdapterDelegate {
public:
    void didSendUDPTag(int64_t) override {}
    void didNotSendUDPTag(int64_t) override {}
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter* by) override {
        QVUDPInternalEndpoints::sharedInstance().deliverReply(data, fromHost, fromPort, toHost,
                                                              toPort, by);
    }
};

struct DefaultDelegate {
    std::mutex lock;
    std::weak_ptr<QVUDPAdapterDelegate> installed;
    std::shared_ptr<QVUDPAdapterDelegate> router = std::make_shared<InternalEndpointRouter>();
};

DefaultDelegate& defaultDelegateSlot() {
    static auto* const slot = new DefaultDelegate();
    return *slot;
}

}  // namespace

void QVBaseUDPAdapter::setDefaultDelegate(std::weak_ptr<QVUDPAdapterDelegate> delegate) {
    auto& slot = defaultDelegateSlot();
    std::lock_guard lock(slot.lock);
    slot.installed = std::move(delegate);
}

std::shared_ptr<QVUDPAdapterDelegate> QVBaseUDPAdapter::defaultDelegate() {
    auto& slot = defaultDelegateSlot();
    std::lock_guard lock(slot.lock);
    if (auto installed = slot.installed.lock()) return installed;
    return slot.router;
}

QVBaseUDPAdapter::~QVBaseUDPAdapter() {
    for (const auto& record : unsendRecords_) releaseUnsentRecordBytes(record.data.size());
}

std::string QVBaseUDPAdapter::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void QVBaseUDPAdapter::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

bool QVBaseUDPAdapter::isReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

void QVBaseUDPAdapter::setIsReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

bool QVBaseUDPAdapter::isTerminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

std::shared_ptr<QVUDPAdapterDelegate> QVBaseUDPAdapter::delegate() const {
    {
        std::lock_guard lock(mutex_);
        if (delegateSet_) return delegate_.lock();
    }
    return defaultDelegate();
}

void QVBaseUDPAdapter::setDelegate(std::weak_ptr<QVUDPAdapterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    delegateSet_ = true;
}

uint64_t QVBaseUDPAdapter::unsentRecordBytes() const {
    std::lock_guard lock(mutex_);
    return unsentRecordBytes_;
}

std::shared_ptr<QVAdapterFactory> QVBaseUDPAdapter::underlyingProxyFactory() const {
    std::lock_guard lock(mutex_);
    return underlyingProxyFactory_;
}

void QVBaseUDPAdapter::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    underlyingProxyFactory_ = std::move(factory);
}

uint64_t QVBaseUDPAdapter::maximumUnsentRecordCount() const {
    return QVUDPResourceBudget::defaultPendingRecordCount;
}

uint64_t QVBaseUDPAdapter::maximumUnsentRecordBytes() const {
    return QVUDPResourceBudget::defaultPendingRecordBytes;
}

bool QVBaseUDPAdapter::reserveUnsentRecordBytes(uint64_t length) {
    return QVUDPResourceBudget::sharedBudget()->reservePendingCount(1, length);
}

void QVBaseUDPAdapter::releaseUnsentRecordBytes(uint64_t length) {
    QVUDPResourceBudget::sharedBudget()->releasePendingCount(1, length);
}

void QVBaseUDPAdapter::writeUDPData(std::vector<uint8_t> data, const std::string& fromHost,
                                    int64_t fromPort, const std::string& toHost, int64_t toPort,
                                    int64_t tag) {
    {
        std::unique_lock lock(mutex_);
        if (!terminated_) {
            if (ready_) {
                lock.unlock();
                _writeUDPDataOwned(std::move(data), fromHost, fromPort, toHost, toPort, tag);
                return;
            }
            const uint64_t length = data.size();
            const uint64_t maximumBytes = maximumUnsentRecordBytes();
            if (unsendRecords_.size() < maximumUnsentRecordCount() && length <= maximumBytes &&
                unsentRecordBytes_ + length <= maximumBytes && reserveUnsentRecordBytes(length)) {
                unsendRecords_.push_back(
                    QVBaseUDPRecord{std::move(data), fromHost, fromPort, toHost, toPort, tag});
                unsentRecordBytes_ += length;
                return;
            }
        }
    }
    reportNotSent(tag);
}

std::vector<QVBaseUDPRecord> QVBaseUDPAdapter::detachQueueLocked() {
    std::vector<QVBaseUDPRecord> records;
    records.swap(unsendRecords_);
    unsentRecordBytes_ = 0;
    return records;
}

void QVBaseUDPAdapter::connected() {
    std::vector<QVBaseUDPRecord> records;
    {
        std::lock_guard lock(mutex_);
        if (terminated_ || ready_) return;
        ready_ = true;
        records = detachQueueLocked();
    }
    for (auto& r : records) {
        releaseUnsentRecordBytes(r.data.size());
        _writeUDPDataOwned(std::move(r.data), r.fromHost, r.fromPort, r.toHost, r.toPort, r.tag);
    }
}

void QVBaseUDPAdapter::disconnect() {
    std::vector<QVBaseUDPRecord> records;
    {
        std::lock_guard lock(mutex_);
        if (terminated_) return;
        terminated_ = true;
        ready_ = false;
        records = detachQueueLocked();
    }
    for (const auto& r : records) {
        releaseUnsentRecordBytes(r.data.size());
        reportNotSent(r.tag);
    }
}

void QVBaseUDPAdapter::qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol*, int64_t tag) {
    reportSent(tag);
}

void QVBaseUDPAdapter::qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol*, int64_t tag,
                                                         const std::optional<QVError>&) {
    reportNotSent(tag);
}

void QVBaseUDPAdapter::qv_udpSocketDidClose(QVUDPSocketProtocol*, const std::optional<QVError>&) {
    setIsReady(false);
}

void QVBaseUDPAdapter::_writeUDPData(std::span<const uint8_t>, const std::string&, int64_t,
                                     const std::string&, int64_t, int64_t) {}

void QVBaseUDPAdapter::_writeUDPDataOwned(std::vector<uint8_t> data, const std::string& fromHost,
                                          int64_t fromPort, const std::string& toHost,
                                          int64_t toPort, int64_t tag) {
    _writeUDPData(data, fromHost, fromPort, toHost, toPort, tag);
}

void QVBaseUDPAdapter::reportNotSent(int64_t tag) {
    if (tag == -1) return;
    if (auto owner = delegate()) owner->didNotSendUDPTag(tag);
}

void QVBaseUDPAdapter::reportSent(int64_t tag) {
    if (tag == -1) return;
    if (auto owner = delegate()) owner->didSendUDPTag(tag);
}

void QVBaseUDPAdapter::reportReceived(std::vector<uint8_t> data, const std::string& fromHost,
                                      int64_t fromPort, const std::string& toHost, int64_t toPort) {
    if (auto owner = delegate())
        owner->didReceiveData(std::move(data), fromHost, fromPort, toHost, toPort, this);
}
