#include "QVSystemNetworkManager.h"

#include <nlohmann/json.hpp>

#include "QVConnectSession.h"
#include "QVDNSManager.h"
#include "QVLogManager.h"
#include "QVSSIDSuspend.h"
#include "QVSystemNetwork.h"
#include "QVTimerManager.h"

namespace {

constexpr double kHeartbeatCheckInterval = 60.0;

struct PublishedIdentityCache {
    uint64_t version = 0;
    std::shared_ptr<const QVNetworkIdentity> identity;
};

thread_local PublishedIdentityCache tIdentityCache;

void fillIfEmpty(std::string& field, const std::string& value) {
    if (field.empty() && !value.empty()) field = value;
}

std::string joined(const std::optional<std::vector<std::string>>& list, const char* separator) {
    std::string out;
    if (!list) return out;
    for (const auto& item : *list) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The entry's selector as written, else its network selector's text.
std::string selectorText(const QVSSIDSuspend& entry) {
    if (entry.selector) return *entry.selector;
    if (auto s = entry.effectiveSelector()) return s->text;
    return {};
}

}  // namespace

namespace {
// Before main: the first session the rule engine stamps makes the manager.
[[maybe_unused]] const bool kSessionStamperSourceSet =
    (QVEngineState::shared().setSessionStamperSource(
         []() -> const QVSessionStamper* { return &QVSystemNetworkManager::sharedInstance(); }),
     true);
}  // namespace

QVSystemNetworkManager& QVSystemNetworkManager::sharedInstance() {
    static auto* const instance = new QVSystemNetworkManager();
    return *instance;
}

QVSystemNetworkManager::QVSystemNetworkManager() {
    // The rule engine stamps sessions through this.
    QVEngineState::shared().installSessionStamper(this);
    notificationObserver_ = qv::NotificationCenter::defaultCenter().addObserver(
        QVTimerNotification, nullptr, [this](const qv::Notification& n) {
            const auto* object = std::any_cast<nlohmann::json>(&n.object);
            if (!object || !object->is_object()) return;
            auto time = object->find("time");
            if (time != object->end() && time->is_number()) _checkNetwork(*time, false);
        });
}

void QVSystemNetworkManager::addSSIDSuspend(std::shared_ptr<QVSSIDSuspend> entry) {
    if (!entry) return;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    ++entriesGeneration_;
}

void QVSystemNetworkManager::cleanAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++entriesGeneration_;
}

std::vector<std::shared_ptr<QVSSIDSuspend>> QVSystemNetworkManager::suspends() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void QVSystemNetworkManager::refreshNetworkState() {
    _checkNetwork(QVTimerManager::sharedInstance().time(), true);
}

QVNetworkIdentity QVSystemNetworkManager::currentIdentity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

bool QVSystemNetworkManager::suspendActive() const {
    std::lock_guard lock(mutex_);
    return suspendActive_;
}

std::shared_ptr<QVSSIDSuspend> QVSystemNetworkManager::activeSuspendEntry() const {
    std::lock_guard lock(mutex_);
    return suspendActive_ ? suspendEntry_ : nullptr;
}

void QVSystemNetworkManager::setIdentityOverride(std::optional<QVNetworkIdentity> identity) {
    {
        std::lock_guard lock(mutex_);
        override_ = std::move(identity);
    }
    refreshNetworkState();
}

std::optional<QVNetworkIdentity> QVSystemNetworkManager::identityOverride() const {
    std::lock_guard lock(mutex_);
    return override_;
}

double QVSystemNetworkManager::lastChecked() const {
    std::lock_guard lock(mutex_);
    return lastChecked_;
}

// ---- Identity check ---------------------------------------------------------------------------

