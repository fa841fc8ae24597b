#pragma once
// The Wi-Fi state NetworkManager holds, asked over the system D-Bus: the
// Wi-Fi link's name and, when it is associated, the access point's network
// name and hardware address. Every call is bounded by a 1 s time-out.

#include <optional>
#include <string>

struct QVNetworkManagerWiFiState {
    std::string interface;
    bool associated = false;
    std::string SSID;   // at most 32 bytes, as the access point announces it
    std::string BSSID;  // as NetworkManager writes it
};

// The first Wi-Fi device NetworkManager manages; nullopt when there is no
// system bus, no NetworkManager on it, or no Wi-Fi device.
std::optional<QVNetworkManagerWiFiState> qv_network_manager_wifi();
