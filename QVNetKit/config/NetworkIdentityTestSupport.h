#pragma once
// Tests: the machine's network identity as the test sets it, standing in for
// the engine's system network manager. Installed in QVEngineState for one
// scope, it stamps sessions as the manager does (each network field only
// when the session has none and the identity has one) and announces each
// change of identity with QVNetworkIdentityChangedNotification (user
// information: the new identity).

#include <any>
#include <mutex>
#include <string>
#include <utility>

#include "NotificationCenter.h"
#include "QVConnectSession.h"
#include "QVEngineState.h"
#include "QVNetworkIdentity.h"

namespace identitytest {

class StandInNetworkIdentity final : public QVSessionStamper {
public:
    QVNetworkIdentity current() const {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    // Announces the identity when its key changed, as the manager does.
    void set(QVNetworkIdentity identity) {
        bool changed;
        {
            std::lock_guard lock(mutex_);
            changed = identity.key() != identity_.key();
            identity_ = identity;
        }
        if (changed)
            qv::NotificationCenter::defaultCenter().post(QVNetworkIdentityChangedNotification,
                                                         std::any(), std::any(identity), this);
    }
    // Back to no known network, without an announcement.
    void reset() {
        std::lock_guard lock(mutex_);
        identity_ = QVNetworkIdentity();
    }

    void populateSession(QVConnectSession* session) const override {
        if (!session) return;
        const QVNetworkIdentity identity = current();
        fillIfEmpty(session->networkType, identity.typeName());
        fillIfEmpty(session->wifiSSID, identity.SSID());
        fillIfEmpty(session->wifiBSSID, identity.BSSID());
        fillIfEmpty(session->routerIP, identity.routerIP());
    }

private:
    static void fillIfEmpty(std::string& field, const std::string& value) {
        if (field.empty() && !value.empty()) field = value;
    }

    mutable std::mutex mutex_;
    QVNetworkIdentity identity_;
};

// Installs the process's one stand-in (never destroyed: a session may still be
// stamped after its test ended), on no known network, for the scope, and puts
// back what was installed before. One at a time.
class ScopedNetworkIdentity {
public:
    ScopedNetworkIdentity() : identity_(instance()) {
        identity_.reset();
        previous_ = QVEngineState::shared().installSessionStamper(&identity_);
    }
    ~ScopedNetworkIdentity() {
        QVEngineState::shared().installSessionStamper(previous_);
        identity_.reset();
    }
    ScopedNetworkIdentity(const ScopedNetworkIdentity&) = delete;
    ScopedNetworkIdentity& operator=(const ScopedNetworkIdentity&) = delete;

    // The identity in force, for code that asks for it rather than being stamped.
    static QVNetworkIdentity current() { return instance().current(); }

    StandInNetworkIdentity* operator->() { return &identity_; }
    StandInNetworkIdentity& operator*() { return identity_; }

private:
    static StandInNetworkIdentity& instance() {
        static auto* const identity = new StandInNetworkIdentity();
        return *identity;
    }
    StandInNetworkIdentity& identity_;
    const QVSessionStamper* previous_ = nullptr;
};

}  // namespace identitytest
