#include "QVReportManager.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "QVAdapterFactoryNotifications.h"
#include "QVConnectSession.h"
#include "QVDBManager.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVSJSNotification.h"
#include "QVTimerManager.h"
#include "QVTrafficManager.h"
#include "QVTunnelRecord.h"
#include "QVUDPTunnelRecord.h"

using nlohmann::json;

namespace {

constexpr double kCooldownSeconds = 120;
constexpr double kMassWindowSeconds = 60;
constexpr uint64_t kMassFailureThreshold = 20;
constexpr double kMassFailureRate = 0.3;
constexpr double kServiceWindowSeconds = 300;
constexpr double kServiceGraceSeconds = 60;
constexpr uint64_t kServiceFailureThreshold = 3;
constexpr size_t kSurgeSampleLimit = 300;
constexpr double kSurgeMultiplier = 5;
constexpr double kSurgeSustainSeconds = 60;
constexpr double kFlapWindowSeconds = 60;
constexpr uint64_t kFlapSwitchCount = 3;
constexpr size_t kRecentEventCapacity = 200;
constexpr double kRuleNotificationDefaultInterval = 300;

double seconds1970(double seconds2001) {
    return seconds2001 > 0 ? seconds2001 + QVTimerManager::kAbsoluteTimeIntervalSince1970 : 0;
}

std::string accKey(const std::string& source, const std::string& protocol,
                   const std::string& reason) {
    return source + "|" + protocol + "|" + reason;
}

// Inbound source and protocol of a connection by the inbound kind.
std::pair<const char*, const char*> sourceAndProtocol(uint64_t inboundType) {
    switch (inboundType) {
        case 1:
            return {"HTTP", "TCP"};
        case 2:
            return {"HTTPS", "TCP"};
        case 3:
            return {"SOCKS5", "TCP"};
        case 4:
            return {"TUN", "TCP"};
        case 5:
            return {"TUN", "UDP"};
        default:
            return {"Unknown", "TCP"};
    }
}

// The failure a close reason stands for; empty for none.
const char* failureReasonFromCloseReason(uint64_t closeReason) {
    switch (closeReason) {
        case QVTunnelCloseReasonTimeout:
            return "timeout";
        case QVTunnelCloseReasonResolveFail:
            return "resolveFail";
        case QVTunnelCloseReasonIPv6NotEnabled:
            return "ipv6NotEnabled";
        case QVTunnelCloseReasonAdapterFail:
            return "adapterFail";
        default:
            return "";
    }
}

}  // namespace

const char* QVReportEventTypeName(uint64_t type) {
    static const char* const names[] = {"mass_connection_failure", "service_unavailable",
                                        "traffic_surge",           "config_auto_update_failed",
                                        "policy_group_switch",     "tailscale_home_derp_changed",
                                        "exit_ip_changed",         "tailscale_event",
                                        "path_blackhole",          "rule_notification"};
    return type < std::size(names) ? names[type] : "unknown";
}

std::shared_ptr<QVReportEvent> QVReportEvent::eventWithType(uint64_t type, std::string scenarioKey,
                                                            json userInfo) {
    auto event = std::make_shared<QVReportEvent>();
    event->type = type;
    event->scenarioKey = std::move(scenarioKey);
    event->userInfo = std::make_shared<const json>(std::move(userInfo));
    return event;
}

json QVReportEvent::dictionary() const {
    return {{"time", seconds1970(endTime)},
            {"start_time", seconds1970(startTime)},
            {"type", type},
            {"type_name", QVReportEventTypeName(type)},
            {"scenario", scenarioKey},
            {"user_info", userInfo && userInfo->is_object() ? *userInfo : json::object()}};
}

// ---- Life -------------------------------------------------------------------

QVReportManager& QVReportManager::sharedInstance() {
    // Never destroyed: producers may report until the process ends.
    static std::shared_ptr<QVReportManager>* instance =
        new std::shared_ptr<QVReportManager>(create());
    return **instance;
}

std::shared_ptr<QVReportManager> QVReportManager::create() {
    std::shared_ptr<QVReportManager> manager(new QVReportManager());
    manager->startObserving();
    return manager;
}

