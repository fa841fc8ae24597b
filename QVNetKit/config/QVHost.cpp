#include "QVHost.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVRule.h"
#include "QVUtils.h"
#include "qv_config.h"

using namespace qv::detail;

namespace {

std::mutex& matcherMutex() {
    static std::mutex m;
    return m;
}

QVHostRuleSetMatcher& ruleSetMatcher() {
    static QVHostRuleSetMatcher matcher;
    return matcher;
}

bool startsWithLower(std::string_view text, std::string_view prefix) {
    return startsWithIgnoreCase(text, prefix);
}

bool isDoHPreset(std::string_view v) {
    return v == "cloudflare" || v == "1111" || v == "google" || v == "securedns" || v == "dnssb";
}

bool isValidURLWithHost(std::string_view url) {
    auto parts = parseURL(url);
    return parts && !parts->host.empty();
}

std::string afterFirstColon(std::string_view value) {
    size_t c = value.find(':');
    return c == std::string_view::npos ? std::string() : std::string(value.substr(c + 1));
}

}  // namespace

void QVHost::setRuleSetMatcher(QVHostRuleSetMatcher matcher) {
    std::lock_guard<std::mutex> lock(matcherMutex());
    ruleSetMatcher() = std::move(matcher);
}

void QVHost::resetHostFields() {
    QVLine base = *this;
    *this = QVHost();
    static_cast<QVLine&>(*this) = base;
}

bool QVHost::fail(std::string message, int64_t level) {
    QVLOG_SOURCE(*this, level, "%s", message.c_str());
    error = std::move(message);
    errorIsAdvisory = false;
    return false;
}

bool QVHost::makeSetRule(std::string_view kind, std::string_view setName) {
    if (setName.empty()) return false;
    auto rule = QVRule::create(std::string(kind) + "," + std::string(setName) + ",DIRECT");
    if (!rule) return false;
    setRule = rule;
    domain = std::string(kind) + ":" + std::string(setName);
    return true;
}

bool QVHost::initWithString(std::string_view text) {
    resetHostFields();
    if (!QVLine::initWithString(text)) return false;
    // Redacting runs the credential patterns over the line: only for a
    // refusal, not for every line read.
    auto raw = [this] { return redactedString(oriString, 160); };

    auto head = splitOnce(string, "=");
    if (head.size() < 2)
        return fail(format("Host illegal raw=%s", raw().c_str()), QVLogLevelWarning);
    const std::string& pattern = head[0];
    const std::string& value = head[1];
    domain = toLowerASCII(pattern);
    function = value;

    const std::string upperPattern = toUpperASCII(pattern);
    for (std::string_view kind : {std::string_view("RULE-SET"), std::string_view("DOMAIN-SET")}) {
        if (upperPattern.rfind(std::string(kind) + ":", 0) != 0) continue;
        if (!makeSetRule(kind, std::string_view(pattern).substr(kind.size() + 1)))
            return fail(format("Host set key is invalid raw=%s", raw().c_str()), QVLogLevelWarning);
        break;
    }

    // Fixed addresses: one address, or a comma list made only of addresses.
    std::vector<std::string> fixed;
    const std::string lowerValue = toLowerASCII(value);
    if (isIP(value)) {
        fixed.push_back(value);
    } else if (value.find(',') != std::string::npos &&
               !(startsWithLower(lowerValue, "server:") || startsWithLower(lowerValue, "script:") ||
                 startsWithLower(lowerValue, "dot:") || startsWithLower(lowerValue, "doh:") ||
                 startsWithLower(lowerValue, "doq:") || startsWithLower(lowerValue, "doh3:"))) {
        bool sawOther = false;
        for (auto& piece : splitAll(value, ",")) {
            auto t = trimSpaces(piece);
            if (t.empty()) continue;
            if (isIP(t))
                fixed.emplace_back(t);
            else
                sawOther = true;
        }
        if (!fixed.empty() && sawOther)
            return fail(
                format("Host address list has a non-address component raw=%s", raw().c_str()),
                QVLogLevelWarning);
    }

    if (!fixed.empty()) {
        type = QVHostTypeAddresses;
        addresses = fixed;
        function = fixed.front();
        isIPv6 = qv::detail::isIPv6(fixed.front());
    } else {
        auto pieces = splitAll(lowerValue, ":");
        if (pieces.size() < 2) {
            type = QVHostTypeAlias;
        } else {
            function.clear();
            const std::string key = pieces[0];
            std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
            const std::string formValue = joined(rest, ":");
            if (key == "server") {
                if (!readServerList(std::string_view(value).substr(7))) return false;
            } else if (key == "script") {
                std::string scriptText(trimSpaces(std::string_view(value).substr(7)));
                if (scriptText.empty())
                    return fail(
                        format("Host script binding has no script name raw=%s", raw().c_str()),
                        QVLogLevelWarning);
                type = QVHostTypeScript;
                scriptName = scriptText;
            } else if (key == "dot") {
                type = QVHostTypeDoT;
                DoTService = formValue;
            } else if (key == "doh") {
                if (!isDoHPreset(formValue) && !parseURL("https://" + formValue))
                    return fail(format("DNS config wrong DoH server: %s",
                                       redactedString(formValue, 160).c_str()),
                                QVLogLevelWarning);
                type = QVHostTypeDoH;
                DoHService = formValue;
            } else if (key == "doq" || key == "doh3") {
                std::string service(trimWhitespaceAndNewlines(afterFirstColon(value)));
                if (service.empty()) service = formValue;
                if (key == "doq") {
                    type = QVHostTypeDoQ;
                    DoQService = service;
                } else {
                    if (!isValidURLWithHost("https://" + service))
                        return fail(format("DNS config wrong DoH3 server: %s",
                                           redactedString(service, 160).c_str()),
                                    QVLogLevelWarning);
                    type = QVHostTypeDoH3;
                    DoH3Service = service;
                }
            } else {
                // An address with a port, or a form this system does not know.
                error.reset();
                return false;
            }
        }
    }

    if (setRule) return true;
    regexContent = regexForWildcard(domain);
    regex = QVRegularExpression::create(regexContent, QVRegularExpression::kUserPattern);
    if (!regex)
        return fail(format("Host Rule parser fail, illegal regex: %s",
                           redactedString(regexContent, 160).c_str()),
                    QVLogLevelWarning);
    return true;
}

