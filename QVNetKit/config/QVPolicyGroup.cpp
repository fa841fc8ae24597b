#include "QVPolicyGroup.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "qv_group.h"
#include "qv_policy.h"

using namespace qv::detail;

namespace {

// One pair of enclosing double quotes removed (at least two characters).
std::string unquoteDouble(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

std::string shownName(const std::string& name) { return redactedString(name, 64); }

}  // namespace

// ---- QVSubnetPolicyEntry ----

std::shared_ptr<QVSubnetPolicyEntry> QVSubnetPolicyEntry::entryWithSelector(
    std::shared_ptr<const QVNetworkSelector> selector, std::string_view policyName) {
    if (!selector || policyName.empty()) return nullptr;
    return std::make_shared<QVSubnetPolicyEntry>(std::move(selector), std::string(policyName));
}

// ---- Reading ----

void QVPolicyGroup::resetGroupFields() {
    QVLine base = *this;
    *this = QVPolicyGroup();
    static_cast<QVLine&>(*this) = base;
}

bool QVPolicyGroup::refuse(std::string message) {
    QVLOG_SOURCE(*this, QVLogLevelWarning, "%s", message.c_str());
    error = std::move(message);
    errorIsAdvisory = false;
    return false;
}

bool QVPolicyGroup::initWithString(std::string_view text) {
    resetGroupFields();
    if (!QVLine::initWithString(text)) return false;
    if (!parseGroupLine()) return false;
    if (_countOutOfRange)
        return refuse(format("Policy Group %s parser fail, %s is outside 0 to %lld raw=%s",
                             shownName(name).c_str(), _countOutOfRange->c_str(),
                             (long long)QVPolicyGroupMaxCount, lineSummary(oriString).c_str()));
    return true;
}

bool QVPolicyGroup::parseGroupLine() {
    defaultPolicyIndex = -1;
    // The summary costs a redaction pass: made only for a message.
    auto raw = [this] { return lineSummary(oriString); };

    auto head = splitOnce(string, "=");
    if (head.size() < 2) return refuse(format("Policy Group illegal raw=%s", raw().c_str()));
    name = qv_policy_unquote_value(trimSpaces(splitOnce(oriString, "=")[0]));
    const std::string body = head[1];
    auto items = qv_split_outside_quotes(body, ',');
    const std::string typeWord = toLowerASCII(items[0]);
    const size_t itemCount = items.size() - 1;

    if (typeWord == "select") {
        type = QVPolicyGroupTypeSelect;
        if (itemCount < 1)
            return refuse(format("SELECT Policy Group parser fail raw=%s", raw().c_str()));
        parseSelectStyleMembers(items);
        return true;
    }
    if (typeWord == "random") {
        type = QVPolicyGroupTypeSelect;
        randomSelection = true;
        _unsupportedTypeSpelling = items[0];
        if (itemCount < 1)
            return refuse(format("RANDOM Policy Group parser fail raw=%s", raw().c_str()));
        parseSelectStyleMembers(items);
        QVLOG_SOURCE(*this, QVLogLevelNotify, "Policy group %s uses random selection",
                     shownName(name).c_str());
        return true;
    }
    if (typeWord == "relay") {
        type = QVPolicyGroupTypeRelay;
        if (itemCount < 2)
            return refuse(format("RELAY Policy Group parser needs at least two members raw=%s",
                                 raw().c_str()));
        parseSelectStyleMembers(items);
        return true;
    }
    if (typeWord == "url-test" || typeWord == "smart" || typeWord == "fallback" ||
        typeWord == "load-balance") {
        const char* label = "URL-TEST";
        if (typeWord == "fallback") {
            type = QVPolicyGroupTypeFallback;
            label = "FALLBACK";
        } else if (typeWord == "load-balance") {
            type = QVPolicyGroupTypeLoadBalance;
            label = "LOAD-BALANCE";
        } else {
            type = QVPolicyGroupTypeURLTest;
            if (typeWord == "smart")
                QVLOG_SOURCE(*this, QVLogLevelNotify,
                             "Policy group type 'smart' approximated as url-test: %s",
                             shownName(name).c_str());
        }
        if (itemCount < 1)
            return refuse(format("%s Policy Group parser fail raw=%s", label, raw().c_str()));
        parseTestGroupItems(items, body);
        return true;
    }
    if (typeWord == "ssid" || typeWord == "subnet") return parseSubnetBody(typeWord == "subnet");

    type = QVPolicyGroupTypeSelect;
    _unsupportedTypeSpelling = items[0];
    parseSelectStyleMembers(items);
    error = format(
        "Policy group type '%s' is not supported; the group runs as a select over the "
        "policies it lists",
        items[0].c_str());
    errorIsAdvisory = true;
    QVLOG_SOURCE(*this, QVLogLevelNotify,
                 "Policy group %s has unsupported type '%s'; treated as select with %lu member(s)",
                 shownName(name).c_str(), redactedString(items[0], 64).c_str(),
                 (unsigned long)policyNames.size());
    return true;
}

void QVPolicyGroup::parseSelectStyleMembers(const std::vector<std::string>& items) {
    std::vector<std::string> members, providers;
    readGroupItems(
        items,
        [this](const std::string& key, const std::string& value) {
            std::string lk = toLowerASCII(trimSpaces(key));
            if (lk != "default" && lk != "select" && lk != "policy-select-name") return false;
            std::string v(trimSpaces(value));
            int64_t n = integerValue(v);
            if (std::to_string(n) == v)
                defaultPolicyIndex = n;
            else
                _defaultWrittenAsName = v;
            return true;
        },
        members, providers);
    if (_membersAreProviderNames) {
        std::unordered_set<std::string> taken(providers.begin(), providers.end());
        for (auto& m : members)
            if (taken.insert(m).second) providers.push_back(m);
        members.clear();
    }
    policyNames = std::move(members);
    policyProviderNames = std::move(providers);

    if (_defaultWrittenAsName) {
        const std::string& wanted = *_defaultWrittenAsName;
        int64_t found = -1;
        for (size_t i = 0; i < policyNames.size() && found < 0; ++i)
            if (policyNames[i] == wanted) found = int64_t(i);
        const std::string cleanWanted = qv_policy_clean_value(wanted);
        for (size_t i = 0; i < policyNames.size() && found < 0; ++i)
            if (qv_policy_clean_value(policyNames[i]) == cleanWanted) found = int64_t(i);
        if (found >= 0) {
            defaultPolicyIndex = found;
        } else {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Select group %s default=%s names no member; ignored",
                         shownName(name).c_str(), redactedString(wanted, 64).c_str());
        }
    }
}

