#pragma once
// The identity of the network the machine is attached to: its kind and, on
// Wi-Fi, the network name (SSID) and access-point address (BSSID), and the
// default router's address for any kind. Immutable; two identities are
// equal when their keys are. Header-only, like the selectors that match it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Network kinds.
enum : int64_t {
    QVNetworkKindUnknown = 0,
    QVNetworkKindWiFi = 1,
    QVNetworkKindCellular = 2,
    QVNetworkKindWired = 3,
};

class QVNetworkIdentity {
public:
    // The unknown identity.
    QVNetworkIdentity() : key_(makeKey()) {}

    // SSID and BSSID (upper-cased) are kept only for Wi-Fi and when not
    // empty; the router address for every kind when not empty.
    static QVNetworkIdentity identityWithKind(int64_t kind, std::string_view SSID,
                                              std::string_view BSSID, std::string_view routerIP) {
        QVNetworkIdentity identity;
        identity.kind_ = kind;
        if (kind == QVNetworkKindWiFi) {
            identity.SSID_ = std::string(SSID);
            for (char c : BSSID)
                identity.BSSID_ += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        identity.routerIP_ = std::string(routerIP);
        identity.typeName_ = typeNameForKind(kind);
        identity.key_ = identity.makeKey();
        return identity;
    }
    static QVNetworkIdentity unknownIdentity() { return QVNetworkIdentity(); }

    // "WIFI", "CELLULAR", "WIRED" in any case; anything else 0.
    static int64_t kindForTypeName(std::string_view name) {
        std::string upper;
        for (char c : name) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        if (upper == "WIFI") return QVNetworkKindWiFi;
        if (upper == "CELLULAR") return QVNetworkKindCellular;
        if (upper == "WIRED") return QVNetworkKindWired;
        return QVNetworkKindUnknown;
    }
    // Empty for an unknown kind.
    static std::string typeNameForKind(int64_t kind) {
        switch (kind) {
            case QVNetworkKindWiFi:
                return "WIFI";
            case QVNetworkKindCellular:
                return "CELLULAR";
            case QVNetworkKindWired:
                return "WIRED";
            default:
                return {};
        }
    }

    int64_t kind() const { return kind_; }
    // Empty texts stand for missing values.
    const std::string& SSID() const { return SSID_; }
    const std::string& BSSID() const { return BSSID_; }
    const std::string& routerIP() const { return routerIP_; }
    const std::string& typeName() const { return typeName_; }
    // "kind|SSID|BSSID|routerIP".
    const std::string& key() const { return key_; }
    bool onWifi() const { return kind_ == QVNetworkKindWiFi; }

    std::string description() const {
        auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
        return "<QVNetworkIdentity " + (typeName_.empty() ? std::string("UNKNOWN") : typeName_) +
               " ssid=" + orDash(SSID_) + " bssid=" + orDash(BSSID_) +
               " router=" + orDash(routerIP_) + ">";
    }

    friend bool operator==(const QVNetworkIdentity& a, const QVNetworkIdentity& b) {
        return a.key_ == b.key_;
    }
    size_t hash() const { return std::hash<std::string>()(key_); }

private:
    std::string makeKey() const {
        return std::to_string(kind_) + "|" + SSID_ + "|" + BSSID_ + "|" + routerIP_;
    }

    int64_t kind_ = QVNetworkKindUnknown;
    std::string SSID_;
    std::string BSSID_;
    std::string routerIP_;
    std::string typeName_;
    std::string key_;
};

// Posted by the system network manager when the identity's key changes;
// object: the QVSystemNetworkManager*, user information: the new
// QVNetworkIdentity (in the std::any).
inline constexpr const char* QVNetworkIdentityChangedNotification =
    "QVNetworkIdentityChangedNotification";