void QVSystemNetworkManager::_checkNetwork(double time, bool force) {
    uint64_t generation;
    std::optional<QVNetworkIdentity> override;
    QVNetworkIdentity current;
    {
        std::lock_guard lock(mutex_);
        if (!force && time - lastChecked_ < kHeartbeatCheckInterval) return;
        lastChecked_ = time;
        generation = ++probeGeneration_;
        override = override_;
        current = identity_;
    }
    if (override) {
        _publishIdentity(*override, generation);
        return;
    }
    if (force) QVSystemNetwork::invalidatePhysicalNetworkCache();
    const QVSystemNetworkType type = QVSystemNetwork::physicalNetworkType();
    const std::string router = QVSystemNetwork::physicalDefaultGatewayIPv4().value_or("");
    if (type == QVSystemNetworkTypeWiFi) {
        // Joining Wi-Fi shows at once, before the network's name is known;
        // a check on an unchanged network publishes only the full identity.
        if (!current.onWifi() || current.routerIP() != router)
            _publishIdentity(QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, "", "", router),
                             generation);
        QVSystemNetwork::fetchWiFiInfomation([&](std::string ssid, std::string bssid) {
            _publishIdentity(
                QVNetworkIdentity::identityWithKind(QVNetworkKindWiFi, ssid, bssid, router),
                generation);
        });
        return;
    }
    const int64_t kind = type == QVSystemNetworkTypeWired      ? QVNetworkKindWired
                         : type == QVSystemNetworkTypeCellular ? QVNetworkKindCellular
                                                               : QVNetworkKindUnknown;
    _publishIdentity(QVNetworkIdentity::identityWithKind(kind, "", "", router), generation);
}

void QVSystemNetworkManager::_publishIdentity(const QVNetworkIdentity& identity,
                                              uint64_t generation) {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        if (generation != probeGeneration_) return;  // a newer check runs
        changed = identity.key() != identity_.key();
        identity_ = identity;
        if (changed) publishLocked();
    }
    if (changed) {
        QVLOG(QVLogSectionNone, QVLogLevelInfo, "Network identity: %s",
              QVLogManager::redactedString(identity.description(), 160).c_str());
        qv::NotificationCenter::defaultCenter().post(QVNetworkIdentityChangedNotification,
                                                     std::any(this), std::any(identity), this);
    }
    _applyEntriesForIdentity(identity);
}

