#include "QVPolicyManager.h"

#include <nlohmann/json.hpp>

#include "NotificationCenter.h"
#include "QVAdapterFactory.h"
#include "QVBuiltinProxyAdapterFactory.h"
#include "QVDirectAdapterFactory.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVLineText.h"
#include "QVPolicy.h"
#include "QVRejectAdapterFactory.h"
#include "QVSocks5AdapterFactory.h"
#include "QVTrojanAdapterFactory.h"
#include "qv_policy.h"

using qv::detail::equalsIgnoreCase;

QVPolicyManager& QVPolicyManager::sharedInstance() {
    static auto* const instance = new QVPolicyManager();
    return *instance;
}

QVPolicyManager::QVPolicyManager() = default;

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
        auto it = policies_.find(qv_policy_clean_value(name));
        if (it != policies_.end()) return it->second;
        if (equalsIgnoreCase(name, "PROXY")) {
            for (const auto& key : policyOrder_) {
                if (equalsIgnoreCase(key, "PROXY")) return policies_[key];
            }
            if (!builtinProxy_) builtinProxy_ = std::make_shared<QVBuiltinProxyAdapterFactory>();
            return builtinProxy_;
        }
    }
    noteDanglingReference(name, referrer);
    return QVRejectAdapterFactory::sharedInstance();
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
    auto& log = QVLogManager::sharedInstance();
    if (log.checkLogSection(logSection(), QVLogLevelWarning)) {
        const std::string shownName = name.empty() ? std::string("?") : std::string(name);
        const std::string shownReferrer =
            referrer ? std::string(*referrer) : std::string("unknown referrer");
        log.QVLogFromSource(*this, QVLogLevelWarning,
                            "Policy '%s' referenced by %s does not exist — failing closed with "
                            "REJECT",
                            shownName.c_str(), shownReferrer.c_str());
    }
    nlohmann::json object = {{"policy", std::string(name)},
                             {"referrer", std::string(referrer.value_or(std::string_view()))}};
    qv::NotificationCenter::defaultCenter().post(QVPolicyDanglingReferenceNotification,
                                                 std::move(object), {}, this);
}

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

std::shared_ptr<QVAdapterFactory> QVPolicyManager::newFactoryForPolicy(const QVPolicy& policy) {
    static const QVPolicyTransferOptions kNoOptions;
    const QVPolicyTransferOptions& options = policy.tranOptions ? *policy.tranOptions : kNoOptions;
    switch (policy.type) {
        case QVPolicyTypeHTTP:
        case QVPolicyTypeHTTPS:
            return QVHTTPSAdapterFactory::initHost(policy.host, policy.port, policy.username,
                                                   policy.password, options);
        case QVPolicyTypeSOCKS5:
        case QVPolicyTypeSOCKS5TLS:
            return QVSocks5AdapterFactory::initHost(policy.host, policy.port, policy.username,
                                                    policy.password, options);
        case QVPolicyTypeTrojan:
            return QVTrojanAdapterFactory::initHost(policy.host, policy.port, policy.password,
                                                    options);
        default:
            return nullptr;
    }
}

bool QVPolicyManager::registerPolicy(const QVPolicy& policy) {
    auto factory = newFactoryForPolicy(policy);
    if (!factory) return false;
    factory->name = policy.name;
    return registerFactory(policy.name, std::move(factory));
}

void QVPolicyManager::setTailscaleFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    if (factory) factory->name = "TAILSCALE";
    tailscale_ = std::move(factory);
}

std::shared_ptr<QVAdapterFactory> QVPolicyManager::selectPolicyFactory() const {
    std::lock_guard lock(mutex_);
    return selectPolicyFactory_;
}

void QVPolicyManager::setSelectPolicyFactory(std::shared_ptr<QVAdapterFactory> factory) {
    std::lock_guard lock(mutex_);
    selectPolicyFactory_ = std::move(factory);
}

void QVPolicyManager::cleanAll() {
    std::lock_guard lock(mutex_);
    selectPolicyFactory_.reset();
    policies_.clear();
    policyOrder_.clear();
    danglingReferences_.clear();
    policyServerHosts_.clear();
}

std::vector<std::string> QVPolicyManager::danglingReferences() const {
    std::lock_guard lock(mutex_);
    return {danglingReferences_.begin(), danglingReferences_.end()};
}

bool QVPolicyManager::isPolicyServerHost(std::string_view host) const {
    if (host.empty()) return false;
    const std::string key = qv::detail::toLowerASCII(host);
    std::lock_guard lock(mutex_);
    return policyServerHosts_.count(key) != 0;
}

void QVPolicyManager::setPolicyServerHosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mutex_);
    policyServerHosts_.clear();
    for (const auto& host : hosts)
        if (!host.empty()) policyServerHosts_.insert(qv::detail::toLowerASCII(host));
}
