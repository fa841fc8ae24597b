#include "QVPolicyManager.h"

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVBuiltinProxyAdapterFactory.h"
#include "QVDataExtensions.h"
#include "QVDirectAdapterFactory.h"
#include "QVFallbackAdapterFactory.h"
#include "QVLineText.h"
#include "QVLoadBalanceAdapterFactory.h"
#include "QVPolicy.h"
#include "QVPolicyFactoryTable.h"
#include "QVPolicyGroup.h"
#include "QVPolicyTCPSocket.h"
#include "QVRandomAdapterFactory.h"
#include "QVRegularExpression.h"
#include "QVRejectAdapterFactory.h"
#include "QVRelayAdapterFactory.h"
#include "QVRuleProvider.h"
#include "QVSSIDAdapterFactory.h"
#include "QVSelectAdapterFactory.h"
#include "QVSystemNetworkManager.h"
#include "QVTailscaleConfig.h"
#include "QVTransportStack.h"
#include "QVURLTestAdapterFactory.h"
#include "qv_policy.h"

using qv::detail::equalsIgnoreCase;
using qv::detail::format;
using qv::detail::joined;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

bool isProxyType(uint64_t type) { return type != QVPolicyTypeDirect && type != QVPolicyTypeReject; }

// Group timing defaults for a value of 0.
int64_t orDefault(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

std::shared_ptr<QVRegularExpression> compiledOrNone(const std::string& pattern) {
    return pattern.empty() ? nullptr : QVRegularExpression::create(pattern);
}

}  // namespace

namespace {
// Before main: the first policy lookup from below makes the registry.
[[maybe_unused]] const bool kPolicyDirectorySourceSet =
    (QVEngineState::shared().setPolicyDirectorySource(
         []() -> QVPolicyDirectory* { return &QVPolicyManager::sharedInstance(); }),
     true);
}  // namespace

QVPolicyManager& QVPolicyManager::sharedInstance() {
    // Never destroyed: connections may still look names up while the process exits.
    static auto* const instance = new QVPolicyManager();
    return *instance;
}

QVPolicyManager::QVPolicyManager() {
    setDefaultProxyProviderCachePath();
    // Rules, the resolver, adapters and the relay look policies up through this.
    QVEngineState::shared().installPolicyDirectory(this);
}

// ---- Lookup -----------------------------------------------------------------------

