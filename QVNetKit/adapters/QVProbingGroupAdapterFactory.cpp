#include "QVProbingGroupAdapterFactory.h"

#include <algorithm>

#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVQueueManager.h"
#include "QVTimerManager.h"

QVProbingGroupAdapterFactory::QVProbingGroupAdapterFactory(const char* kind, const char* queueLabel)
    : testQueue_(QVQueueManager::createQueueWithLabel(queueLabel)), kind_(kind) {}

QVProbingGroupAdapterFactory::~QVProbingGroupAdapterFactory() {
    if (notificationObserver_)
        qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
    for (const auto& probe : testedAdapters_) {
        probe.adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        probe.adapter->forceDisconnect();
    }
}

bool QVProbingGroupAdapterFactory::configure(Factories factories, const std::string& url,
                                             int64_t interval, int64_t timeout, bool lazy,
                                             int64_t maxFailedTimes) {
    std::erase(factories, nullptr);
    if (factories.empty() || url.empty()) return false;
    factorys_ = std::move(factories);
    url_ = url;
    interval_ = double(interval);
    timeout_ = double(timeout);
    lazy_ = lazy;
    maxFailedTimes_ = maxFailedTimes;
    HTTPHeader_ = latency_probe_header(url);
    lastTestTime_ = -interval_;
    if (!lazy) {
        std::lock_guard lock(mutex_);
        observeHeartbeatLocked();
    }
    return true;
}

// ---- Health ----------------------------------------------------------------------

int64_t QVProbingGroupAdapterFactory::failureCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = failureCounts_.find(name);
    return it == failureCounts_.end() ? 0 : it->second;
}

QVProbingGroupAdapterFactory::Factories QVProbingGroupAdapterFactory::healthyFactories() const {
    if (maxFailedTimes_ <= 0) return factorys_;
    Factories healthy;
    healthy.reserve(factorys_.size());
    {
        std::lock_guard lock(mutex_);
        for (const auto& member : factorys_) {
            auto it = failureCounts_.find(member->name);
            if (it == failureCounts_.end() || it->second < maxFailedTimes_)
                healthy.push_back(member);
        }
    }
    return healthy.empty() ? factorys_ : healthy;
}

void QVProbingGroupAdapterFactory::recordSuccess(const std::string& name) {
    std::lock_guard lock(mutex_);
    failureCounts_[name] = 0;
}

void QVProbingGroupAdapterFactory::recordFailure(const std::string& name) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = ++failureCounts_[name];
    }
    if (maxFailedTimes_ > 0 && count >= maxFailedTimes_)
        QVLOG_SOURCE(*this, QVLogLevelWarning, "%s factory %s marked unhealthy after %ld failures",
                     kind_, name.c_str(), long(count));
}

// ---- Rounds ---------------------------------------------------------------------

void QVProbingGroupAdapterFactory::observeHeartbeatLocked() {
    if (notificationObserver_ || stopped_) return;
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    notificationObserver_ = latency_probe_observe_heartbeat([weak](double time) {
        if (auto self = std::static_pointer_cast<QVProbingGroupAdapterFactory>(weak.lock()))
            self->testFactorysWithURL(time);
    });
}

void QVProbingGroupAdapterFactory::ensureTestStarted() {
    if (!lazy_) return;
    std::lock_guard lock(mutex_);
    observeHeartbeatLocked();
}

void QVProbingGroupAdapterFactory::onTestQueue(Step step) {
    std::weak_ptr<QVAdapterFactory> weak = weak_from_this();
    testQueue_->async([weak, step = std::move(step)] {
        if (auto self = std::static_pointer_cast<QVProbingGroupAdapterFactory>(weak.lock()))
            step(*self);
    });
}

void QVProbingGroupAdapterFactory::testFactorysWithURL(double now) {
    onTestQueue([now](QVProbingGroupAdapterFactory& self) {
        if (!self.stopped_) self.roundStep(now);
    });
}

void QVProbingGroupAdapterFactory::triggerLatencyTest() {
    onTestQueue([](QVProbingGroupAdapterFactory& self) {
        if (self.stopped_) return;
        const double now = QVTimerManager::sharedInstance().time();
        self.willTriggerRound(now);
        self.lastTestTime_ = now - self.interval_;
        self.roundStep(now);
    });
}

void QVProbingGroupAdapterFactory::stopTesting() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_.exchange(true)) return;
        if (notificationObserver_)
            qv::NotificationCenter::defaultCenter().removeObserver(notificationObserver_);
        notificationObserver_ = 0;
    }
    // A beat already handed to the queue finds the group stopped.
    onTestQueue([](QVProbingGroupAdapterFactory& self) { self.dropProbes(); });
}

void QVProbingGroupAdapterFactory::openProbes() {
    std::weak_ptr<QVSocketDelegate> delegate = std::static_pointer_cast<QVSocketDelegate>(
        std::static_pointer_cast<QVProbingGroupAdapterFactory>(shared_from_this()));
    for (const auto& member : factorys_) {
        const std::string probeURL = probeURLForMember(member);
        auto session = latency_probe_session(
            probeURL, probeURL == url_ ? HTTPHeader_ : latency_probe_header(probeURL));
        if (auto adapter = latency_probe_open(member, std::move(session), delegate))
            testedAdapters_.push_back({std::move(adapter), member});
    }
}

std::vector<QVProbingGroupAdapterFactory::Probe>::iterator QVProbingGroupAdapterFactory::findProbe(
    const std::shared_ptr<QVAdapterSocket>& adapter) {
    return std::find_if(testedAdapters_.begin(), testedAdapters_.end(),
                        [&](const Probe& p) { return p.adapter == adapter; });
}

void QVProbingGroupAdapterFactory::dropProbe(std::vector<Probe>::iterator probe) {
    auto adapter = std::move(probe->adapter);
    testedAdapters_.erase(probe);
    adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
    adapter->forceDisconnect();
}

void QVProbingGroupAdapterFactory::dropProbes() {
    while (!testedAdapters_.empty()) dropProbe(testedAdapters_.begin());
}

std::weak_ptr<QVAdapterSocket> QVProbingGroupAdapterFactory::weakAdapter(QVSocketProtocol* from) {
    auto* adapter = dynamic_cast<QVAdapterSocket*>(from);
    return adapter ? adapter->weak_from_this() : std::weak_ptr<QVAdapterSocket>();
}

// ---- Probe callbacks --------------------------------------------------------------

void QVProbingGroupAdapterFactory::didConnectWith(QVSocketProtocol* socket) {
    if (socket) socket->startAdapter();
}

void QVProbingGroupAdapterFactory::didBecomeReadyToForwardWith(QVSocketProtocol* socket) {
    if (!socket) return;
    auto session = socket->session();
    const auto& header = session && session->HTTPheader ? session->HTTPheader : HTTPHeader_;
    socket->write(header->toData());
}

void QVProbingGroupAdapterFactory::didWrite(const std::vector<uint8_t>*, QVSocketProtocol* by) {
    if (by) by->readData();
}
