// [WireGuard name] and [AmneziaWG name] sections, and how WireGuard-family
// policies take their missing settings from the section they name.

#include "QVConfiguration.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVUtils.h"
#include "qv_config.h"
#include "qv_policy.h"

using qv::detail::format;
using qv::detail::toLowerASCII;

namespace {

const std::string* tableValue(const QVConfiguration::KeyTable& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

void tableSet(QVConfiguration::KeyTable& table, const std::string& key, const std::string& value) {
    for (auto& [k, v] : table) {
        if (k == key) {
            v = value;
            return;
        }
    }
    table.emplace_back(key, value);
}

bool isAmneziaKey(std::string_view key) {
    static const char* const kKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                        "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};
    for (const char* k : kKeys)
        if (key == k) return true;
    return false;
}

std::string unquotePair(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// A plain decimal byte: the text equals the number written back.
bool isPlainByte(const std::string& s) {
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    int v = std::stoi(s);
    return v <= 255 && std::to_string(v) == s;
}

}  // namespace

void QVConfiguration::processWireGuardSection(const std::shared_ptr<QVLine>& line) {
    if (!_currentWireGuardSectionName) {
        reportError(line, "WireGuard section without name");
        return;
    }
    auto parts = QVUtils::stringSplitOnce(line->string, "=");
    if (parts.size() < 2) {
        errorLines.push_back(line);
        return;
    }
    std::string key = toLowerASCII(QVUtils::stringByRemovingFirstAndLastSpace(parts[0]));
    std::string value = QVUtils::stringByRemovingFirstAndLastSpace(parts[1]);
    KeyTable& table = wireGuardSections[*_currentWireGuardSectionName];
    if (key == "peer") {
        applyNativeWireGuardPeerValue(value, table, line);
    } else if (key == "mtu") {
        if (!tableValue(table, "wg-mtu")) tableSet(table, "wg-mtu", value);
    } else {
        tableSet(table, key, value);
    }
}

void QVConfiguration::applyNativeWireGuardPeerValue(std::string_view value, KeyTable& section,
                                                    const std::shared_ptr<QVLine>& line) {
    const std::string sectionName = _currentWireGuardSectionName.value_or("");
    for (const auto& rawItem : qv_split_top_level_commas(value)) {
        std::string item = QVUtils::stringByRemovingFirstAndLastSpace(rawItem);
        if (item.empty()) continue;
        if (_wireGuardSectionsWithPeer.count(sectionName)) {
            auto advisory = QVLine::createWithString(line->oriString, line->lineNum);
            reportAdvisory(
                advisory,
                format("WireGuard section %s has more than one peer; only the first is used",
                       sectionName.c_str()),
                QVLogLevelNotify);
            return;
        }
        if (item.size() >= 2 && item.front() == '(' && item.back() == ')')
            item = item.substr(1, item.size() - 2);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& rawPiece : qv_split_top_level_commas(item)) {
            std::string piece = QVUtils::stringByRemovingFirstAndLastSpace(rawPiece);
            if (piece.empty()) continue;
            auto kv = QVUtils::stringSplitOnce(piece, "=");
            if (kv.size() < 2) continue;
            std::string k = toLowerASCII(QVUtils::stringByRemovingFirstAndLastSpace(kv[0]));
            if (k.empty()) continue;
            // Written back, the value becomes a key line of its own, which is
            // read without spaces: stored without them, it reads back the same.
            pairs.emplace_back(
                k, qv::detail::removeAll(
                       unquotePair(QVUtils::stringByRemovingFirstAndLastSpace(kv[1])), ' '));
        }
        if (pairs.empty()) {
            reportError(line,
                        format("WireGuard section %s peer is malformed", sectionName.c_str()));
            return;
        }
        _wireGuardSectionsWithPeer.insert(sectionName);
        auto store = [&](const std::string& k, const std::string& v) {
            if (!tableValue(section, k)) section.emplace_back(k, v);
        };
        for (const auto& [k, v] : pairs) {
            if (k == "endpoint") {
                std::string host, portText;
                size_t colon = v.rfind(':');
                if (colon != std::string::npos) {
                    host = v.substr(0, colon);
                    portText = v.substr(colon + 1);
                }
                bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
                if (bracketed) host = host.substr(1, host.size() - 2);
                int64_t port = qv_config_integer_value(portText);
                if (host.empty() || port < 1 || port > 65535 ||
                    (!bracketed && host.find(':') != std::string::npos) ||
                    host.find(']') != std::string::npos) {
                    reportError(line, format("WireGuard section %s peer endpoint must be host:port",
                                             sectionName.c_str()));
                    continue;
                }
                store("server", host);
                store("port", portText);
            } else if (k == "public-key") {
                store("peer-public-key", v);
            } else if (k == "client-id") {
                auto pieces = qv::detail::splitAll(v, "/");
                bool valid = pieces.size() == 3;
                for (const auto& p : pieces)
                    if (!isPlainByte(QVUtils::stringByRemovingFirstAndLastSpace(p))) valid = false;
                if (valid) {
                    store("reserved", qv::detail::joined(pieces, ","));
                } else {
                    notify(
                        "WireGuard section %s peer client-id must be three bytes a/b/c; "
                        "ignored",
                        QVLogManager::redactedString(sectionName, 64).c_str());
                }
            } else {
                store(k, v);
            }
        }
    }
}

void QVConfiguration::resolveWireGuardPolicySections() {
    if (wireGuardSections.empty()) return;
    for (const auto& policy : policies) {
        if (!policy) continue;
        if (policy->type != QVPolicyTypeWireGuard && policy->type != QVPolicyTypeAmneziaWG)
            continue;
        if (policy->method.empty()) continue;
        const bool amnezia = policy->type == QVPolicyTypeAmneziaWG;
        const char* kindWord = amnezia ? "AmneziaWG" : "WireGuard";
        std::string name = QVUtils::stringByRemovingFirstAndLastSpace(policy->method);
        auto it = wireGuardSections.find(name);
        if (it == wireGuardSections.end() || it->second.empty()) {
            reportError(policy, format("%s section not found: %s", kindWord, name.c_str()));
            continue;
        }
        const KeyTable& table = it->second;
        auto kindIt = wireGuardSectionKinds.find(name);
        std::string sectionKind =
            kindIt == wireGuardSectionKinds.end() ? "wireguard" : kindIt->second;
        if (amnezia != (sectionKind == "amneziawg")) {
            reportError(policy, format("%s policy references a [%s] section: %s", kindWord,
                                       sectionKind == "amneziawg" ? "AmneziaWG" : "WireGuard",
                                       name.c_str()));
            continue;
        }
        auto value = [&](const char* k) -> std::string {
            const std::string* v = tableValue(table, k);
            return v ? *v : std::string();
        };
        if (policy->host.empty() && !value("server").empty()) policy->setHost(value("server"));
        if (policy->port < 1 && !value("port").empty()) {
            if (auto port = qv::detail::integerValueInRange(value("port"), 1, 65535))
                policy->port = *port;
            else
                reportError(policy,
                            format("WireGuard section %s port must be 1 to 65535", name.c_str()));
        }
        if (policy->password.empty() && !value("private-key").empty())
            policy->password = value("private-key");

        if (!policy->tranOptions) policy->tranOptions = std::make_shared<QVPolicyTransferOptions>();
        auto& o = *policy->tranOptions;
        const size_t ownItems = o.carriedOptions.size();
        for (const auto& [key, v] : table) {
            if (v.empty() || key == "server" || key == "port") continue;
            if (key == "private-key") {
                if (o.privateKey.empty()) o.setWithConfig(key, v);
            } else if (key == "peer-public-key") {
                if (o.peerPublicKey.empty()) o.setWithConfig(key, v);
            } else if (key == "preshared-key") {
                if (o.presharedKey.empty()) o.setWithConfig(key, v);
            } else if (key == "self-ip") {
                if (o.selfIP.empty()) o.setWithConfig(key, v);
            } else if (key == "self-ip-v6") {
                if (o.selfIPv6.empty()) o.setWithConfig(key, v);
            } else if (key == "keepalive") {
                if (o.keepalive <= 0) o.setWithConfig(key, v);
            } else if (key == "allowed-ips") {
                if (o.allowedIPs.empty()) o.setWithConfig(key, v);
            } else if (key == "wg-mtu" || key == "mtu") {
                if (o.wgMTU <= 0) o.setWithConfig("wg-mtu", v);
            } else if (key == "reserved") {
                if (amnezia)
                    reportError(policy,
                                format("AmneziaWG section %s cannot use `reserved`: it conflicts "
                                       "with H4",
                                       name.c_str()));
                else if (o.reservedBits.empty())
                    o.setWithConfig(key, v);
            } else if (!amnezia && isAmneziaKey(key)) {
                reportError(policy, format("WireGuard section %s has AmneziaWG parameter `%s`; "
                                           "use an [AmneziaWG] section",
                                           name.c_str(), key.c_str()));
            } else {
                o.setWithConfig(key, v);
            }
        }
        // Keys the options do not know stay in the section they were read
        // from: carried onto the policy, they would be written on its line too.
        o.carriedOptions.resize(ownItems);
        if (amnezia && !o.hasAmneziaWGParameters()) {
            reportAdvisory(policy,
                           format("AmneziaWG section %s has no obfuscation parameters; this is "
                                  "plain WireGuard",
                                  name.c_str()));
        }
        if (policy->host.empty() || policy->port <= 0 || policy->password.empty() ||
            o.peerPublicKey.empty()) {
            reportError(policy, format("%s section %s is incomplete", kindWord, name.c_str()));
        }
    }
}
