#include "QVTailscaleConfig.h"

#include <algorithm>
#include <cctype>

#include "QVStringExtensions.h"

namespace {

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitComma(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t c = s.find(',', start);
        out.emplace_back(s.substr(start, c == std::string_view::npos ? s.npos : c - start));
        if (c == std::string_view::npos) break;
        start = c + 1;
    }
    return out;
}

bool isTrueWord(const std::string& v) {
    std::string l = qv::detail::asciiLowercased(v);
    return l == "true" || l == "1" || l == "yes" || l == "on";
}

bool isBooleanWord(const std::string& v) {
    std::string l = qv::detail::asciiLowercased(v);
    return l == "true" || l == "false" || l == "1" || l == "0" || l == "yes" || l == "no" ||
           l == "on" || l == "off";
}

// scheme://host... split by hand: what the control server must hold.
bool urlSchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
    size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    std::string s = url.substr(0, sep);
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    std::string rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string h;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        h = authority.substr(1, close - 1);
    } else {
        h = authority.substr(0, authority.find(':'));
    }
    for (unsigned char c : h)
        if (c <= 0x20) return false;
    *scheme = s;
    *host = h;
    return true;
}

}  // namespace

std::optional<QVTailscaleConfig> QVTailscaleConfig::configWithDictionary(
    const std::map<std::string, std::string>& dictionary) {
    if (dictionary.empty()) return std::nullopt;
    QVTailscaleConfig config;
    for (const auto& [k, v] : dictionary) config.setEntryValue(v, k);
    return config;
}

bool QVTailscaleConfig::isValidCIDR(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return false;
    std::string address(text.substr(0, slash));
    std::string prefix(text.substr(slash + 1));
    if (prefix.empty() || prefix.size() > 3) return false;
    for (char c : prefix)
        if (c < '0' || c > '9') return false;
    int length = std::stoi(prefix);
    if (address.find(':') != std::string::npos) return isValidIPv6Address(address) && length <= 128;
    return isValidIPv4Address(address) && length <= 32;
}

void QVTailscaleConfig::setEntryValue(std::string_view rawValue, std::string_view rawKey) {
    std::string key = qv::detail::asciiLowercased(rawKey);
    std::string value = trim(rawValue);
    hasEntries_ = true;
    auto flag = [&](bool& f, std::optional<std::string>& raw) {
        raw = value;
        f = isTrueWord(value);
    };
    if (key == "auth-key") {
        authKey = value;
    } else if (key == "control-server" || key == "control-url") {
        controlServer = value;
    } else if (key == "exit-node") {
        exitNode = value;
    } else if (key == "hostname") {
        hostname = value;
    } else if (key == "exit-dns") {
        exitDNS = value;
    } else if (key == "accept-routes") {
        flag(acceptRoutes, acceptRoutesRaw_);
    } else if (key == "force-derp" || key == "derp-only") {
        flag(forceDERP, forceDERPRaw_);
    } else if (key == "direct-quality-guard") {
        flag(directQualityGuard, directQualityGuardRaw_);
    } else if (key == "peer-relay") {
        flag(peerRelay, peerRelayRaw_);
    } else if (key == "advertise-exit-node") {
        flag(advertiseExitNode, advertiseExitNodeRaw_);
    } else if (key == "advertise-routes") {
        advertiseRoutesRaw_ = value;
        advertiseRoutes_.clear();
        for (const auto& item : splitComma(value)) {
            std::string t = trim(item);
            if (!t.empty() && isValidCIDR(t)) advertiseRoutes_.push_back(t);
        }
    } else {
        if (std::find(unknownKeys_.begin(), unknownKeys_.end(), key) == unknownKeys_.end())
            unknownKeys_.push_back(key);
        unknownValues_[key] = value;
    }
}

void QVTailscaleConfig::setAdvertiseRoutes(const std::vector<std::string>& routes) {
    if (routes != advertiseRoutes_) advertiseRoutesRaw_.reset();
    advertiseRoutes_ = routes;
}

bool QVTailscaleConfig::authKeyUsable() const {
    if (authKey.empty()) return false;
    if (!controlServer.empty()) {
        std::string scheme, host;
        if (!urlSchemeAndHost(controlServer, &scheme, &host)) return true;  // self-hosted
        std::string h = qv::detail::asciiLowercased(host);
        std::string domain = QVTailscaleOfficialControlDomain;
        bool official = h.size() >= domain.size() &&
                        h.compare(h.size() - domain.size(), domain.size(), domain) == 0;
        if (!official) return true;
    }
    return authKey.rfind(QVTailscaleOfficialAuthKeyPrefix, 0) == 0;
}

bool QVTailscaleConfig::advertisingEnabled() const {
    return platformSupportsAdvertising() && (advertiseExitNode || !advertiseRoutes_.empty());
}

