#pragma once
// The identity of the network the machine is attached to: its type and, on
// Wi-Fi, the network name and access-point address, and the default
// router's address. Header-only, like the selectors that match it.

#include <cstdint>
#include <string>
#include <string_view>

// Network kinds.
enum : int64_t {
    QVNetworkKindUnknown = 0,
    QVNetworkKindWiFi = 1,
    QVNetworkKindCellular = 2,
    QVNetworkKindWired = 3,
};

// The identity of one network. Empty texts are unknown values.
struct QVNetworkIdentity {
    std::string typeName;  // "WIFI", "CELLULAR", "WIRED" (any case; "Wi-Fi" too)
    std::string SSID;
    std::string BSSID;
    std::string routerIP;

    friend bool operator==(const QVNetworkIdentity&, const QVNetworkIdentity&) = default;

    // The kind a type name stands for; 0 for anything unknown.
    static int64_t kindForTypeName(std::string_view name) {
        std::string upper;
        for (char c : name) {
            if (c == '-') continue;
            upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        if (upper == "WIFI") return QVNetworkKindWiFi;
        if (upper == "CELLULAR") return QVNetworkKindCellular;
        if (upper == "WIRED") return QVNetworkKindWired;
        return QVNetworkKindUnknown;
    }
    int64_t kind() const { return kindForTypeName(typeName); }
    bool onWifi() const { return kind() == QVNetworkKindWiFi; }
};

// Posted by the system network manager whenever it publishes a new identity.
// Object: the QVSystemNetworkManager* that published it.
inline constexpr const char* QVNetworkIdentityChangedNotification =
    "QVNetworkIdentityChangedNotification";
