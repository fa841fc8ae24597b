#pragma once
// Which network the machine is on, for the parts of the engine that decide by
// it: the rule engine stamps every session with the current network identity
// before it matches rules (SUBNET rules read it).
//
// So far the identity is what was last set as the override; watching the
// system's networks, the heartbeat checks and the SSID settings join with
// the engine lifecycle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QVNetworkIdentity.h"

class QVConnectSession;

class QVSystemNetworkManager {
public:
    static QVSystemNetworkManager& sharedInstance();

    QVNetworkIdentity currentIdentity() const;
    // Replaces the system's identity while set; nothing restores it. A change
    // of the identity in force posts QVNetworkIdentityChangedNotification.
    void setIdentityOverride(std::optional<QVNetworkIdentity> identity);
    std::optional<QVNetworkIdentity> identityOverride() const;

    // Fills the session's network type, Wi-Fi SSID and BSSID and router
    // address from the current identity, each only when the session has none
    // yet and the identity has one. A null session is ignored. Called for
    // every rule evaluation from many threads at once, so it reads a
    // published copy instead of taking the lock.
    void populateSession(QVConnectSession* session) const;

private:
    QVSystemNetworkManager() = default;
    void publishLocked();

    mutable std::mutex mutex_;
    QVNetworkIdentity identity_;
    std::optional<QVNetworkIdentity> override_;
    std::shared_ptr<const QVNetworkIdentity> published_ =
        std::make_shared<const QVNetworkIdentity>();
    // Raised at every publication; readers keep a per-thread copy of the
    // published identity and refresh it only when this moved.
    std::atomic<uint64_t> version_{1};
};
