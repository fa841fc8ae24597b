#pragma once
// The profile's [Tailscale] section: one tailnet membership of this device.
// Lines arrive one key at a time; bad values stay as written and are reported
// by validationErrors / validationWarnings. Never throws.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The official coordination service: its domain (for the self-hosted test)
// and the prefix its auth keys carry.
inline constexpr const char* QVTailscaleOfficialControlDomain = "tailscale.com";
inline constexpr const char* QVTailscaleOfficialAuthKeyPrefix = "tskey-";

class QVTailscaleConfig {
public:
    std::string authKey;
    std::string controlServer;
    std::string exitNode;
    std::string hostname;
    bool acceptRoutes = false;
    bool forceDERP = false;
    std::string exitDNS;
    bool directQualityGuard = false;
    bool peerRelay = false;
    bool advertiseExitNode = false;

    // nullopt for an empty table.
    static std::optional<QVTailscaleConfig> configWithDictionary(
        const std::map<std::string, std::string>& dictionary);

    void setEntryValue(std::string_view value, std::string_view key);
    std::vector<std::string> validationErrors() const;
    std::vector<std::string> validationWarnings() const;
    bool authKeyUsable() const;
    bool isEmpty() const { return !hasEntries_; }
    static bool platformSupportsAdvertising() { return true; }
    bool advertisingEnabled() const;
    const std::vector<std::string>& unknownKeys() const { return unknownKeys_; }
    const std::vector<std::string>& advertiseRoutes() const { return advertiseRoutes_; }

    // Setters that keep the written form consistent with the new value.
    void setAcceptRoutes(bool v) { setFlag(acceptRoutes, acceptRoutesRaw_, v); }
    void setForceDERP(bool v) { setFlag(forceDERP, forceDERPRaw_, v); }
    void setDirectQualityGuard(bool v) { setFlag(directQualityGuard, directQualityGuardRaw_, v); }
    void setPeerRelay(bool v) { setFlag(peerRelay, peerRelayRaw_, v); }
    void setAdvertiseExitNode(bool v) { setFlag(advertiseExitNode, advertiseExitNodeRaw_, v); }
    void setAdvertiseRoutes(const std::vector<std::string>& routes);

    // Key -> value to write back, keys in ascending order.
    std::map<std::string, std::string> dictionaryRepresentation() const;
    static std::string redactedValue(std::string_view value, std::string_view key,
                                     bool shouldRedact);
    // A CIDR text the section accepts (host bits allowed).
    static bool isValidCIDR(std::string_view text);

    friend bool operator==(const QVTailscaleConfig& a, const QVTailscaleConfig& b) {
        return a.dictionaryRepresentation() == b.dictionaryRepresentation();
    }

private:
    static void setFlag(bool& flag, std::optional<std::string>& raw, bool v) {
        if (flag != v) raw.reset();
        flag = v;
    }

    std::vector<std::string> advertiseRoutes_;
    std::optional<std::string> acceptRoutesRaw_, forceDERPRaw_, directQualityGuardRaw_,
        peerRelayRaw_, advertiseExitNodeRaw_, advertiseRoutesRaw_;
    bool hasEntries_ = false;
    std::vector<std::string> unknownKeys_;
    std::map<std::string, std::string> unknownValues_;
};
