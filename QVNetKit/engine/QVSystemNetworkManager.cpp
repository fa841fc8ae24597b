#include "QVSystemNetworkManager.h"

#include "NotificationCenter.h"
#include "QVConnectSession.h"

namespace {

struct PublishedIdentityCache {
    uint64_t version = 0;
    std::shared_ptr<const QVNetworkIdentity> identity;
};

thread_local PublishedIdentityCache tIdentityCache;

void fillIfEmpty(std::string& field, const std::string& value) {
    if (field.empty() && !value.empty()) field = value;
}

}  // namespace

QVSystemNetworkManager& QVSystemNetworkManager::sharedInstance() {
    static auto* const instance = new QVSystemNetworkManager();
    return *instance;
}

QVNetworkIdentity QVSystemNetworkManager::currentIdentity() const {
    std::lock_guard lock(mutex_);
    return override_ ? *override_ : identity_;
}

void QVSystemNetworkManager::setIdentityOverride(std::optional<QVNetworkIdentity> identity) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const QVNetworkIdentity before = override_ ? *override_ : identity_;
        override_ = std::move(identity);
        changed = !(before == (override_ ? *override_ : identity_));
        publishLocked();
    }
    // Observers read the new identity back from the manager.
    if (changed)
        qv::NotificationCenter::defaultCenter().post(QVNetworkIdentityChangedNotification,
                                                     std::any(this), {}, this);
}

std::optional<QVNetworkIdentity> QVSystemNetworkManager::identityOverride() const {
    std::lock_guard lock(mutex_);
    return override_;
}

void QVSystemNetworkManager::publishLocked() {
    published_ = std::make_shared<const QVNetworkIdentity>(override_ ? *override_ : identity_);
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
    fillIfEmpty(session->networkType, identity.typeName);
    fillIfEmpty(session->wifiSSID, identity.SSID);
    fillIfEmpty(session->wifiBSSID, identity.BSSID);
    fillIfEmpty(session->routerIP, identity.routerIP);
}