std::shared_ptr<QVAdapterFactory> QVPolicyManager::registeredFactoryLocked(
    const std::string& key) const {
    auto it = policies_.find(key);
    return it == policies_.end() ? nullptr : it->second;
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::getFactoryOfPolicy(std::string_view name) {
    return getFactoryOfPolicy(name, std::nullopt);
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::getFactoryOfPolicy(
    std::string_view name, std::optional<std::string_view> referrer) {
    {
        std::lock_guard lock(mutex_);
        if (equalsIgnoreCase(name, "DIRECT")) return QVDirectAdapterFactory::sharedInstance();
        if (auto reject = QVRejectAdapterFactory::rejectFactoryForPolicyName(name)) return reject;
        if (tailscale_ && equalsIgnoreCase(name, "TAILSCALE")) return tailscale_;
        if (auto factory = registeredFactoryLocked(qv_policy_clean_value(name))) return factory;
        if (equalsIgnoreCase(name, "PROXY")) {
            for (const auto& key : policyOrder_)
                if (equalsIgnoreCase(key, "PROXY")) return policies_[key];
            if (!builtinProxy_) builtinProxy_ = std::make_shared<QVBuiltinProxyAdapterFactory>();
            return builtinProxy_;
        }
    }
    noteDanglingReference(name, referrer);
    return QVRejectAdapterFactory::sharedInstance();
}

std::shared_ptr<QVAdapterFactoryProtocol> QVPolicyManager::policyFactoryNamed(
    std::string_view name, std::optional<std::string_view> referrer) {
    return getFactoryOfPolicy(name, referrer);
}

std::shared_ptr<QVAdapterFactoryProtocol> QVPolicyManager::selectedPolicyFactory() const {
    return selectPolicyFactory();
}

void QVPolicyManager::noteDanglingReference(std::string_view name,
                                            std::optional<std::string_view> referrer) {
    std::string key(referrer.value_or(std::string_view()));
    key += '\x1f';
    key += name;
    {
        std::lock_guard lock(mutex_);
        if (!danglingReferences_.insert(key).second) return;
    }
    const std::string shownName = name.empty() ? std::string("?") : std::string(name);
    const std::string shownReferrer =
        referrer ? std::string(*referrer) : std::string("unknown referrer");
    QVLOG_SOURCE(*this, QVLogLevelWarning,
                 "Policy '%s' referenced by %s does not exist \u2014 failing closed with REJECT",
                 QVLogManager::boundedString(shownName, 128).c_str(),
                 QVLogManager::boundedString(shownReferrer, 160).c_str());
    nlohmann::json object = {{"policy", std::string(name)},
                             {"referrer", std::string(referrer.value_or(std::string_view()))}};
    qv::NotificationCenter::defaultCenter().post(QVPolicyDanglingReferenceNotification,
                                                 std::move(object), {}, this);
}

// Asked for every DNS question the fake-address path sees: a hash lookup,
// however many policies the profile has.
bool QVPolicyManager::isPolicyServerHost(std::string_view host) const {
    if (host.empty()) return false;
    const std::string key = qv::detail::toLowerASCII(host);
    std::lock_guard lock(mutex_);
    return policyServerHosts_.count(key) != 0;
}

QVPolicyManager::SocketProvider QVPolicyManager::socketProviderForDownloadPolicy(
    std::string_view name) {
    const auto trimmed = trimWhitespaceAndNewlines(name);
    if (trimmed.empty() || equalsIgnoreCase(trimmed, "DIRECT")) return nullptr;
    auto factory = getFactoryOfPolicy(trimmed, "download policy");
    // The session connects what this gives with no TLS flag, and the policy
    // socket cannot run TLS itself: TLS, when asked, is a layer over it.
    return [factory](bool tls) -> std::shared_ptr<QVTCPSocketProtocol> {
        return QVTransportStack::overPolicySocket(QVPolicyTCPSocket::create(factory), tls);
    };
}

// ---- Registration -----------------------------------------------------------------

bool QVPolicyManager::registerFactory(std::string_view name,
                                      std::shared_ptr<QVAdapterFactory> factory) {
    const std::string key = qv_policy_clean_value(name);
    if (key.empty() || !factory) return false;
    std::lock_guard lock(mutex_);
    if (policies_.count(key)) return false;
    if (factory->name.empty()) factory->name = std::string(name);
    policies_.emplace(key, std::move(factory));
    policyOrder_.push_back(key);
    return true;
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::makeFactoryForPolicy(
    const QVPolicy& policy, QVPolicyTransferOptions& options) {
    const char* name = policy.name.c_str();
    switch (policy.type) {
        case QVPolicyTypeDirect:
            return QVDirectAdapterFactory::sharedInstance();
        case QVPolicyTypeReject:
            return QVRejectAdapterFactory::sharedInstance();
        case QVPolicyTypeTrojan:
            if (!options.tls && !options.grpcEnable)
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Trojan policy %s has no tls=true; it connects without TLS", name);
            break;
        case QVPolicyTypeWireGuard:
        case QVPolicyTypeAmneziaWG: {
            const bool amnezia = policy.type == QVPolicyTypeAmneziaWG;
            if (policy.host.empty() || policy.port <= 0 || policy.password.empty() ||
                options.peerPublicKey.empty()) {
                QVLOG_SOURCE(*this, QVLogLevelWarning, "%s policy %s is incomplete",
                             amnezia ? "AmneziaWG" : "WireGuard", name);
                return nullptr;
            }
            if (amnezia && !options.hasAmneziaWGParameters())
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "AmneziaWG policy %s has no obfuscation parameters; it will behave "
                             "as plain WireGuard",
                             name);
            break;
        }
        default:
            break;
    }
    auto maker = QVPolicyFactoryMakerForType(policy.type);
    return maker ? maker(policy, options) : nullptr;
}

void QVPolicyManager::registerPolicy(const std::shared_ptr<QVPolicy>& policy) {
    if (!policy) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Unknown policy, register fail");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        oriPolicies_.push_back(policy);
        if (!policy->host.empty()) policyServerHosts_.insert(qv::detail::toLowerASCII(policy->host));
    }
    if (!policy->tranOptions) policy->tranOptions = std::make_shared<QVPolicyTransferOptions>();
    auto& options = *policy->tranOptions;
    const bool proxy = isProxyType(policy->type);
    const char* name = policy->name.c_str();
    options.awaitsGlobalUnderlyingProxy =
        proxy && options.underlyingProxy.empty() && _globalUnderlyingProxyConfigured();

    auto factory = makeFactoryForPolicy(*policy, options);
    if (!factory) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Policy init fail");
        return;
    }
    if (proxy) factory->name = policy->name;
    if (!options.unsupportedOptionKeys.empty())
        QVLOG_SOURCE(*this, QVLogLevelNotify, "Policy %s ignored unsupported option(s): %s", name,
                     joined(options.unsupportedOptionKeys, ", ").c_str());
    if (proxy) {
        factory->udpRelayDisabled = options.udpRelayDisabled;
        factory->latencyTestURL = options.testURL;
        factory->egressInterfaceName = options.egressInterfaceName;
        factory->allowOtherInterface = options.allowOtherInterface;
        if (!factory->refusedFingerprint.empty())
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy %s: fingerprint '%s' is not supported; connections through this "
                         "policy are refused",
                         name,
                         QVLogManager::boundedString(factory->refusedFingerprint, 64).c_str());
        if (options.mux && !factory->usesConnectionPool) {
            const char* reason = policy->type == QVPolicyTypeSSH      ? "SSH is not multiplexed"
                                 : policy->type == QVPolicyTypeAnyTLS ? "AnyTLS is not multiplexed"
                                 : policy->type == QVPolicyTypeTUIC   ? "TUIC is not multiplexed"
                                                                      : nullptr;
            if (reason)
                QVLOG_SOURCE(*this, QVLogLevelNotify, "Policy %s: mux=true is not applied: %s",
                             name, reason);
        }
        const std::string line = policy->toStringRedactingSensitive(false, false);
        if (!line.empty())
            factory->connectionPoolConfigDigest = HEXString(md5(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(line.data()), line.size())));
    }

    const std::string key = qv_policy_clean_value(policy->name);
    bool bulk = false;
    {
        std::lock_guard lock(mutex_);
        if (policies_.count(key)) {
            QVLOG_SOURCE(*this, QVLogLevelWarning, "Policy name(%s) duplicated", name);
            return;
        }
        if (proxy && !options.underlyingProxy.empty()) {
            factory->setUnderlyingProxyFactory(QVRejectAdapterFactory::sharedInstance());
        } else if (proxy && _globalUnderlyingProxyConfigured() &&
                   _globalFrontMayChainFactory(factory)) {
            factory->setUnderlyingProxyFactory(QVRejectAdapterFactory::sharedInstance());
            globallyChainedFactories_.insert(factory);
        } else {
            factory->resumeDeferredPing();
        }
        policies_[key] = factory;
        policyOrder_.push_back(key);
        if (proxy && !options.underlyingProxy.empty())
            pendingUnderlyingProxies_.emplace_back(key, options.underlyingProxy);
        if (proxy && !registeringDerived_) {
            selectablePolicyFactories_.push_back(factory);
            if (!selectPolicyFactory_) selectPolicyFactory_ = factory;
        }
        bulk = bulkRegistering_;
    }
    if (!bulk) _resolveUnderlyingProxyFactories();
}

