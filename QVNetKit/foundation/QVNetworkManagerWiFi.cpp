#include "QVNetworkManagerWiFi.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr uint64_t kCallTimeoutUs = 1'000'000;
constexpr size_t kMaxDevices = 256;
constexpr size_t kMaxSSIDBytes = 32;
constexpr uint32_t kDeviceTypeWiFi = 2;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// One property's reply, positioned at its value; null on any failure.
Message property(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                 const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_get_property(bus, kService, path.c_str(), interface, name, &error, &reply, type);
    sd_bus_error_free(&error);
    return r < 0 ? nullptr : Message(reply);
}

std::optional<std::string> textProperty(sd_bus* bus, const std::string& path, const char* interface,
                                        const char* name, char type) {
    const char signature[2] = {type, 0};
    auto reply = property(bus, path, interface, name, signature);
    const char* value = nullptr;
    if (!reply || sd_bus_message_read_basic(reply.get(), type, &value) < 0 || !value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<QVNetworkManagerWiFiState> qv_network_manager_wifi_from(
    const QVNetworkManagerReplies& replies) {
    auto paths = replies.devices();
    if (!paths) return std::nullopt;
    if (paths->size() > kMaxDevices) paths->resize(kMaxDevices);
    for (const auto& device : *paths) {
        const auto type = replies.deviceType(device);
        if (!type || *type != kDeviceTypeWiFi) continue;
        QVNetworkManagerWiFiState state;
        state.interface =
            replies.text(device, "org.freedesktop.NetworkManager.Device", "Interface").value_or("");
        const auto accessPoint = replies.text(
            device, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint");
        if (accessPoint && *accessPoint != "/") {
            state.associated = true;
            if (auto ssid = replies.ssid(*accessPoint))
                state.SSID = ssid->substr(0, std::min(ssid->size(), kMaxSSIDBytes));
            state.BSSID =
                replies
                    .text(*accessPoint, "org.freedesktop.NetworkManager.AccessPoint", "HwAddress")
                    .value_or("");
        }
        return state;
    }
    return std::nullopt;
}

std::optional<QVNetworkManagerWiFiState> qv_network_manager_wifi() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return std::nullopt;
    Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);

    QVNetworkManagerReplies replies;
    replies.devices = [&]() -> std::optional<std::vector<std::string>> {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* devicesReply = nullptr;
        const int r = sd_bus_call_method(bus.get(), kService, "/org/freedesktop/NetworkManager",
                                         "org.freedesktop.NetworkManager", "GetDevices", &error,
                                         &devicesReply, "");
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        Message devices(devicesReply);
        std::vector<std::string> paths;
        if (sd_bus_message_enter_container(devices.get(), 'a', "o") < 0) return std::nullopt;
        const char* path = nullptr;
        while (paths.size() < kMaxDevices &&
               sd_bus_message_read_basic(devices.get(), 'o', &path) > 0 && path)
            paths.emplace_back(path);
        return paths;
    };
    replies.deviceType = [&](const std::string& device) -> std::optional<uint32_t> {
        auto type =
            property(bus.get(), device, "org.freedesktop.NetworkManager.Device", "DeviceType", "u");
        uint32_t deviceType = 0;
        if (!type || sd_bus_message_read_basic(type.get(), 'u', &deviceType) < 0)
            return std::nullopt;
        return deviceType;
    };
    replies.text = [&](const std::string& path, const char* interface, const char* name) {
        // Paths of objects are object paths on the bus; everything else is text.
        const char type = std::string_view(name) == "ActiveAccessPoint" ? 'o' : 's';
        return textProperty(bus.get(), path, interface, name, type);
    };
    replies.ssid = [&](const std::string& accessPoint) -> std::optional<std::string> {
        auto ssid = property(bus.get(), accessPoint, "org.freedesktop.NetworkManager.AccessPoint",
                             "Ssid", "ay");
        const void* bytes = nullptr;
        size_t size = 0;
        if (!ssid || sd_bus_message_read_array(ssid.get(), 'y', &bytes, &size) < 0 || !bytes)
            return std::nullopt;
        return std::string(static_cast<const char*>(bytes), size);
    };
    return qv_network_manager_wifi_from(replies);
}