QVReportManager::QVReportManager()
    : reportQueue_(QVQueueManager::createQueueWithLabel("QVNetKit.Report")) {
    serviceUnavailableGraceUntil_ = now() + kServiceGraceSeconds;
}

QVReportManager::~QVReportManager() {
    for (auto token : observers_) qv::NotificationCenter::defaultCenter().removeObserver(token);
}

template <class F>
void QVReportManager::schedule(F work) {
    // Queued work does not keep the manager alive.
    reportQueue_->async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

void QVReportManager::startObserving() {
    std::weak_ptr<QVReportManager> weak = weak_from_this();
    auto& center = qv::NotificationCenter::defaultCenter();
    // The surge detector takes each heartbeat's speeds from the sample the
    // traffic manager posts once it has taken them; reading the counters on
    // the heartbeat itself could run before they are sampled and see the
    // second before.
    QVTrafficManager::sharedInstance();
    observers_.push_back(center.addObserver(
        QVTrafficSpeedNotification, nullptr, [weak](const qv::Notification& notification) {
            const json* sample = std::any_cast<json>(&notification.object);
            if (!sample || !sample->is_object()) return;
            const double rx = sample->value("rx_speed", 0.0), tx = sample->value("tx_speed", 0.0);
            if (auto self = weak.lock())
                self->schedule([rx, tx](QVReportManager& m) { m.onTimerTick(rx, tx); });
        }));
    observers_.push_back(center.addObserver(
        QVFactoryPrimaryAdapterChange, nullptr, [weak](const qv::Notification& notification) {
            const json* object = std::any_cast<json>(&notification.object);
            if (!object || !object->is_object()) return;
            auto text = [&](const char* key) {
                auto it = object->find(key);
                return it != object->end() && it->is_string() ? it->get<std::string>()
                                                              : std::string();
            };
            std::string name = text("name");
            auto self = weak.lock();
            if (name.empty() || !self) return;
            self->schedule([name, from = text("from"), to = text("to"),
                            type = text("type")](QVReportManager& m) {
                m.onPrimaryAdapterChange(name, from, to, type);
            });
        }));
}

double QVReportManager::now() const {
    {
        std::lock_guard<std::mutex> guard(settingsMutex_);
        if (clock_) return clock_();
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           QVTimerManager::kAbsoluteTimeIntervalSince1970;
}

void QVReportManager::setClockForTesting(std::function<double()> clock) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    clock_ = std::move(clock);
}

void QVReportManager::flushForTesting() {
    reportQueue_->sync([] {});
}

bool QVReportManager::isEnabled() const {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return enabled_;
}

void QVReportManager::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    enabled_ = enabled;
}

void QVReportManager::setDelegate(std::weak_ptr<QVReportDelegate> delegate) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    delegate_ = std::move(delegate);
}

void QVReportManager::resetAllAccumulators() {
    schedule([](QVReportManager& self) {
        self.cooldownMap_.clear();
        self.serviceUnavailableSuppressUntil_ = 0;
        self.serviceUnavailableGraceUntil_ = self.now() + kServiceGraceSeconds;
        self.nodeUnavailableMap_.clear();
        self.failureTimestamps_.clear();
        self.totalCountMap_.clear();
        self.configFailureMap_.clear();
        self.surgeBaselineSamples_.clear();
        self.surgeOverThresholdSince_ = 0;
        self.surgeSamplesSinceCrossing_ = 0;
        self.policySwitchMap_.clear();
        self.policyFlapSuppressUntil_ = 0;
        self.policyFlapSuppressName_.clear();
    });
}

// ---- Gate, windows, dispatch -------------------------------------------------

bool QVReportManager::shouldReportForKey(const std::string& key) const {
    auto it = cooldownMap_.find(key);
    return it == cooldownMap_.end() || !(now() < it->second);
}

void QVReportManager::enterCooldownForKey(const std::string& key, double interval) {
    cooldownMap_[key] = now() + std::max(interval, 1.0);
}

void QVReportManager::suppressServiceUnavailable() {
    serviceUnavailableSuppressUntil_ = now() + kCooldownSeconds;
}