void QVSystemNetworkManager::_applyEntriesForIdentity(const QVNetworkIdentity& identity) {
    std::vector<std::shared_ptr<QVSSIDSuspend>> entries;
    uint64_t entriesGeneration;
    {
        std::lock_guard lock(mutex_);
        if (appliedIdentityKey_ == identity.key() &&
            appliedEntriesGeneration_ == entriesGeneration_)
            return;
        appliedIdentityKey_ = identity.key();
        appliedEntriesGeneration_ = entriesGeneration_;
        entriesGeneration = entriesGeneration_;
        entries = entries_;
    }

    bool suspend = false;
    std::shared_ptr<QVSSIDSuspend> suspending;
    std::string label;
    std::optional<std::vector<std::string>> plain, encrypted;
    bool encryptedSetting = false;
    bool encryptedOff = false;
    for (const auto& entry : entries) {
        auto selector = entry->effectiveSelector();
        if (!selector || !selector->matchesIdentity(identity)) continue;
        if (entry->suspendSpecified) {
            suspend = entry->suspend;
            suspending = entry->suspend ? entry : nullptr;
        }
        if (entry->overridesDNS()) {
            label = selectorText(*entry);
            if (entry->dnsServers && !entry->dnsServers->empty()) plain = entry->dnsServers;
            if (entry->encryptedDNSOff) {
                encryptedSetting = true;
                encryptedOff = true;
                encrypted.reset();
            } else if (entry->encryptedDNSServers && !entry->encryptedDNSServers->empty()) {
                encryptedSetting = true;
                encryptedOff = false;
                encrypted = entry->encryptedDNSServers;
            }
        }
    }

    const std::string network =
        identity.onWifi()
            ? (identity.SSID().empty() ? std::string("Wi-Fi")
                                       : QVLogManager::redactedString(identity.SSID(), 64))
            : (identity.typeName().empty() ? std::string("unknown network") : identity.typeName());

    if (plain || encryptedSetting) {
        const std::string signature =
            joined(plain, ",") + "|" + joined(encrypted, ",") + "|" + (encryptedOff ? "1" : "0");
        bool alreadyInForce;
        {
            std::lock_guard lock(mutex_);
            alreadyInForce = overrideApplied_ && appliedOverrideSignature_ == signature;
            overrideApplied_ = true;
            appliedOverrideSignature_ = signature;
        }
        if (!alreadyInForce) {
            const std::string encryptedText =
                encryptedOff ? std::string("off")
                             : (encrypted ? joined(encrypted, ", ") : std::string("<configured>"));
            QVLOG(QVLogSectionDNS, QVLogLevelInfo,
                  "SSID Setting %s matched %s: dns-server=%s encrypted-dns-server=%s (generation "
                  "%lu)",
                  QVLogManager::redactedString(label, 64).c_str(), network.c_str(),
                  plain ? joined(plain, ", ").c_str() : "<configured>", encryptedText.c_str(),
                  static_cast<unsigned long>(entriesGeneration));
            auto& dns = QVDNSManager::sharedInstance();
            dns.setNetworkOverridePlainServers(plain.value_or(std::vector<std::string>{}),
                                               encrypted.value_or(std::vector<std::string>{}),
                                               encryptedOff);
            dns.purgeRecords();
        }
    } else {
        bool wasInForce;
        {
            std::lock_guard lock(mutex_);
            wasInForce = overrideApplied_;
            overrideApplied_ = false;
            appliedOverrideSignature_.reset();
        }
        if (wasInForce) {
            QVLOG(QVLogSectionDNS, QVLogLevelInfo, "SSID Setting: no DNS override for %s",
                  network.c_str());
            auto& dns = QVDNSManager::sharedInstance();
            dns.clearNetworkOverride();
            dns.purgeRecords();
        }
    }

    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = suspend != suspendActive_ || (suspend && suspending != suspendEntry_);
        suspendActive_ = suspend;
        suspendEntry_ = suspend ? suspending : nullptr;
    }
    if (!changed) return;
    const std::string selector =
        suspend && suspending ? QVLogManager::redactedString(selectorText(*suspending), 64) : "";
    QVLOG(QVLogSectionNone, QVLogLevelNotify, "SSID Setting suspend %s for %s%s",
          suspend ? "active" : "inactive", network.c_str(),
          suspend ? (" (" + selector + ")").c_str() : "");
    nlohmann::json info = {{"active", suspend}};
    if (suspend) info["selector"] = suspending ? selectorText(*suspending) : std::string();
    qv::NotificationCenter::defaultCenter().post(QVSSIDSuspendStateChangedNotification,
                                                 std::any(this), std::any(info), this);
}

// ---- Sessions ---------------------------------------------------------------------------------

void QVSystemNetworkManager::publishLocked() {
    published_ = std::make_shared<const QVNetworkIdentity>(identity_);
    version_.fetch_add(1, std::memory_order_release);
}

void QVSystemNetworkManager::populateSession(QVConnectSession* session) const {
    if (!session) return;
    auto& cache = tIdentityCache;
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (cache.version != version || !cache.identity) {
        std::lock_guard lock(mutex_);
        cache.identity = published_;
        cache.version = version_.load(std::memory_order_relaxed);
    }
    const QVNetworkIdentity& identity = *cache.identity;
    fillIfEmpty(session->networkType, identity.typeName());
    fillIfEmpty(session->wifiSSID, identity.SSID());
    fillIfEmpty(session->wifiBSSID, identity.BSSID());
    fillIfEmpty(session->routerIP, identity.routerIP());
}
