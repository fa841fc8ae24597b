#pragma once
// One line of the profile's [SSID Setting] section:
//
//   <selector> suspend=true, dns-server=..., encrypted-dns-server=...|off
//
// The selector is a Wi-Fi name (in double quotes when it holds spaces), or a
// BSSID, network type or router selector. Unknown parameters are kept and
// written back. Applying the entries to the current network is the system
// network manager's work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVLine.h"
#include "QVNetworkSelector.h"

class QVSSIDSuspend : public QVLine {
public:
    bool suspend = false;
    bool suspendSpecified = false;
    bool encryptedDNSOff = false;
    std::shared_ptr<QVNetworkSelector> networkSelector;
    std::optional<std::string> SSID;
    std::optional<std::string> selector;  // as written, quotes included
    std::optional<std::vector<std::string>> dnsServers;
    std::optional<std::vector<std::string>> encryptedDNSServers;
    std::optional<std::vector<std::string>> unsupportedParameters;
    std::vector<std::string> parameterOrder;

    using QVLine::initWithString;
    bool initWithString(std::string_view text) override;
    std::string toString() const override;

    // The stored selector, or an SSID selector made from `SSID`.
    std::shared_ptr<const QVNetworkSelector> effectiveSelector() const;
    uint64_t selectorKind() const;
    std::optional<std::string> BSSID() const;
    std::optional<std::string> interfaceType() const;
    std::optional<std::string> routerIP() const;
    bool overridesDNS() const;

    bool isEqual(const QVSSIDSuspend& other) const { return toString() == other.toString(); }
    size_t hash() const { return std::hash<std::string>()(toString()); }

    static std::optional<std::vector<std::string>> _plainServerListFromValue(std::string_view value,
                                                                             int64_t lineNum);
    static std::optional<std::vector<std::string>> _encryptedServerListFromValue(
        std::string_view value, int64_t lineNum);

protected:
    std::shared_ptr<QVLine> newInstance() const override {
        return std::make_shared<QVSSIDSuspend>();
    }

private:
    bool refuse(const char* format, std::string_view raw);
    void applyParameter(const std::string& key, const std::string& value);
};
