#include "QVPingManager.h"

#include <algorithm>
#include <chrono>

#include "QVDNSManager.h"
#include "QVICMPPinger.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTimerManager.h"

namespace {

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class T>
void eraseIdentity(std::vector<std::shared_ptr<T>>& list, const T* item) {
    list.erase(
        std::remove_if(list.begin(), list.end(), [item](const auto& p) { return p.get() == item; }),
        list.end());
}

}  // namespace

// ---- TCP ping ---------------------------------------------------------------------

QVTCPPing::QVTCPPing()
    : responseQueue_(QVQueueManager::createQueueWithLabel("QV.TCPPing.ResponseQueue")) {}

QVTCPPing::~QVTCPPing() {
    if (timeoutTimer_) timeoutTimer_->cancel();
}

double QVTCPPing::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void QVTCPPing::setTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
}

QVPingCompletion QVTCPPing::callbackBlock() const {
    std::lock_guard lock(mutex_);
    return callbackBlock_;
}

void QVTCPPing::setCallbackBlock(QVPingCompletion callback) {
    std::lock_guard lock(mutex_);
    callbackBlock_ = std::move(callback);
}

void QVTCPPing::ping(const std::string& host, int64_t port) { ping(host, port, nullptr); }

void QVTCPPing::ping(const std::string& host, int64_t port, QVPingCompletion complete) {
    auto socket = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
    double timeout = 0;
    {
        std::lock_guard lock(mutex_);
        callbackBlock_ = std::move(complete);
        socket_ = socket;
        startMark_ = wallNow();
        timeout = timeout_;
    }
    // The timer holds the ping until its result cancels the timer.
    auto self = shared_from_this();
    auto timer = qv_dispatch_timer_create(
        QVQueueManager::queue(), [self] { self->report(1, 0); }, timeout);
    {
        std::lock_guard lock(mutex_);
        timeoutTimer_ = timer;
    }
    socket->connectTo(host, port, false, "", true, false);
}

void QVTCPPing::didConnectWith(QVTCPSocketProtocol*) {
    double start = 0;
    {
        std::lock_guard lock(mutex_);
        start = startMark_;
    }
    report(0, wallNow() - start);
}

void QVTCPPing::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {
    report(2, 0);
}

void QVTCPPing::report(int64_t code, double latency) {
    auto self = shared_from_this();
    responseQueue_->async([self, code, latency] { self->_callbackWith(code, latency); });
}

void QVTCPPing::_callbackWith(int64_t code, double latency) {
    QVPingCompletion callback;
    std::shared_ptr<qv::dispatch::TimerSource> timer;
    std::shared_ptr<QVTCPSocketProtocol> socket;
    {
        std::lock_guard lock(mutex_);
        callback = std::move(callbackBlock_);
        callbackBlock_ = nullptr;
        timer = std::move(timeoutTimer_);
        socket = std::move(socket_);
    }
    if (timer) timer->cancel();
    if (socket) {
        socket->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        socket->forceDisconnect();
    }
    if (callback) callback(code, code == 0 ? latency : 0);
}

// ---- Manager ------------------------------------------------------------------------

// One ICMP ping in flight: the echo client and the caller's callback.
struct QVPingManager::EchoEntry : QVICMPPingerDelegate,
                                  std::enable_shared_from_this<QVPingManager::EchoEntry> {
    std::shared_ptr<QVICMPPinger> pinger;
    QVPingCompletion complete;
    bool reported = false;  // on the pinger's queue

    void report(QVICMPPinger* source, int64_t code, double latency) {
        if (reported) return;
        reported = true;
        source->stop();
        if (complete) complete(code, code == 0 ? latency : 0);
        QVPingManager::sharedInstance().removeEcho(this);
    }

    void pingDidStart(QVICMPPinger* source) override { source->startPinging(); }
    void pingDidFailWithError(QVICMPPinger* source, const QVError& error) override {
        QVLOG(QVLogSectionICMP, QVLogLevelInfo, "ICMP ping of %s failed: %s",
              source->host().c_str(), error.message.c_str());
        report(source, 3, 0);
    }
    void pingDidReceiveReply(QVICMPPinger* source, const QVICMPPingSummary& summary) override {
        report(source, 0, summary.roundTripTime);
    }
    void pingDidTimeout(QVICMPPinger* source, const QVICMPPingSummary&) override {
        report(source, 1, 0);
    }
    void pingDidFailToSendPing(QVICMPPinger* source, const QVICMPPingSummary&,
                               const QVError&) override {
        report(source, 2, 0);
    }
    void pingDidReceiveUnexpectedReply(QVICMPPinger* source, const QVICMPPingSummary&) override {
        report(source, 3, 0);
    }
};

QVPingManager& QVPingManager::sharedInstance() {
    static auto* const instance = new QVPingManager();
    return *instance;
}

QVPingManager::QVPingManager()
    : pingQueue_(QVQueueManager::createQueueWithLabel("QV.Ping.PingQueue")) {}

void QVPingManager::ping(const std::string& host, QVPingCompletion complete) {
    if (QVNetworkUtils::isIP(host) || host.empty()) {
        startEcho(host, std::move(complete));
        return;
    }
    auto shared = std::make_shared<QVPingCompletion>(std::move(complete));
    QVDNSManager::sharedInstance().queryIPsForDomain(
        host, [this, shared](bool success, bool, std::vector<std::string> addresses,
                             QVDNSUsedAddressReporter) {
            if (!success || addresses.empty()) {
                if (*shared) (*shared)(3, 0);
                return;
            }
            startEcho(addresses.front(), std::move(*shared));
        });
}

void QVPingManager::startEcho(const std::string& address, QVPingCompletion complete) {
    pingQueue_->async([this, address, complete = std::move(complete)]() mutable {
        auto entry = std::make_shared<EchoEntry>();
        entry->complete = std::move(complete);
        entry->pinger = QVICMPPinger::create(address);
        entry->pinger->timeout = 1.0;
        entry->pinger->pingPeriod = 0.9;
        entry->pinger->setDelegate(std::weak_ptr<QVICMPPingerDelegate>(entry));
        {
            std::lock_guard lock(mutex_);
            pingers_.push_back(entry);
        }
        entry->pinger->setup();
    });
}

void QVPingManager::removeEcho(const EchoEntry* entry) {
    pingQueue_->async([this, entry] {
        std::lock_guard lock(mutex_);
        eraseIdentity(pingers_, entry);
    });
}

void QVPingManager::TCPPing(const std::string& host, int64_t port, QVPingCompletion complete) {
    pingQueue_->async([this, host, port, complete = std::move(complete)]() mutable {
        auto ping = std::make_shared<QVTCPPing>();
        {
            std::lock_guard lock(mutex_);
            tcpPingers_.push_back(ping);
        }
        const QVTCPPing* raw = ping.get();
        ping->ping(host, port,
                   [this, raw, complete = std::move(complete)](int64_t code, double latency) {
                       if (complete) complete(code, latency);
                       removeTCP(raw);
                   });
    });
}

void QVPingManager::removeTCP(const QVTCPPing* ping) {
    pingQueue_->async([this, ping] {
        std::lock_guard lock(mutex_);
        eraseIdentity(tcpPingers_, ping);
    });
}

size_t QVPingManager::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pingers_.size() + tcpPingers_.size();
}