std::vector<std::string> QVTailscaleConfig::validationErrors() const {
    std::vector<std::string> errors;
    if (authKey.empty()) {
        errors.push_back("[Tailscale] section requires auth-key");
    } else if (!authKeyUsable()) {
        errors.push_back(std::string("[Tailscale] auth-key must start with '") +
                         QVTailscaleOfficialAuthKeyPrefix +
                         "' when using the official control plane");
    }
    if (!controlServer.empty()) {
        std::string scheme, host;
        if (!urlSchemeAndHost(controlServer, &scheme, &host) || host.empty()) {
            errors.push_back("[Tailscale] control-server is not a valid URL: " + controlServer);
        } else {
            std::string s = qv::detail::asciiLowercased(scheme);
            if (s != "https" && s != "http")
                errors.push_back("[Tailscale] control-server must be an http(s) URL: " +
                                 controlServer);
        }
    }
    return errors;
}

std::vector<std::string> QVTailscaleConfig::validationWarnings() const {
    std::vector<std::string> warnings;
    const std::pair<const char*, const std::optional<std::string>*> flags[] = {
        {"accept-routes", &acceptRoutesRaw_},
        {"advertise-exit-node", &advertiseExitNodeRaw_},
        {"direct-quality-guard", &directQualityGuardRaw_},
        {"force-derp", &forceDERPRaw_},
        {"peer-relay", &peerRelayRaw_}};
    for (const auto& [key, raw] : flags) {
        if (*raw && !raw->value().empty() && !isBooleanWord(raw->value()))
            warnings.push_back(std::string("[Tailscale] boolean configuration is invalid for ") +
                               key);
    }
    if (advertiseRoutesRaw_) {
        for (const auto& item : splitComma(*advertiseRoutesRaw_)) {
            std::string t = trim(item);
            if (!t.empty() && !isValidCIDR(t)) {
                warnings.push_back("[Tailscale] advertise-routes contains an invalid CIDR");
                break;
            }
        }
    }
    if (!platformSupportsAdvertising() && (advertiseExitNode || !advertiseRoutes_.empty()))
        warnings.push_back(
            "[Tailscale] advertising as an exit node or subnet router is supported on macOS only");
    std::string dns = qv::detail::asciiLowercased(exitDNS);
    if (!dns.empty() && dns != "auto" && dns != "off") {
        std::string host;
        if (dns[0] == '[') {
            size_t close = dns.find(']');
            if (close != std::string::npos) host = dns.substr(1, close - 1);
        } else if (std::count(dns.begin(), dns.end(), ':') == 1) {
            host = dns.substr(0, dns.find(':'));
        } else {
            host = dns;
        }
        if (!isValidIPAddress(host))
            warnings.push_back("[Tailscale] exit DNS configuration is invalid");
    }
    return warnings;
}

std::map<std::string, std::string> QVTailscaleConfig::dictionaryRepresentation() const {
    std::map<std::string, std::string> d;
    if (!authKey.empty()) d["auth-key"] = authKey;
    if (!controlServer.empty()) d["control-server"] = controlServer;
    if (!exitNode.empty()) d["exit-node"] = exitNode;
    if (!hostname.empty()) d["hostname"] = hostname;
    if (!exitDNS.empty()) d["exit-dns"] = exitDNS;
    auto flag = [&](const char* key, bool f, const std::optional<std::string>& raw) {
        if (raw && !raw->empty())
            d[key] = *raw;
        else if (f)
            d[key] = "true";
    };
    flag("accept-routes", acceptRoutes, acceptRoutesRaw_);
    flag("force-derp", forceDERP, forceDERPRaw_);
    flag("direct-quality-guard", directQualityGuard, directQualityGuardRaw_);
    flag("peer-relay", peerRelay, peerRelayRaw_);
    flag("advertise-exit-node", advertiseExitNode, advertiseExitNodeRaw_);
    if (advertiseRoutesRaw_ && !advertiseRoutesRaw_->empty()) {
        d["advertise-routes"] = *advertiseRoutesRaw_;
    } else if (!advertiseRoutes_.empty()) {
        std::string joined;
        for (size_t i = 0; i < advertiseRoutes_.size(); ++i)
            joined += (i ? ", " : "") + advertiseRoutes_[i];
        d["advertise-routes"] = joined;
    }
    for (const auto& k : unknownKeys_) d[k] = unknownValues_.at(k);
    return d;
}

std::string QVTailscaleConfig::redactedValue(std::string_view value, std::string_view key,
                                             bool shouldRedact) {
    if (shouldRedact && qv::detail::asciiLowercased(key) == "auth-key") return "<redacted>";
    return std::string(value);
}