void QVPolicyGroup::parseTestGroupItems(const std::vector<std::string>& items,
                                        const std::string& body) {
    std::vector<std::string> members, providers;
    const bool urlTest = type == QVPolicyGroupTypeURLTest;
    const bool loadBalance = type == QVPolicyGroupTypeLoadBalance;
    readGroupItems(
        items,
        [&](const std::string& key, const std::string& value) {
            const std::string lk = toLowerASCII(key);
            if (lk == "url" || lk == "test-url") {
                if (auto u = qv_group_raw_option_value(body, lk); u && !u->empty()) url = *u;
            } else if (key == "interval") {
                interval = countValue(key, value);
            } else if (urlTest && key == "tolerance") {
                tolerance = countValue(key, value);
            } else if (lk == "timeout" || lk == "test-timeout") {
                timeout = countValue(key, value);
            } else if (loadBalance && key == "strategy") {
                if (value == "consistent-hashing")
                    strategy = 1;
                else if (value == "sticky-sessions")
                    strategy = 2;
            } else if (key == "lazy") {
                lazy = boolValue(value);
            } else if (key == "max-failed-times") {
                maxFailedTimes = countValue(key, value);
            } else if (urlTest && key == "expected-status") {
                expectedStatus = value;
            } else if (urlTest && key == "idle-timeout") {
                idleTimeout = countValue(key, value);
            } else {
                return false;
            }
            return true;
        },
        members, providers);
    policyNames = std::move(members);
    policyProviderNames = std::move(providers);
    if (url.empty()) applyDefaultURL(QVPolicyGroupDefaultTestURL);
}