QVPolicyManager::Factories QVPolicyManager::providerMembersOfGroup(const QVPolicyGroup& group,
                                                                   const std::string& referrer) {
    Factories members;
    if (group.policyProviderNames.empty()) return members;
    const auto filter = compiledOrNone(group.providerFilterRegex);
    const auto exclude = compiledOrNone(group.providerExcludeFilterRegex);
    const auto& excludedTypes = group.excludedProviderTypeTokens();
    const bool filters = !group.providerFilterRegex.empty() ||
                         !group.providerExcludeFilterRegex.empty() || !excludedTypes.empty();
    for (const auto& providerName : group.policyProviderNames) {
        auto it = proxyProviderPolicies_.find(qv_policy_clean_value(providerName));
        if (it == proxyProviderPolicies_.end() || it->second.empty()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Proxy provider %s has no available policy for group %s",
                         providerName.c_str(), group.name.c_str());
            continue;
        }
        size_t accepted = 0;
        for (const auto& policy : it->second) {
            if (filter && filter->numberOfMatches(policy->name) == 0) continue;
            if (exclude && exclude->numberOfMatches(policy->name) > 0) continue;
            const std::string type = policy->typeString();
            if (std::any_of(
                    excludedTypes.begin(), excludedTypes.end(),
                    [&](const std::string& token) { return equalsIgnoreCase(token, type); }))
                continue;
            members.push_back(getFactoryOfPolicy(policy->name, referrer));
            ++accepted;
        }
        if (accepted == 0 && filters)
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Policy group %s filter matched none of provider %s's %lu nodes",
                         group.name.c_str(), providerName.c_str(),
                         (unsigned long)it->second.size());
    }
    return members;
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::makeGroupFactory(const QVPolicyGroup& group,
                                                                    const Factories& members,
                                                                    const std::string& referrer) {
    const int64_t interval = orDefault(group.interval, 600);
    const int64_t timeout = orDefault(group.timeout, 5);
    switch (group.type) {
        case QVPolicyGroupTypeSelect: {
            const auto index = _initialSelectedIndexForGroup(group, members);
            if (group.randomSelection) return QVRandomAdapterFactory::initWithFactories(members);
            return QVSelectAdapterFactory::initWithFactories(members, index.value_or(0));
        }
        case QVPolicyGroupTypeURLTest:
            return QVURLTestAdapterFactory::initWithFactorys(
                members, group.url, interval, orDefault(group.tolerance, 100), timeout, group.lazy,
                group.maxFailedTimes, group.expectedStatus, group.idleTimeout);
        case QVPolicyGroupTypeFallback:
            return QVFallbackAdapterFactory::initWithFactorys(members, group.url, interval, timeout,
                                                              group.lazy, group.maxFailedTimes);
        case QVPolicyGroupTypeSSID: {
            QVSSIDAdapterFactory::Entries entries;
            for (const auto& entry : group.orderedSubnetEntries()) {
                if (!entry) continue;
                auto factory = getFactoryOfPolicy(entry->policyName(), referrer);
                if (auto made = QVSSIDFactoryEntry::entryWithSelector(entry->selector(), factory))
                    entries.push_back(std::move(made));
            }
            auto defaultFactory = getFactoryOfPolicy(group.defaultPolicyName, referrer);
            auto cellular = group.cellularPolicyName.empty()
                                ? nullptr
                                : getFactoryOfPolicy(group.cellularPolicyName, referrer);
            return QVSSIDAdapterFactory::initWithEntries(
                std::move(entries), defaultFactory, cellular,
                [] { return QVSystemNetworkManager::sharedInstance().currentIdentity(); });
        }
        case QVPolicyGroupTypeLoadBalance:
            return QVLoadBalanceAdapterFactory::initWithFactorys(members, group.url, interval,
                                                                 timeout, group.strategy,
                                                                 group.lazy, group.maxFailedTimes);
        case QVPolicyGroupTypeRelay: {
            // Nested relays flatten into one chain.
            Factories hops;
            for (const auto& member : members) {
                if (auto* relay = dynamic_cast<QVRelayAdapterFactory*>(member.get())) {
                    hops.insert(hops.end(), relay->relayMembers().begin(),
                                relay->relayMembers().end());
                } else {
                    hops.push_back(member);
                }
            }
            if (hops.size() <= 1) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Relay policy group %s needs at least two resolved members",
                             group.name.c_str());
                return nullptr;
            }
            if (hops.size() > QVRelayAdapterFactory::kMaximumHops) {
                QVLOG_SOURCE(*this, QVLogLevelWarning,
                             "Relay policy group %s has %lu hops; at most 8 are supported, so it "
                             "is not registered",
                             group.name.c_str(), (unsigned long)hops.size());
                return nullptr;
            }
            auto relay =
                QVRelayAdapterFactory::initWithHops(Factories(hops.rbegin(), hops.rend()), 0);
            if (relay) {
                relay->setServerHost(hops.front()->serverHost());
                relay->serverPort = hops.front()->serverPort;
            }
            return relay;
        }
        default:
            return nullptr;
    }
}