bool QVReportManager::isServiceUnavailableSuppressed() const {
    return now() < serviceUnavailableSuppressUntil_;
}

uint64_t QVReportManager::trimAndGetFailureCount(std::vector<double>& times, double window) const {
    double oldest = now() - window;
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return t < oldest; }),
                times.end());
    return times.size();
}

double QVReportManager::averageOfSamples(const std::deque<double>& samples, size_t count) {
    count = std::min(count, samples.size());
    if (count == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += samples[i];
    return sum / static_cast<double>(count);
}

void QVReportManager::dispatchEvent(const std::shared_ptr<QVReportEvent>& event) {
    std::shared_ptr<QVReportDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(settingsMutex_);
        if (!enabled_) return;
        delegate = delegate_.lock();
    }
    event->endTime = now();
    QVLOG(QVLogSectionNone, QVLogLevelTrace,
          "[REPORT] dispatch type=%llu scenario=%s userInfoKeys=%zu",
          (unsigned long long)event->type, event->scenarioKey.c_str(),
          event->userInfo ? event->userInfo->size() : size_t{0});
    recordEvent(*event);
    if (delegate) delegate->reportManagerDidReceiveEvent(*this, *event);
    qv::NotificationCenter::defaultCenter().post(QVReportEventNotification, std::any(),
                                                 std::shared_ptr<const QVReportEvent>(event), this);
}

void QVReportManager::recordEvent(const QVReportEvent& event) {
    auto dictionary = std::make_shared<const json>(event.dictionary());
    {
        std::lock_guard<std::mutex> guard(eventsMutex_);
        while (recentEvents_.size() >= kRecentEventCapacity) recentEvents_.pop_front();
        recentEvents_.push_back(dictionary);
    }
    std::string text = dictionary->dump(-1, ' ', false, json::error_handler_t::replace);
    QVDBManager::sharedInstance().writeReportEventJSON(
        text, seconds1970(event.endTime), static_cast<int64_t>(event.type), event.scenarioKey);
}

std::vector<json> QVReportManager::recentEventsSince(double since) const {
    std::vector<json> result;
    std::lock_guard<std::mutex> guard(eventsMutex_);
    for (const auto& event : recentEvents_) {
        if (since > 0 && !(event->at("time").get<double>() > since)) continue;
        result.push_back(*event);
    }
    return result;
}

// ---- Producers of finished findings ---------------------------------------------

void QVReportManager::recordConfigUpdateFailure(std::string_view url,
                                                std::string_view failureReason) {
    if (url.empty() || failureReason.empty()) return;
    schedule([url = std::string(url), reason = std::string(failureReason)](QVReportManager& self) {
        auto& failures = self.configFailureMap_[url];
        failures.push_back(self.now());
        std::string key = "Config|" + url;
        if (failures.size() < 2 || !self.shouldReportForKey(key)) return;
        auto event = QVReportEvent::eventWithType(
            QVReportEventTypeConfigAutoUpdateFailed, "configAutoUpdateFailed",
            {{"url", url}, {"failureReason", reason}, {"failureCount", failures.size()}});
        event->startTime = failures.front();
        self.enterCooldownForKey(key);
        failures.clear();
        self.dispatchEvent(event);
    });
}

void QVReportManager::recordConfigUpdateSuccess(std::string_view url) {
    if (url.empty()) return;
    schedule(
        [url = std::string(url)](QVReportManager& self) { self.configFailureMap_.erase(url); });
}

void QVReportManager::recordTailscaleHomeDERPChange(int64_t fromRegion, int64_t toRegion,
                                                    std::string_view controlServer) {
    schedule([fromRegion, toRegion, server = std::string(controlServer)](QVReportManager& self) {
        auto event = QVReportEvent::eventWithType(
            QVReportEventTypeTailscaleHomeDERPChanged, "tailscaleHomeDERPChanged",
            {{"previousRegion", fromRegion}, {"region", toRegion}, {"controlServer", server}});
        event->startTime = self.now();
        self.dispatchEvent(event);
    });
}