bool QVHost::readServerList(std::string_view listText) {
    size_t counted = 0, usable = 0;
    std::string lastSkip;
    for (auto& entry : qv_config_split_server_list(listText)) {
        std::string trimmed(trimSpaces(entry));
        if (trimmed.empty()) continue;
        ++counted;
        std::string_view checked = trimmed;
        bool viaTCP = startsWithIgnoreCase(checked, "tcp://");
        if (viaTCP) checked.remove_prefix(6);
        std::string address;
        bool ok = parseServerEntry(checked, &address);
        if (ok && viaTCP)
            ok = address != "system" && address != "syslib" &&
                 !startsWithIgnoreCase(address, "http");
        if (!ok) {
            lastSkip = format("Host server list: skipping unusable entry %s",
                              redactedString(trimmed, 96).c_str());
            QVLOG_SOURCE(*this, QVLogLevelNotify, "%s", lastSkip.c_str());
            continue;
        }
        ++usable;
        serverEntries.push_back(trimmed);
        if (type == QVHostTypeAddresses && DNSHost.empty() && DoHService.empty()) {
            if (startsWithIgnoreCase(address, "https://") ||
                startsWithIgnoreCase(address, "http://")) {
                type = QVHostTypeDoH;
                DoHService = address;
                isPerDomainDoH = true;
            } else {
                type = QVHostTypeServer;
                DNSHost = std::string(trimSpaces(splitOnce(trimmed, "#")[0]));
            }
        }
    }
    if (usable == 0) {
        // The per-entry notices are the only messages; the last one explains the refusal.
        error =
            lastSkip.empty() ? std::optional<std::string>() : std::optional<std::string>(lastSkip);
        errorIsAdvisory = false;
        return false;
    }
    if (usable < counted)
        QVLOG_SOURCE(*this, QVLogLevelNotify, "Host server list: %lu of %lu entries usable",
                     (unsigned long)usable, (unsigned long)counted);
    return true;
}