void QVPolicyManager::registerPolicyGroup(const std::shared_ptr<QVPolicyGroup>& group) {
    if (!group) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Unknown policy group, register fail");
        return;
    }
    std::lock_guard lock(mutex_);
    oriPolicyGroups_.push_back(group);
    const std::string referrer = format("policy group '%s'", group->name.c_str());
    Factories members;
    for (const auto& name : group->policyNames)
        members.push_back(getFactoryOfPolicy(name, referrer));
    for (auto& member : providerMembersOfGroup(*group, referrer))
        members.push_back(std::move(member));
    if (!group->underlyingProxy.empty() && group->type != QVPolicyGroupTypeSSID)
        members = _membersOfGroup(*group, members);

    auto factory = makeGroupFactory(*group, members, referrer);
    if (!factory) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Policy group(%s) init fail", group->name.c_str());
        return;
    }
    const std::string key = qv_policy_clean_value(group->name);
    if (policies_.count(key)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "Policy group name duplicated");
        return;
    }
    factory->name = group->name;
    policies_[key] = factory;
    policyOrder_.push_back(key);
    if (group->type == QVPolicyGroupTypeSelect) {
        selectablePolicyGroupFactories_.push_back(factory);
    } else {
        selectablePolicyFactories_.push_back(factory);
    }
}