void QVPolicyGroup::readGroupItems(
    const std::vector<std::string>& items,
    const std::function<bool(const std::string&, const std::string&)>& typeParam,
    std::vector<std::string>& members, std::vector<std::string>& providers) {
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (item.find('=') != std::string::npos) {
            auto kv = splitOnce(item, "=");
            const std::string& key = kv[0];
            const std::string& value = kv[1];
            if (typeParam(key, value)) continue;
            if (toLowerASCII(key) == "hidden") {
                hidden = boolValue(value);
            } else if (key == "filter") {
                setProviderFilterParam(value, false);
            } else if (key == "exclude-filter") {
                setProviderFilterParam(value, true);
            } else {
                consumeExtendedParam(key, value);
            }
        } else if (item.rfind("policy-provider:", 0) == 0) {
            std::string provider = qv_policy_unquote_value(std::string_view(item).substr(16));
            if (!provider.empty()) providers.push_back(provider);
        } else {
            members.push_back(qv_policy_unquote_value(item));
        }
    }
}

int64_t QVPolicyGroup::countValue(std::string_view key, std::string_view value) {
    auto v = integerValueInRange(value, 0, QVPolicyGroupMaxCount);
    if (!v && !_countOutOfRange)
        _countOutOfRange = std::string(key) + "=" + boundedString(value, 32);
    return v.value_or(0);
}

void QVPolicyGroup::setProviderFilterParam(std::string_view value, bool exclude) {
    std::string v = qv_policy_unquote_value(value);
    if (v.empty()) return;
    if (!QVRegularExpression::create(v, QVRegularExpression::TimeLimited)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Policy group %s has an invalid %s regex; the filter is ignored",
                     shownName(name).c_str(), exclude ? "exclude-filter" : "filter");
        return;
    }
    (exclude ? providerExcludeFilterRegex : providerFilterRegex) = v;
}

void QVPolicyGroup::setProviderExcludeTypesParam(std::string_view value) {
    std::string v = qv_policy_unquote_value(trimWhitespaceAndNewlines(value));
    if (v.empty()) return;
    std::vector<std::string> tokens;
    std::unordered_set<std::string> taken;
    for (auto& piece : splitAll(v, "|")) {
        std::string token = qv_exclude_type_token(piece);
        if (!token.empty() && taken.insert(token).second) tokens.push_back(token);
    }
    if (tokens.empty()) return;
    providerExcludeTypes = v;
    excludedProviderTypeTokens_ = std::move(tokens);
}

void QVPolicyGroup::consumeExtendedParam(std::string_view key, std::string_view value) {
    const std::string lk = toLowerASCII(key);
    if (lk == "policy-path") {
        std::string v = unquoteDouble(value);
        if (!v.empty()) policyPath = v;
    } else if (lk == "update-interval") {
        policyPathUpdateInterval = countValue(key, value);
    } else if (lk == "policy-regex-filter") {
        usesPolicyRegexFilterKeyword = true;
        setProviderFilterParam(value, false);
    } else if (lk == "exclude-type") {
        setProviderExcludeTypesParam(value);
    } else if (lk == "include-all-proxies") {
        includeAllProxies = boolValue(value);
    } else if (lk == "use") {
        _membersAreProviderNames = boolValue(value);
    } else if (lk == "underlying-proxy") {
        std::string v = qv_policy_unquote_value(value);
        if (!v.empty()) underlyingProxy = v;
    } else if (lk == "external-policy-modifier") {
        std::string v = unquoteDouble(value);
        if (!v.empty()) externalPolicyModifier = v;
    } else if (lk == "include-other-group") {
        std::string v(value);
        // The set follows the list; a list changed from outside is read again.
        if (_includeOtherGroupSet.size() != includeOtherGroupNames.size())
            _includeOtherGroupSet = {includeOtherGroupNames.begin(), includeOtherGroupNames.end()};
        if (!v.empty() && _includeOtherGroupSet.insert(v).second)
            includeOtherGroupNames.push_back(v);
    } else {
        extraParams.push_back(std::string(key) + "=" + std::string(value));
    }
}