bool QVHost::parseServerEntry(std::string_view entryText, std::string* addressOut, int64_t* portOut,
                              std::optional<std::string>* fragmentOut) {
    std::string_view entry = trimSpaces(entryText);
    if (entry.empty()) return false;
    std::string server;
    std::optional<std::string> fragment;
    if (size_t hash = entry.find('#'); hash != std::string_view::npos) {
        server = std::string(trimSpaces(entry.substr(0, hash)));
        fragment = std::string(entry.substr(hash + 1));
    } else {
        server = std::string(entry);
    }
    std::string address;
    int64_t port = 0;
    const std::string lower = toLowerASCII(server);
    if (lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0) {
        if (!isValidURLWithHost(server)) return false;
        address = server;
    } else if (lower == "system" || lower == "syslib" || lower == "force-syslib") {
        address = lower == "force-syslib" ? "syslib" : lower;
    } else {
        if (!server.empty() && server.front() == '[') {
            size_t close = server.find(']');
            if (close == std::string::npos || close < 2) return false;
            address = server.substr(1, close - 1);
            std::string after = server.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return false;
                port = integerValue(std::string_view(after).substr(1));
                if (port < 1 || port > 65535) return false;
            }
        } else if (qv::detail::isIPv6(server)) {
            address = server;
        } else {
            auto parts = splitAll(server, ":");
            if (parts.size() > 2) return false;
            address = parts[0];
            if (parts.size() == 2) {
                port = integerValue(parts[1]);
                if (port < 1 || port > 65535 || std::to_string(port) != parts[1]) return false;
            }
        }
        if (!isIP(address)) return false;
    }
    if (addressOut) *addressOut = address;
    if (portOut) *portOut = port;
    if (fragmentOut) *fragmentOut = fragment;
    return true;
}

// ---- Matching ----

bool QVHost::hasAddressOfFamilyIPv6(bool ipv6) const {
    if (!addresses.empty()) {
        for (auto& a : addresses)
            if (qv::detail::isIPv6(a) == ipv6) return true;
        return false;
    }
    return isIPv6 == ipv6 && !function.empty();
}

std::vector<std::string> QVHost::addressesOfFamilyIPv6(bool ipv6) const {
    std::vector<std::string> out;
    if (!addresses.empty()) {
        for (auto& a : addresses)
            if (qv::detail::isIPv6(a) == ipv6) out.push_back(a);
        return out;
    }
    if (isIPv6 == ipv6 && !function.empty()) out.push_back(function);
    return out;
}

bool QVHost::canHandleQuestion(std::string_view name, uint64_t qtype) const {
    const bool common = qtype == 1 || qtype == 28 || qtype == 65 || qtype == 255;
    bool goesOn = false;
    switch (type) {
        case QVHostTypeAddresses:
            goesOn = (qtype == 1 && hasAddressOfFamilyIPv6(false)) ||
                     (qtype == 28 && hasAddressOfFamilyIPv6(true)) || qtype == 65 || qtype == 255;
            break;
        case QVHostTypeAlias:
            goesOn = common || qtype == 5;
            break;
        case QVHostTypeServer:
            goesOn = DNSHost == "syslib" ? common : true;
            break;
        case QVHostTypeDoT:
        case QVHostTypeDoQ:
            goesOn = true;
            break;
        case QVHostTypeDoH:
        case QVHostTypeDoH3:
        case QVHostTypeScript:
            goesOn = common;
            break;
        default:
            goesOn = false;
    }
    return goesOn && _canHandleDomain(name);
}

bool QVHost::_canHandleDomain(std::string_view name) const {
    if (setRule) {
        QVHostRuleSetMatcher matches;
        {
            std::lock_guard<std::mutex> lock(matcherMutex());
            matches = ruleSetMatcher();
        }
        return matches && matches(*setRule, name);
    }
    if (QVUtils::useNSPredicate()) return QVUtils::stringLike(name, domain);
    if (regex) return QVUtils::stringMatchExpression(name, regex.get());
    return QVUtils::stringMatch(name, regexContent);
}

bool QVHost::canHandleDomain(std::string_view name) const {
    if (setRule) return _canHandleDomain(name);
    return QVUtils::stringLike(name, domain);
}

// ---- Writing ----