void QVReportManager::recordTailscaleEventWithSubType(std::string_view subType,
                                                      std::string_view summary,
                                                      std::string_view detail,
                                                      std::string_view controlServer) {
    if (subType.empty()) return;
    std::string key = "Tailscale|" + std::string(subType);
    schedule([key, subType = std::string(subType), summary = std::string(summary),
              detail = std::string(detail),
              server = std::string(controlServer)](QVReportManager& self) {
        if (!self.shouldReportForKey(key)) return;
        self.enterCooldownForKey(key);
        json info = {{"subType", subType}, {"summary", summary}, {"detail", detail}};
        if (!server.empty()) info["controlServer"] = server;
        auto event = QVReportEvent::eventWithType(QVReportEventTypeTailscaleEvent, "tailscaleEvent",
                                                  std::move(info));
        event->startTime = self.now();
        self.dispatchEvent(event);
    });
}

void QVReportManager::recordExitIPChangedFromIP(std::string_view oldIP, std::string_view newIP) {
    recordNetworkAddressChanged("", "", "", "", false, newIP, oldIP);
}

void QVReportManager::recordNetworkAddressChanged(std::string_view ipv4,
                                                  std::string_view previousIPv4,
                                                  std::string_view ipv6,
                                                  std::string_view previousIPv6, bool ipv4IsPublic,
                                                  std::string_view address,
                                                  std::string_view previousAddress) {
    if (address.empty()) return;
    std::string key =
        "ExitIP|" + std::string(ipv4.empty() ? address : ipv4) + "|" + std::string(ipv6);
    json info = {{"previousIP", previousAddress}, {"ip", address}, {"ipv4", ipv4},
                 {"previousIPv4", previousIPv4},  {"ipv6", ipv6},  {"previousIPv6", previousIPv6},
                 {"ipv4IsPublic", ipv4IsPublic}};
    schedule([key, info = std::move(info)](QVReportManager& self) mutable {
        if (!self.shouldReportForKey(key)) return;
        self.enterCooldownForKey(key);
        auto event = QVReportEvent::eventWithType(QVReportEventTypeExitIPChanged, "exitIPChanged",
                                                  std::move(info));
        event->startTime = self.now();
        self.dispatchEvent(event);
    });
}

void QVReportManager::recordPathBlackholeWithTimeoutCount(uint64_t timeoutCount,
                                                          uint64_t distinctHosts,
                                                          double windowSeconds,
                                                          std::string_view lastHost) {
    schedule([timeoutCount, distinctHosts, windowSeconds,
              lastHost = std::string(lastHost)](QVReportManager& self) {
        const std::string key = "PathBlackhole";
        if (!self.shouldReportForKey(key)) return;
        self.enterCooldownForKey(key);
        json info = {{"timeoutCount", timeoutCount},
                     {"distinctHosts", distinctHosts},
                     {"windowSeconds", static_cast<int64_t>(windowSeconds)}};
        if (!lastHost.empty()) info["lastHost"] = lastHost;
        auto event = QVReportEvent::eventWithType(QVReportEventTypePathBlackhole, "pathBlackhole",
                                                  std::move(info));
        event->startTime = self.now() - windowSeconds;
        self.dispatchEvent(event);
    });
}

void QVReportManager::recordRuleNotification(const std::string& text, double interval,
                                             const std::string& ruleText,
                                             const std::string& policy,
                                             const QVConnectSession& session) {
    if (text.empty()) return;
    if (!(interval > 0)) interval = kRuleNotificationDefaultInterval;
    schedule([text, ruleText, interval, host = session.host(), port = session.port, policy,
              process = session.processName](QVReportManager& self) {
        std::string key = "ruleNotification|" + ruleText;
        if (!self.shouldReportForKey(key)) return;
        self.enterCooldownForKey(key, interval);
        json info = {
            {"text", text}, {"rule", ruleText}, {"host", host}, {"port", port}, {"policy", policy}};
        if (!process.empty()) info["process"] = process;
        auto event = QVReportEvent::eventWithType(QVReportEventTypeRuleNotification,
                                                  "ruleNotification", std::move(info));
        event->startTime = self.now();
        std::string body =
            host.empty() ? policy : host + ":" + std::to_string(port) + " \u2192 " + policy;
        QVSJSNotification().postWithTitle(text, std::nullopt, body);
        self.dispatchEvent(event);
    });
}