void QVPolicyGroup::applyDefaultURL(std::string_view defaultURL) {
    url = std::string(defaultURL);
    urlWasDefaulted = true;
    _defaultedURL = url;
}

void QVPolicyGroup::applyDefaultTimeout(int64_t defaultTimeout) {
    timeout = defaultTimeout;
    timeoutWasDefaulted = true;
    _defaultedTimeout = defaultTimeout;
}

bool QVPolicyGroup::parseSubnetBody(bool subnet) {
    type = QVPolicyGroupTypeSSID;
    usesSubnetKeyword = subnet;
    SSIDPolicy.clear();
    // The summary costs a redaction pass: made only for a message.
    auto raw = [this] { return lineSummary(oriString); };
    // SSIDs keep their inner spaces, so the entries come from the text as read.
    std::string stripped = qv_strip_line_comment(oriString);
    auto halves = splitOnce(stripped, "=");
    std::string body = halves.size() == 2 ? halves[1] : std::string();
    auto items = qv_split_outside_quotes(body, ',');
    string = qv_remove_spaces_outside_quotes(stripped);

    std::vector<std::shared_ptr<QVSubnetPolicyEntry>> entries;
    for (size_t i = 1; i < items.size(); ++i) {
        std::string item(trimSpaces(items[i]));
        if (item.empty()) continue;
        auto pieces = qv_split_outside_quotes(item, '=');
        if (pieces.size() < 2) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "SSID Policy Group parser error, bad parameter '%s' raw=%s",
                         redactedString(item, 64).c_str(), raw().c_str());
            continue;
        }
        std::string key(trimSpaces(pieces[0]));
        std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
        std::string value = qv_policy_unquote_value(trimSpaces(joined(rest, "=")));
        if (key.empty() || value.empty()) continue;
        std::string lk = toLowerASCII(key);
        if (lk == "default") {
            defaultPolicyName = value;
        } else if (lk == "cellular") {
            cellularPolicyName = value;
        } else if (lk == "hidden") {
            hidden = boolValue(value);
        } else {
            auto entry = QVSubnetPolicyEntry::entryWithSelector(
                QVNetworkSelector::selectorWithString(key), value);
            if (!entry) continue;
            if (entry->selector()->kind == QVNetworkSelectorKindUnsupported)
                QVLOG_SOURCE(*this, QVLogLevelNotify,
                             "SSID Policy Group '%s': selector '%s' is not supported and never "
                             "matches",
                             shownName(name).c_str(), redactedString(key, 64).c_str());
            entries.push_back(entry);
            SSIDPolicy[entry->dictionaryKey()] = value;
        }
    }
    subnetEntries = entries;
    if (defaultPolicyName.empty())
        return refuse(
            format("SSID Policy Group parser error, missing default= raw=%s", raw().c_str()));
    return true;
}

std::vector<std::shared_ptr<QVSubnetPolicyEntry>> QVPolicyGroup::orderedSubnetEntries() const {
    std::vector<std::shared_ptr<QVSubnetPolicyEntry>> result;
    std::set<std::string> seen;
    for (auto& entry : subnetEntries) {
        if (!entry) continue;
        auto it = SSIDPolicy.find(entry->dictionaryKey());
        if (it == SSIDPolicy.end() || it->second.empty()) continue;
        seen.insert(it->first);
        if (it->second == entry->policyName())
            result.push_back(entry);
        else
            result.push_back(std::make_shared<QVSubnetPolicyEntry>(entry->selector(), it->second));
    }
    for (auto& [key, value] : SSIDPolicy) {
        if (seen.count(key) || value.empty()) continue;
        if (auto e = QVSubnetPolicyEntry::entryWithSelector(
                QVNetworkSelector::selectorWithString(key), value))
            result.push_back(e);
    }
    return result;
}

// ---- Writing ----

