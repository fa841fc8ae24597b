#include "QVSSIDSuspend.h"

#include "QVHost.h"
#include "QVLineText.h"
#include "QVUtils.h"
#include "qv_config.h"

using qv::detail::toLowerASCII;

namespace {

bool isParameterKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

bool QVSSIDSuspend::refuse(const char* format, std::string_view raw) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, format, QVLogManager::redactedString(raw, 160).c_str(),
                 (long)lineNum);
    return false;
}

bool QVSSIDSuspend::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVSSIDSuspend();
    lineNum = keepLine;
    QVLine::initWithString(text);
    std::string content =
        QVUtils::stringByRemovingFirstAndLastSpace(QVLine::contentStringOfString(text));
    if (content.empty()) return refuse("SSID empty line raw=%s (line %ld)", text);

    std::string rest;
    if (content.front() == '"') {
        size_t close = content.find('"', 1);
        if (close == std::string::npos || close == 1)
            return refuse("SSID name format error raw=%s (line %ld)", text);
        selector = content.substr(0, close + 1);
        rest = content.substr(close + 1);
    } else {
        size_t space = content.find(' ');
        selector = content.substr(0, space);
        rest = space == std::string::npos ? "" : content.substr(space);
    }
    networkSelector = QVNetworkSelector::selectorWithString(*selector);
    if (networkSelector) {
        if (networkSelector->kind == QVNetworkSelectorKindUnsupported &&
            toLowerASCII(*selector) != "default") {
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "SSID Setting selector is not supported and never matches: %s (line %ld)",
                         QVLogManager::redactedString(*selector, 64).c_str(), (long)lineNum);
        }
        if (networkSelector->kind == QVNetworkSelectorKindSSID) SSID = networkSelector->value;
    }
    rest = qv_config_trim(rest);
    if (rest.empty()) return refuse("SSID parameter error raw=%s (line %ld)", text);

    std::optional<std::pair<std::string, std::string>> pending;
    bool any = false;
    for (const auto& rawItem : qv::detail::splitAll(rest, ",")) {
        std::string item = qv_config_trim(rawItem);
        if (item.empty()) continue;
        auto kv = QVUtils::stringSplitOnce(item, "=");
        std::string key = kv.size() == 2 ? qv_config_trim(kv[0]) : std::string();
        if (kv.size() == 2 && isParameterKey(key)) {
            if (pending) applyParameter(pending->first, pending->second);
            pending = std::make_pair(key, qv_config_trim(kv[1]));
            any = true;
        } else if (pending) {
            pending->second += ", " + item;
        } else {
            return refuse("SSID parameter error raw=%s (line %ld)", text);
        }
    }
    if (pending) applyParameter(pending->first, pending->second);
    if (!any) return refuse("SSID parameter error raw=%s (line %ld)", text);
    if (unsupportedParameters && unsupportedParameters->empty()) unsupportedParameters.reset();
    if (unsupportedParameters) {
        QVLOG_SOURCE(
            *this, QVLogLevelNotify, "SSID Setting ignored unsupported parameters: %s",
            QVLogManager::redactedString(qv::detail::joined(*unsupportedParameters, ", "), 96)
                .c_str());
    }
    return true;
}

void QVSSIDSuspend::applyParameter(const std::string& key, const std::string& value) {
    std::string k = toLowerASCII(key);
    if (k == "suspend" || k == "supsend") {
        suspend = qv::detail::boolValue(value);
        suspendSpecified = true;
        parameterOrder.push_back("suspend");
    } else if (k == "dns-server") {
        dnsServers = _plainServerListFromValue(value, lineNum);
        if (dnsServers) parameterOrder.push_back("dns-server");
    } else if (k == "encrypted-dns-server") {
        if (toLowerASCII(qv_config_trim(value)) == "off") {
            encryptedDNSOff = true;
            encryptedDNSServers.reset();
            parameterOrder.push_back("encrypted-dns-server");
        } else {
            encryptedDNSServers = _encryptedServerListFromValue(value, lineNum);
            encryptedDNSOff = false;
            if (encryptedDNSServers) parameterOrder.push_back("encrypted-dns-server");
        }
    } else {
        if (!unsupportedParameters) unsupportedParameters.emplace();
        unsupportedParameters->push_back(key + "=" + value);
    }
}