// ---- Detectors ------------------------------------------------------------------

void QVReportManager::recordConnectionResult(const QVTunnelRecord& record) {
    auto f = record.snapshot();
    uint64_t inboundType = 0;
    bool hasReceive = false;
    if (f.proxyRecord) {
        inboundType = f.proxyRecord->type();
        hasReceive = f.proxyRecord->hasReceive();
    }
    schedule([inboundType, hasReceive, closeReason = f.closeReason, proxyReady = f.t_proxy_ready,
              adapter = std::move(f.selectedAdapterName)](QVReportManager& self) {
        double t = self.now();
        // A node that became ready and closed first without answering.
        if (closeReason == QVTunnelCloseReasonProxy && inboundType != 5 && proxyReady > 0 &&
            !hasReceive)
            self.recordNodeUnavailable(adapter, t);
        auto [source, protocol] = sourceAndProtocol(inboundType);
        auto& all = self.totalCountMap_[accKey(source, protocol, "")];
        all.push_back(t);
        uint64_t total = self.trimAndGetFailureCount(all, kMassWindowSeconds);
        std::string reason = failureReasonFromCloseReason(closeReason);
        if (reason.empty()) return;
        // A time-out after data came back, or of a UDP association, is idleness.
        if (reason == "timeout" && (inboundType == 5 || hasReceive)) return;
        self.massFailure(source, protocol, reason, total, false);
    });
}

void QVReportManager::recordUDPConnectionResult(const QVUDPTunnelRecord& record) {
    if (record.policyName.rfind("REJECT", 0) == 0) return;
    // Only failures feed an accumulator: the relay pushes every datagram.
    const char* reason = record.status == QVUDPTunnelRecord::StatusFailed     ? "sendFail"
                         : record.status == QVUDPTunnelRecord::StatusTimedOut ? "timeout"
                                                                              : nullptr;
    if (!reason) return;
    schedule([reason](QVReportManager& self) { self.massFailure("TUN", "UDP", reason, 0, true); });
}

void QVReportManager::massFailure(const std::string& source, const std::string& protocol,
                                  const std::string& reason, uint64_t total, bool udp) {
    std::string key = accKey(source, protocol, reason);
    auto& failures = failureTimestamps_[key];
    failures.push_back(now());
    uint64_t count = trimAndGetFailureCount(failures, kMassWindowSeconds);
    if (count < kMassFailureThreshold) return;
    double rate = 0;
    if (udp) {
        total = count;  // flows have no success count
    } else if (protocol != "UDP") {
        rate = static_cast<double>(count) / static_cast<double>(std::max<uint64_t>(total, 1));
        if (rate < kMassFailureRate) return;
    }
    std::string cooldown = "Mass|" + key;
    if (!shouldReportForKey(cooldown)) return;
    auto event = QVReportEvent::eventWithType(QVReportEventTypeMassConnectionFailure,
                                              "massConnectionFailure",
                                              {{"source", source},
                                               {"protocol", protocol},
                                               {"failureReason", reason},
                                               {"failureCount", count},
                                               {"totalCount", total},
                                               {"failureRate", rate},
                                               {"windowSeconds", kMassWindowSeconds}});
    event->startTime = failures.front();
    enterCooldownForKey(cooldown);
    suppressServiceUnavailable();
    failures.clear();
    dispatchEvent(event);
}

void QVReportManager::recordNodeUnavailable(const std::string& node, double time) {
    if (node.empty() || node == "DIRECT" || node.rfind("REJECT", 0) == 0) return;
    if (serviceUnavailableGraceUntil_ > time) return;
    auto& failures = nodeUnavailableMap_[node];
    failures.push_back(time);
    failures.erase(std::remove_if(failures.begin(), failures.end(),
                                  [&](double t) { return t < time - kServiceWindowSeconds; }),
                   failures.end());
    std::string key = "Service|" + node;
    if (failures.size() < kServiceFailureThreshold || isServiceUnavailableSuppressed() ||
        !shouldReportForKey(key))
        return;
    auto event =
        QVReportEvent::eventWithType(QVReportEventTypeServiceUnavailable, "serviceUnavailable",
                                     {{"nodeName", node},
                                      {"failureCount", failures.size()},
                                      {"firstFailureTime", failures.front()},
                                      {"windowSeconds", kServiceWindowSeconds}});
    event->startTime = failures.front();
    enterCooldownForKey(key);
    failures.clear();
    dispatchEvent(event);
}

