// NetworkManager's replies, of any values and with any call failing: the
// device list, device types, interface names, the active access point's
// path, its SSID bytes and hardware address. The answer names a Wi-Fi
// device or nothing, never holds more than 32 SSID bytes, and only counts as
// associated with an access point other than "/".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QVNetworkManagerWiFi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    FuzzedDataProvider input(data, size);
    // Each reply takes the next values of the input, in the order asked;
    // a reply whose first byte is odd failed.
    auto failed = [&] { return input.ConsumeBool(); };
    bool sawWiFi = false;
    std::string lastAccessPoint;
    QVNetworkManagerReplies replies;
    replies.devices = [&]() -> std::optional<std::vector<std::string>> {
        if (failed()) return std::nullopt;
        std::vector<std::string> paths(input.ConsumeIntegralInRange<size_t>(0, 300));
        for (size_t i = 0; i < paths.size(); ++i)
            paths[i] = "/org/freedesktop/NetworkManager/Devices/" + std::to_string(i);
        return paths;
    };
    replies.deviceType = [&](const std::string&) -> std::optional<uint32_t> {
        if (failed()) return std::nullopt;
        const uint32_t type = input.ConsumeIntegral<uint32_t>() % 4;
        if (type == 2) sawWiFi = true;
        return type;
    };
    replies.text = [&](const std::string&, const char*,
                       const char* name) -> std::optional<std::string> {
        if (failed()) return std::nullopt;
        std::string value = input.ConsumeRandomLengthString(300);
        if (std::string(name) == "ActiveAccessPoint") lastAccessPoint = value;
        return value;
    };
    replies.ssid = [&](const std::string&) -> std::optional<std::string> {
        if (failed()) return std::nullopt;
        return input.ConsumeRandomLengthString(300);
    };
    const auto state = qv_network_manager_wifi_from(replies);
    if (!state) return 0;
    if (!sawWiFi) std::abort();
    if (state->SSID.size() > 32) std::abort();
    if (state->associated && lastAccessPoint == "/") std::abort();
    if (!state->associated && (!state->SSID.empty() || !state->BSSID.empty())) std::abort();
    return 0;
}