std::optional<std::vector<std::string>> QVSSIDSuspend::_plainServerListFromValue(
    std::string_view value, int64_t number) {
    std::vector<std::string> out;
    for (auto& e : qv_config_split_server_list(value)) {
        std::string entry = qv_config_trim(e);
        if (entry.empty()) continue;
        bool ok = false;
        if (qv::detail::startsWithIgnoreCase(entry, "tcp://")) {
            std::string_view inner = entry;
            if (entry.rfind("tcp://", 0) == 0 || entry.rfind("TCP://", 0) == 0)
                inner.remove_prefix(6);
            ok = QVHost::parseServerEntry(inner) || QVHost::parseServerEntry(entry);
        } else if (!qv::detail::startsWithIgnoreCase(entry, "https://") &&
                   !qv::detail::startsWithIgnoreCase(entry, "http://")) {
            ok = QVHost::parseServerEntry(entry);
        }
        if (ok) {
            out.push_back(entry);
        } else {
            QVLOG(QVLogSectionConfiguration, QVLogLevelNotify,
                  "SSID Setting dns-server ignored unsupported resolver: %s (line %ld)",
                  QVLogManager::redactedString(entry, 96).c_str(), (long)number);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> QVSSIDSuspend::_encryptedServerListFromValue(
    std::string_view value, int64_t number) {
    std::vector<std::string> out;
    for (auto& e : qv_config_split_server_list(value)) {
        std::string entry = qv_config_trim(e);
        if (entry.empty()) continue;
        size_t hash = entry.find('#');
        std::string base =
            toLowerASCII(qv_config_trim(hash == std::string::npos ? entry : entry.substr(0, hash)));
        bool ok = false;
        if (base.rfind("https://", 0) == 0) {
            auto url = qv::detail::parseURL(base);
            ok = url && !url->host.empty();
        } else if (base.rfind("h3://", 0) == 0 || base.rfind("tls://", 0) == 0 ||
                   base.rfind("quic://", 0) == 0) {
            ok = true;
        }
        if (ok) {
            out.push_back(entry);
        } else {
            QVLOG(QVLogSectionConfiguration, QVLogLevelNotify,
                  "SSID Setting encrypted-dns-server ignored unsupported resolver: %s (line %ld)",
                  QVLogManager::redactedString(entry, 96).c_str(), (long)number);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::shared_ptr<const QVNetworkSelector> QVSSIDSuspend::effectiveSelector() const {
    if (networkSelector) return networkSelector;
    if (SSID && !SSID->empty()) {
        auto s = std::make_shared<QVNetworkSelector>();
        s->kind = QVNetworkSelectorKindSSID;
        s->text = s->value = *SSID;
        return s;
    }
    return nullptr;
}

uint64_t QVSSIDSuspend::selectorKind() const {
    auto s = effectiveSelector();
    return s ? s->kind : QVNetworkSelectorKindUnsupported;
}

std::optional<std::string> QVSSIDSuspend::BSSID() const {
    auto s = effectiveSelector();
    if (s && s->kind == QVNetworkSelectorKindBSSID) return s->value;
    return std::nullopt;
}
std::optional<std::string> QVSSIDSuspend::interfaceType() const {
    auto s = effectiveSelector();
    if (s && s->kind == QVNetworkSelectorKindNetworkType) return s->value;
    return std::nullopt;
}
std::optional<std::string> QVSSIDSuspend::routerIP() const {
    auto s = effectiveSelector();
    if (s && s->kind == QVNetworkSelectorKindRouter) return s->value;
    return std::nullopt;
}

bool QVSSIDSuspend::overridesDNS() const {
    return (dnsServers && !dnsServers->empty()) ||
           (encryptedDNSServers && !encryptedDNSServers->empty()) || encryptedDNSOff;
}

std::string QVSSIDSuspend::toString() const {
    std::string s;
    if (selector && !selector->empty()) {
        s = *selector;
    } else if (auto sel = effectiveSelector()) {
        s = sel->kind == QVNetworkSelectorKindSSID && !sel->prefixed ? "\"" + sel->value + "\""
                                                                     : sel->text;
    } else {
        s = "default";
    }
    std::vector<std::string> order = parameterOrder;
    auto has = [&](const char* k) {
        return std::find(order.begin(), order.end(), k) != order.end();
    };
    bool unsupported = unsupportedParameters && !unsupportedParameters->empty();
    if ((suspendSpecified || (!unsupported && !overridesDNS())) && !has("suspend"))
        order.insert(order.begin(), "suspend");
    if (!has("dns-server")) order.push_back("dns-server");
    if (!has("encrypted-dns-server")) order.push_back("encrypted-dns-server");
    std::vector<std::string> parts;
    std::vector<std::string> written;
    for (const auto& key : order) {
        if (std::find(written.begin(), written.end(), key) != written.end()) continue;
        written.push_back(key);
        if (key == "suspend") {
            parts.push_back(std::string("suspend=") + (suspend ? "true" : "false"));
        } else if (key == "dns-server") {
            if (dnsServers && !dnsServers->empty())
                parts.push_back("dns-server=" + qv::detail::joined(*dnsServers, ", "));
        } else if (key == "encrypted-dns-server") {
            if (encryptedDNSOff)
                parts.push_back("encrypted-dns-server=off");
            else if (encryptedDNSServers && !encryptedDNSServers->empty())
                parts.push_back("encrypted-dns-server=" +
                                qv::detail::joined(*encryptedDNSServers, ", "));
        }
    }
    if (unsupportedParameters)
        for (const auto& p : *unsupportedParameters) parts.push_back(p);
    s += " " + qv::detail::joined(parts, ", ");
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}