void QVReportManager::onTimerTick(double rx, double tx) {
    double total = rx + tx;
    surgeBaselineSamples_.push_back(total);
    while (surgeBaselineSamples_.size() > kSurgeSampleLimit) surgeBaselineSamples_.pop_front();
    // While a surge is being timed, its own samples stay out of the baseline:
    // a steady surge would otherwise raise the mean past a fifth of itself
    // within 60 samples and could never be reported.
    size_t surgeSamples = surgeSamplesSinceCrossing_ ? surgeSamplesSinceCrossing_ + 1 : 0;
    size_t baselineCount =
        surgeBaselineSamples_.size() - std::min(surgeSamples, surgeBaselineSamples_.size() - 1);
    double average = averageOfSamples(surgeBaselineSamples_, baselineCount);
    if (!(average > 0) || !(total > kSurgeMultiplier * average)) {
        surgeOverThresholdSince_ = 0;
        surgeSamplesSinceCrossing_ = 0;
        return;
    }
    ++surgeSamplesSinceCrossing_;
    double t = now();
    if (surgeOverThresholdSince_ == 0) surgeOverThresholdSince_ = t;
    double sustained = t - surgeOverThresholdSince_;
    if (sustained < kSurgeSustainSeconds) return;
    const std::string key = "TrafficSurge|bytesPerSecond";
    if (!shouldReportForKey(key)) return;
    bool download = rx > kSurgeMultiplier * average;
    bool upload = tx > kSurgeMultiplier * average;
    const char* direction = download && upload ? "both" : download ? "download" : "upload";
    auto event = QVReportEvent::eventWithType(QVReportEventTypeTrafficSurge, "trafficSurge",
                                              {{"metric", "bytesPerSecond"},
                                               {"direction", direction},
                                               {"currentRate", total},
                                               {"baselineRate", average},
                                               {"multiplier", total / std::max(average, 1.0)},
                                               {"sustainedSeconds", sustained}});
    event->startTime = surgeOverThresholdSince_;
    enterCooldownForKey(key);
    surgeOverThresholdSince_ = 0;
    surgeSamplesSinceCrossing_ = 0;
    dispatchEvent(event);
}

void QVReportManager::onPrimaryAdapterChange(const std::string& name, const std::string& from,
                                             const std::string& to, const std::string& type) {
    double t = now();
    auto& switches = policySwitchMap_[name];
    switches.push_back(t);
    switches.erase(std::remove_if(switches.begin(), switches.end(),
                                  [&](double s) { return s < t - kFlapWindowSeconds; }),
                   switches.end());
    if (policyFlapSuppressName_ == name && policyFlapSuppressUntil_ > t) return;
    if (switches.size() < kFlapSwitchCount) {
        std::string key = "PolicySwitch|" + name + "|" + from + "->" + to;
        if (!shouldReportForKey(key)) return;
        auto event = QVReportEvent::eventWithType(
            QVReportEventTypePolicyGroupSwitch, "policyGroupSwitch",
            {{"policyGroupName", name}, {"fromNode", from}, {"toNode", to}, {"reason", type}});
        event->startTime = t;
        enterCooldownForKey(key);
        dispatchEvent(event);
        return;
    }
    std::string key = "PolicyFlap|" + name;
    if (!shouldReportForKey(key)) return;
    auto event =
        QVReportEvent::eventWithType(QVReportEventTypePolicyGroupSwitch, "policyGroupFlapping",
                                     {{"policyGroupName", name},
                                      {"switchCount", switches.size()},
                                      {"flapWindowSeconds", kFlapWindowSeconds}});
    event->startTime = switches.front();
    enterCooldownForKey(key);
    policyFlapSuppressName_ = name;
    policyFlapSuppressUntil_ = t + kCooldownSeconds;
    switches.clear();
    dispatchEvent(event);
}
