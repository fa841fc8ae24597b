#pragma once
// Which network the machine is on, and what the profile's [SSID Setting]
// entries make of it. The manager keeps the current network identity,
// re-reads it when told to (engine start, network changes) and once a minute
// on the engine heartbeat, publishes every change, and for the entries that
// match the network decides whether the proxy is suspended and which DNS
// servers replace the profile's (the last matching entry wins, setting by
// setting).
//
// The rule engine stamps every session with the current identity before it
// matches rules (SUBNET rules read it); the ssid policy group follows
// QVNetworkIdentityChangedNotification; the application follows
// QVSSIDSuspendStateChangedNotification.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVEngineState.h"
#include "QVNetworkIdentity.h"

class QVConnectSession;
class QVSSIDSuspend;

// Posted (object: the manager) when the suspend state or the entry that
// causes it changes; user information nlohmann::json {"active": bool} plus
// "selector" (the entry's selector text) while active.
inline constexpr const char* QVSSIDSuspendStateChangedNotification =
    "QVSSIDSuspendStateChangedNotification";

class QVSystemNetworkManager : public QVSessionStamper {
public:
    static QVSystemNetworkManager& sharedInstance();

    // Appends an entry (a null one is ignored).
    void addSSIDSuspend(std::shared_ptr<QVSSIDSuspend> entry);
    // Removes every entry. The identity, the suspend state and a DNS
    // override in force stay until the next check.
    void cleanAll();
    std::vector<std::shared_ptr<QVSSIDSuspend>> suspends() const;

    // An identity check now, forced, at the engine clock's current time.
    void refreshNetworkState();

    QVNetworkIdentity currentIdentity() const;
    bool isOnWifi() const { return currentIdentity().onWifi(); }
    std::string SSID() const { return currentIdentity().SSID(); }
    std::string BSSID() const { return currentIdentity().BSSID(); }

    bool suspendActive() const;
    std::shared_ptr<QVSSIDSuspend> activeSuspendEntry() const;

    // Replaces the system's identity while set, and checks at once.
    void setIdentityOverride(std::optional<QVNetworkIdentity> identity);
    std::optional<QVNetworkIdentity> identityOverride() const;

    // Fills the session's network type, Wi-Fi SSID and BSSID and router
    // address from the current identity, each only when the session has none
    // yet and the identity has one. A null session is ignored. Called for
    // every rule evaluation from many threads at once, so it reads a
    // published copy instead of taking the lock.
    void populateSession(QVConnectSession* session) const override;

    // The identity check behind the heartbeat and refreshNetworkState:
    // without `force`, nothing happens within 60 s of the last check.
    void _checkNetwork(double time, bool force);
    // The engine-clock time of the last identity check.
    double lastChecked() const;

private:
    QVSystemNetworkManager();
    ~QVSystemNetworkManager() = delete;
    void _publishIdentity(const QVNetworkIdentity& identity, uint64_t generation);
    void _applyEntriesForIdentity(const QVNetworkIdentity& identity);
    void publishLocked();

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<QVSSIDSuspend>> entries_;
    uint64_t entriesGeneration_ = 0;
    QVNetworkIdentity identity_;
    std::optional<QVNetworkIdentity> override_;
    double lastChecked_ = 0;
    uint64_t probeGeneration_ = 0;
    std::optional<std::string> appliedIdentityKey_;
    uint64_t appliedEntriesGeneration_ = 0;
    bool overrideApplied_ = false;
    std::optional<std::string> appliedOverrideSignature_;
    bool suspendActive_ = false;
    std::shared_ptr<QVSSIDSuspend> suspendEntry_;
    qv::NotificationCenter::Token notificationObserver_{};

    std::shared_ptr<const QVNetworkIdentity> published_ =
        std::make_shared<const QVNetworkIdentity>();
    // Raised at every publication; readers keep a per-thread copy of the
    // published identity and refresh it only when this moved.
    std::atomic<uint64_t> version_{1};
};
