#include "QVPathIdentityMonitor.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVSystemNetwork.h"
#include "qv_netlink.h"

namespace {

constexpr auto kRecheckInterval = std::chrono::seconds(15);
constexpr auto kRecheckLeeway = std::chrono::seconds(1);

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

std::shared_ptr<QVPathIdentityMonitor> QVPathIdentityMonitor::sharedInstance() {
    static const auto instance = create();
    return instance;
}

std::shared_ptr<QVPathIdentityMonitor> QVPathIdentityMonitor::create() {
    return std::shared_ptr<QVPathIdentityMonitor>(new QVPathIdentityMonitor());
}

QVPathIdentityMonitor::QVPathIdentityMonitor()
    : queue_(qv::dispatch::Queue::create("com.Quavex.QVNetKit.pathIdentity")) {}

std::string QVPathIdentityMonitor::currentPathIdentity() {
    auto list = QVSystemNetwork::interfaceAddresses();
    if (!list) return "<snapshot-failed>";
    std::vector<std::string> entries;
    for (const auto& e : *list) {
        if (!e.live() || !QVSystemNetwork::isPhysicalInterface(e.name, e.flags)) continue;
        if (QVNetworkUtils::isLinkLocalIP(e.text)) continue;
        entries.push_back(e.name + "|" + e.text);
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& entry : entries) {
        if (!out.empty()) out += ';';
        out += entry;
    }
    return out;
}

std::string QVPathIdentityMonitor::_snapshot() const {
    std::function<std::string()> provider;
    {
        std::lock_guard lock(providerLock_);
        provider = identityProviderForTesting_;
    }
    return provider ? provider() : currentPathIdentity();
}

void QVPathIdentityMonitor::startWithHandler(std::function<void()> handler) {
    auto self = shared_from_this();
    // The baseline is the identity at the call: one read later on the queue
    // would swallow a change made in between, and it would never be reported.
    // The monitor's first update compares against it.
    std::string baseline = _snapshot();
    queue_->async([self, handler = std::move(handler), baseline = std::move(baseline)]() mutable {
        if (self->running_) {
            self->handler_ = std::move(handler);
            self->lastFiredIdentity_ = self->_snapshot();
            return;
        }
        self->running_ = true;
        const uint64_t generation = ++self->generation_;
        self->handler_ = std::move(handler);
        self->lastFiredIdentity_ = std::move(baseline);
        self->confirmPending_ = false;
        std::weak_ptr<QVPathIdentityMonitor> weak = self;
        auto compareIfCurrent = [weak, generation] {
            auto monitor = weak.lock();
            if (monitor && monitor->generation_ == generation) monitor->_compareOnQueue();
        };
        self->monitor_ = QVNetworkPathMonitor::create(self->queue_, compareIfCurrent);
        if (self->monitor_) self->monitor_->start();
        self->timer_ = qv::dispatch::TimerSource::create(self->queue_);
        self->timer_->setTimer(kRecheckInterval, kRecheckInterval, kRecheckLeeway);
        self->timer_->setEventHandler(compareIfCurrent);
        self->timer_->resume();
    });
}

void QVPathIdentityMonitor::stop() {
    auto self = shared_from_this();
    queue_->async([self] {
        if (!self->running_) return;
        self->running_ = false;
        ++self->generation_;
        self->handler_ = nullptr;
        self->confirmPending_ = false;
        if (self->monitor_) self->monitor_->cancel();
        self->monitor_.reset();
        if (self->timer_) self->timer_->cancel();
        self->timer_.reset();
    });
}

void QVPathIdentityMonitor::recheckNow() {
    auto self = shared_from_this();
    queue_->async([self] { self->_compareOnQueue(); });
}

double QVPathIdentityMonitor::settleSeconds() const { return settleSeconds_.load(); }

void QVPathIdentityMonitor::setSettleSeconds(double seconds) { settleSeconds_ = seconds; }

void QVPathIdentityMonitor::setIdentityProviderForTesting(std::function<std::string()> provider) {
    std::lock_guard lock(providerLock_);
    identityProviderForTesting_ = std::move(provider);
}

void QVPathIdentityMonitor::flushForTesting(const std::function<void()>& block) {
    queue_->sync(block);
}

void QVPathIdentityMonitor::_compareOnQueue() {
    if (!running_ || confirmPending_) return;
    if (_snapshot() == lastFiredIdentity_) return;
    confirmPending_ = true;
    std::weak_ptr<QVPathIdentityMonitor> weak = weak_from_this();
    const uint64_t generation = generation_;
    queue_->after(seconds(settleSeconds()), [weak, generation] {
        if (auto self = weak.lock()) self->_confirm(generation);
    });
}

void QVPathIdentityMonitor::_confirm(uint64_t generation) {
    if (generation != generation_) return;
    confirmPending_ = false;
    if (!running_) return;
    std::string now = _snapshot();
    if (now == lastFiredIdentity_) return;  // went back during the delay
    QVLOG(QVLogSectionNone, QVLogLevelInfo, "Physical path identity changed: %s -> %s",
          lastFiredIdentity_.empty() ? "<none>" : lastFiredIdentity_.c_str(),
          now.empty() ? "<none>" : now.c_str());
    lastFiredIdentity_ = std::move(now);
    if (handler_) handler_();
}