// ---- Tailscale ---------------------------------------------------------------------

void QVPolicyManager::registerTailscaleConfig(const std::shared_ptr<QVTailscaleConfig>& config) {
    std::shared_ptr<QVAdapterFactory> factory;
    if (config && config->authKeyUsable()) {
        factory = QVTailscaleFactoryForConfig(*config);
        if (!factory)
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "[Tailscale] factory init failed - TAILSCALE identifier disabled");
    } else if (config) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "[Tailscale] needs a usable auth-key (with the official control plane, one "
                     "starting with \"%s\"); the TAILSCALE identifier is disabled",
                     QVTailscaleOfficialAuthKeyPrefix);
    }
    setTailscaleFactory(std::move(factory));
}

void QVPolicyManager::setTailscaleFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    if (factory) factory->name = "TAILSCALE";
    tailscale_ = std::move(factory);
}

bool QVPolicyManager::tailscaleRegistered() const {
    std::lock_guard lock(mutex_);
    return tailscale_ != nullptr;
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::registeredTailscaleFactory() const {
    std::lock_guard lock(mutex_);
    return tailscale_;
}

// ---- State ---------------------------------------------------------------------------

QVPolicyManager::Policies QVPolicyManager::oriPolicies() const {
    std::lock_guard lock(mutex_);
    return oriPolicies_;
}

QVPolicyManager::PolicyGroups QVPolicyManager::oriPolicyGroups() const {
    std::lock_guard lock(mutex_);
    return oriPolicyGroups_;
}

std::string QVPolicyManager::globalUnderlyingProxy() const {
    std::lock_guard lock(mutex_);
    return globalUnderlyingProxy_;
}

void QVPolicyManager::setGlobalUnderlyingProxy(std::string name) {
    std::lock_guard lock(mutex_);
    globalUnderlyingProxy_ = std::move(name);
}

QVPolicyManager::Factories QVPolicyManager::selectablePolicyFactories() const {
    std::lock_guard lock(mutex_);
    return selectablePolicyFactories_;
}

void QVPolicyManager::setSelectablePolicyFactories(Factories factories) {
    std::lock_guard lock(mutex_);
    selectablePolicyFactories_ = std::move(factories);
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::selectPolicyFactory() const {
    std::lock_guard lock(mutex_);
    return selectPolicyFactory_;
}

void QVPolicyManager::setSelectPolicyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    selectPolicyFactory_ = std::move(factory);
}

QVPolicyManager::Factories QVPolicyManager::selectablePolicyGroupFactories() const {
    std::lock_guard lock(mutex_);
    return selectablePolicyGroupFactories_;
}

void QVPolicyManager::setSelectablePolicyGroupFactories(Factories factories) {
    std::lock_guard lock(mutex_);
    selectablePolicyGroupFactories_ = std::move(factories);
}

QVPolicyManager::SelectionResolver QVPolicyManager::selectionResolver() const {
    std::lock_guard lock(mutex_);
    return selectionResolver_;
}

void QVPolicyManager::setSelectionResolver(SelectionResolver resolver) {
    std::lock_guard lock(mutex_);
    selectionResolver_ = std::move(resolver);
}

std::function<void()> QVPolicyManager::proxyProvidersDidRefresh() const {
    std::lock_guard lock(mutex_);
    return proxyProvidersDidRefresh_;
}

void QVPolicyManager::setProxyProvidersDidRefresh(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    proxyProvidersDidRefresh_ = std::move(callback);
}

QVPolicyManager::Policies QVPolicyManager::proxyProviderPolicies(
    std::string_view providerName) const {
    std::lock_guard lock(mutex_);
    auto it = proxyProviderPolicies_.find(qv_policy_clean_value(providerName));
    return it == proxyProviderPolicies_.end() ? Policies{} : it->second;
}

std::vector<std::string> QVPolicyManager::danglingReferences() const {
    std::lock_guard lock(mutex_);
    return {danglingReferences_.begin(), danglingReferences_.end()};
}