void QVPolicyGroup::writeSubnetBody(std::string& s) const {
    s += usesSubnetKeyword ? "subnet" : "ssid";
    if (!defaultPolicyName.empty()) s += ", default=" + qv_policy_quote_value(defaultPolicyName);
    if (!cellularPolicyName.empty()) s += ", cellular=" + qv_policy_quote_value(cellularPolicyName);
    for (auto& entry : orderedSubnetEntries()) {
        const auto& sel = *entry->selector();
        std::string key = sel.kind != QVNetworkSelectorKindSSID || sel.prefixed
                              ? sel.text
                              : "\"" + sel.value + "\"";
        s += ", " + key + "=" + qv_policy_quote_value(entry->policyName());
    }
    if (hidden) s += ", hidden=true";
}

std::string QVPolicyGroup::toString() const {
    std::string s = lineName(name) + " = ";
    bool typed = true;
    switch (type) {
        case QVPolicyGroupTypeURLTest:
            s += "url-test";
            break;
        case QVPolicyGroupTypeFallback:
            s += "fallback";
            break;
        case QVPolicyGroupTypeLoadBalance:
            s += "load-balance";
            break;
        case QVPolicyGroupTypeRelay:
            s += "relay";
            break;
        case QVPolicyGroupTypeSelect:
            s += _unsupportedTypeSpelling.value_or("select");
            break;
        case QVPolicyGroupTypeSSID:
            writeSubnetBody(s);
            typed = false;
            break;
        default:
            typed = false;
            break;
    }
    if (typed) {
        const auto& members = declaredPolicyNames ? *declaredPolicyNames : policyNames;
        const auto& providers =
            declaredPolicyProviderNames ? *declaredPolicyProviderNames : policyProviderNames;
        for (auto& m : members) s += ", " + qv_policy_quote_value(m);
        for (auto& p : providers)
            if (p != policyPathProviderName) s += ", policy-provider:" + qv_policy_quote_value(p);

        if (type == QVPolicyGroupTypeURLTest || type == QVPolicyGroupTypeFallback ||
            type == QVPolicyGroupTypeLoadBalance) {
            if (!url.empty() && !(urlWasDefaulted && _defaultedURL && url == *_defaultedURL))
                s += ", url=" + url;
            if (interval != 0) s += ", interval=" + std::to_string(interval);
            if (tolerance != 0 && type == QVPolicyGroupTypeURLTest)
                s += ", tolerance=" + std::to_string(tolerance);
            if (timeout != 0 && !(timeoutWasDefaulted && timeout == _defaultedTimeout))
                s += ", timeout=" + std::to_string(timeout);
            if (type == QVPolicyGroupTypeLoadBalance) {
                if (strategy == 1) s += ", strategy=consistent-hashing";
                if (strategy == 2) s += ", strategy=sticky-sessions";
            }
            if (lazy) s += ", lazy=true";
            if (maxFailedTimes != 0) s += ", max-failed-times=" + std::to_string(maxFailedTimes);
            if (expectedStatus && type == QVPolicyGroupTypeURLTest)
                s += ", expected-status=" + *expectedStatus;
            if (idleTimeout != 0 && type == QVPolicyGroupTypeURLTest)
                s += ", idle-timeout=" + std::to_string(idleTimeout);
        } else if (type == QVPolicyGroupTypeSelect && defaultPolicyIndex >= 0) {
            if (_defaultWrittenAsName && size_t(defaultPolicyIndex) < members.size() &&
                qv_policy_clean_value(members[size_t(defaultPolicyIndex)]) ==
                    qv_policy_clean_value(*_defaultWrittenAsName))
                s += ", default=" + qv_policy_quote_value(*_defaultWrittenAsName);
            else
                s += ", default=" + std::to_string(defaultPolicyIndex);
        }
        if (hidden) s += ", HIDDEN=true";
        s += extendedParamsString();
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

std::string QVPolicyGroup::extendedParamsString() const {
    std::string s;
    if (!providerFilterRegex.empty())
        s += std::string(", ") + (usesPolicyRegexFilterKeyword ? "policy-regex-filter" : "filter") +
             "=" + qv_group_quote_filter_value(providerFilterRegex);
    if (!providerExcludeFilterRegex.empty())
        s += ", exclude-filter=" + qv_group_quote_filter_value(providerExcludeFilterRegex);
    if (!providerExcludeTypes.empty())
        s += ", exclude-type=" + qv_group_quote_filter_value(providerExcludeTypes);
    if (!policyPath.empty()) {
        s += ", policy-path=" + policyPath;
        if (policyPathUpdateInterval > 0)
            s += ", update-interval=" + std::to_string(policyPathUpdateInterval);
    }
    if (includeAllProxies) s += ", include-all-proxies=true";
    for (auto& g : includeOtherGroupNames) s += ", include-other-group=" + qv_policy_quote_value(g);
    if (!underlyingProxy.empty())
        s += ", underlying-proxy=" + qv_policy_quote_value(underlyingProxy);
    if (!externalPolicyModifier.empty())
        s += ", external-policy-modifier=\"" + externalPolicyModifier + "\"";
    for (auto& p : extraParams) s += ", " + p;
    return s;
}

std::shared_ptr<QVLine> QVPolicyGroup::copy() const {
    auto line = QVLine::copy();
    auto group = std::dynamic_pointer_cast<QVPolicyGroup>(line);
    if (!group) return nullptr;
    if (urlWasDefaulted && _defaultedURL && url == *_defaultedURL)
        group->applyDefaultURL(*_defaultedURL);
    if (timeoutWasDefaulted && timeout == _defaultedTimeout)
        group->applyDefaultTimeout(_defaultedTimeout);
    return group;
}

bool QVPolicyGroup::equals(const QVPolicyGroup& o) const {
    auto entriesEqual = [](const auto& a, const auto& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!a[i] || !b[i]) {
                if (a[i] != b[i]) return false;
                continue;
            }
            if (!(*a[i]->selector() == *b[i]->selector()) ||
                a[i]->policyName() != b[i]->policyName())
                return false;
        }
        return true;
    };
    return name == o.name && type == o.type && randomSelection == o.randomSelection &&
           policyNames == o.policyNames && policyProviderNames == o.policyProviderNames &&
           url == o.url && interval == o.interval && tolerance == o.tolerance &&
           timeout == o.timeout && lazy == o.lazy && maxFailedTimes == o.maxFailedTimes &&
           expectedStatus == o.expectedStatus && idleTimeout == o.idleTimeout &&
           strategy == o.strategy && hidden == o.hidden &&
           defaultPolicyIndex == o.defaultPolicyIndex && SSIDPolicy == o.SSIDPolicy &&
           defaultPolicyName == o.defaultPolicyName && cellularPolicyName == o.cellularPolicyName &&
           entriesEqual(subnetEntries, o.subnetEntries) &&
           usesSubnetKeyword == o.usesSubnetKeyword && path == o.path &&
           providerFilterRegex == o.providerFilterRegex &&
           providerExcludeFilterRegex == o.providerExcludeFilterRegex &&
           usesPolicyRegexFilterKeyword == o.usesPolicyRegexFilterKeyword &&
           providerExcludeTypes == o.providerExcludeTypes &&
           excludedProviderTypeTokens_ == o.excludedProviderTypeTokens_ &&
           policyPath == o.policyPath && policyPathUpdateInterval == o.policyPathUpdateInterval &&
           policyPathProviderName == o.policyPathProviderName &&
           includeAllProxies == o.includeAllProxies &&
           includeOtherGroupNames == o.includeOtherGroupNames &&
           declaredPolicyNames == o.declaredPolicyNames &&
           declaredPolicyProviderNames == o.declaredPolicyProviderNames &&
           underlyingProxy == o.underlyingProxy &&
           externalPolicyModifier == o.externalPolicyModifier && extraParams == o.extraParams &&
           urlWasDefaulted == o.urlWasDefaulted && timeoutWasDefaulted == o.timeoutWasDefaulted &&
           _defaultedURL == o._defaultedURL && _defaultedTimeout == o._defaultedTimeout &&
           _unsupportedTypeSpelling == o._unsupportedTypeSpelling &&
           comment.value_or("") == o.comment.value_or("") && error == o.error &&
           errorIsAdvisory == o.errorIsAdvisory;
}
