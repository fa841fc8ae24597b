#pragma once
// The Wi-Fi state NetworkManager holds, asked over the system D-Bus: the
// Wi-Fi link's name and, when it is associated, the access point's network
// name and hardware address. Every call is bounded by a 1 s time-out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct QVNetworkManagerWiFiState {
    std::string interface;
    bool associated = false;
    std::string SSID;   // at most 32 bytes, as the access point announces it
    std::string BSSID;  // as NetworkManager writes it
};

// The first Wi-Fi device NetworkManager manages; nullopt when there is no
// system bus, no NetworkManager on it, or no Wi-Fi device.
std::optional<QVNetworkManagerWiFiState> qv_network_manager_wifi();

// The replies the answer is made of, each none when its call failed: the
// device list, a device's type, a text or object-path property, and an
// access point's SSID bytes. The bus reads them in the answer below; kept
// apart so that the reading of reply values can be checked on its own.
struct QVNetworkManagerReplies {
    std::function<std::optional<std::vector<std::string>>()> devices;
    std::function<std::optional<uint32_t>(const std::string& device)> deviceType;
    std::function<std::optional<std::string>(const std::string& path, const char* interface,
                                             const char* name)>
        text;
    std::function<std::optional<std::string>(const std::string& accessPoint)> ssid;
};
std::optional<QVNetworkManagerWiFiState> qv_network_manager_wifi_from(
    const QVNetworkManagerReplies& replies);