std::string QVHost::toString() const {
    std::string s;
    if (type == QVHostTypeScript && !scriptName.empty()) {
        s = domain + " = script:" + scriptName;
    } else if (addresses.size() < 2) {
        if (!function.empty())
            s = domain + " = " + function;
        else if (!serverEntries.empty())
            s = domain + " = server:" + joined(serverEntries, ", ");
        else if (!DNSHost.empty())
            s = domain + " = server:" + DNSHost;
        else if (!DoTService.empty())
            s = domain + " = dot:" + DoTService;
        else if (!DoHService.empty())
            s = domain + (isPerDomainDoH ? " = server:" : " = doh:") + DoHService;
        else if (!DoQService.empty())
            s = domain + " = doq:" + DoQService;
        else if (!DoH3Service.empty())
            s = domain + " = doh3:" + DoH3Service;
    } else {
        s = domain + " = " + joined(addresses, ", ");
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

nlohmann::json QVHost::toCOMDictionary() const {
    nlohmann::json d = nlohmann::json::object();
    d["domain"] = domain;
    nlohmann::json ips = nlohmann::json::array();
    if (!addresses.empty())
        for (auto& a : addresses) ips.push_back(a);
    else if (!function.empty())
        ips.push_back(function);
    d["ips"] = ips;
    d["dns"] = !DNSHost.empty() ? DNSHost : DoTService;
    std::string doh = DoHService;
    if (doh == "cloudflare")
        doh = "CloudFlare";
    else if (doh == "1111")
        doh = "1.1.1.1";
    else if (doh == "google")
        doh = "Google";
    else if (doh == "securedns")
        doh = "SecureDNS";
    else if (doh == "dnssb")
        doh = "DNS.SB";
    d["doh"] = doh;
    d["doq"] = DoQService;
    d["doh3"] = DoH3Service;
    d["comment"] = comment.value_or("");
    d["type"] = type;
    d["perDomainDoH"] = isPerDomainDoH ? 1 : 0;
    d["servers"] = serverEntries;
    d["script"] = scriptName;
    return d;
}

bool QVHost::initWithCOMDictionary(const nlohmann::json& d) {
    resetHostFields();
    if (!d.is_object()) return false;
    auto text = [&](const char* key) -> std::string {
        auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    domain = text("domain");
    DNSHost = text("dns");
    DoTService = text("dot");
    DoHService = text("doh");
    DoQService = text("doq");
    DoH3Service = text("doh3");
    if (auto c = text("comment"); !c.empty()) comment = c;
    if (auto it = d.find("type"); it != d.end()) {
        if (it->is_number_unsigned())
            type = it->get<uint64_t>();
        else if (it->is_number_integer())
            type = uint64_t(it->get<int64_t>());
        else if (it->is_string())
            type = uint64_t(integerValue(it->get<std::string>()));
    }
    if (auto it = d.find("perDomainDoH"); it != d.end()) {
        if (it->is_boolean())
            isPerDomainDoH = it->get<bool>();
        else if (it->is_number())
            isPerDomainDoH = it->get<double>() != 0;
        else if (it->is_string())
            isPerDomainDoH = boolValue(it->get<std::string>());
    }
    if (auto it = d.find("ips"); it != d.end() && it->is_array() && !it->empty()) {
        std::vector<std::string> ips;
        for (auto& v : *it)
            if (v.is_string() && !v.get<std::string>().empty()) ips.push_back(v.get<std::string>());
        if (!ips.empty()) {
            addresses = ips;
            function = ips.front();
            isIPv6 = qv::detail::isIPv6(ips.front());
        }
    }
    if (auto it = d.find("servers"); it != d.end() && it->is_array() && !it->empty()) {
        for (auto& v : *it)
            if (v.is_string()) serverEntries.push_back(v.get<std::string>());
    }
    const std::string upper = toUpperASCII(domain);
    for (std::string_view kind : {std::string_view("RULE-SET"), std::string_view("DOMAIN-SET")})
        if (upper.rfind(std::string(kind) + ":", 0) == 0)
            makeSetRule(kind, std::string_view(domain).substr(kind.size() + 1));
    return true;
}

bool QVHost::equals(const QVHost& o) const {
    return isIPv6 == o.isIPv6 && isPerDomainDoH == o.isPerDomainDoH && domain == o.domain &&
           function == o.function && type == o.type && addresses == o.addresses &&
           DNSHost == o.DNSHost && DoTService == o.DoTService && DoHService == o.DoHService &&
           DoQService == o.DoQService && DoH3Service == o.DoH3Service &&
           scriptName == o.scriptName && serverEntries == o.serverEntries &&
           (setRule != nullptr) == (o.setRule != nullptr) && regexContent == o.regexContent &&
           comment.value_or("") == o.comment.value_or("");
}
