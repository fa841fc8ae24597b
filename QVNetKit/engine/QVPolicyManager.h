#pragma once
// The policy registry: answers, for any policy name used in the engine, the
// outbound adapter factory that serves it. Built-in names come first
// ("DIRECT", the REJECT family, "TAILSCALE" while one is registered), then the
// profile's policies and groups by policy key (`qv_policy_clean_value`), then
// "PROXY". Every other name fails closed: it answers the shared REJECT
// factory and reports the dangling reference once per referrer and name.
//
// So far the registry holds factories registered by name, makes the
// factories of the proxy types whose protocols exist (HTTP, HTTPS, SOCKS5,
// SOCKS5-TLS, Trojan) from their lines, and keeps the global selection the
// built-in "PROXY" follows; group lines, providers, chaining and the
// outbound mode join with the engine lifecycle.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QVLogManager.h"

class QVAdapterFactory;
class QVPolicy;

// Posted synchronously when a policy name that nothing serves is referenced
// for the first time in a generation. Object: nlohmann::json
// {"policy": name, "referrer": referrer} (empty texts when absent).
inline constexpr const char* QVPolicyDanglingReferenceNotification =
    "QVPolicyDanglingReferenceNotification";

class QVPolicyManager : public QVLogProtocol {
public:
    static QVPolicyManager& sharedInstance();

    // The factory serving `name`; REJECT for a name nothing serves. The
    // referrer names who holds the reference, for the dangling-name report.
    std::shared_ptr<QVAdapterFactory> getFactoryOfPolicy(std::string_view name,
                                                         std::optional<std::string_view> referrer);
    std::shared_ptr<QVAdapterFactory> getFactoryOfPolicy(std::string_view name);

    // Stores `factory` under the policy key of `name` and gives it that name
    // unless it already has one. The first registration of a key stays
    // (false for a duplicate, an empty key or no factory).
    bool registerFactory(std::string_view name, std::shared_ptr<QVAdapterFactory> factory);
    // The factory of a proxy line, made from its fields and transport options:
    // HTTP and HTTPS, SOCKS5 and SOCKS5-TLS, Trojan. Null for any other type
    // (its protocol registers when it exists), which fails the policy.
    static std::shared_ptr<QVAdapterFactory> newFactoryForPolicy(const QVPolicy& policy);
    // Makes the line's factory and registers it under the line's name; false
    // when no factory can be made or the name is taken.
    bool registerPolicy(const QVPolicy& policy);
    // A Tailscale factory serves "TAILSCALE" while registered; nullptr removes it.
    void setTailscaleFactory(std::shared_ptr<QVAdapterFactory> factory);

    // The globally selected policy (the PROXY selection) that the built-in
    // "PROXY" follows; nullptr when nothing is selectable.
    std::shared_ptr<QVAdapterFactory> selectPolicyFactory() const;
    void setSelectPolicyFactory(std::shared_ptr<QVAdapterFactory> factory);

    // Unloads the generation: registered factories and the dangling-name
    // reports are forgotten; the built-ins stay.
    void cleanAll();

    // "referrer\x1Fname" of every dangling reference reported in this
    // generation.
    std::vector<std::string> danglingReferences() const;

    // 0 rule-based, 1 direct, 2 global; rule-based until set.
    uint64_t outboundMode() const { return outboundMode_; }
    void setOutboundMode(uint64_t mode) { outboundMode_ = mode; }
    // Whether some policy's server host equals `host`, ignoring case. The
    // hosts are those registered with setPolicyServerHosts (so far none:
    // proxy lines register theirs once they become factories).
    bool isPolicyServerHost(std::string_view host) const;
    void setPolicyServerHosts(std::vector<std::string> hosts);

    static int64_t logSectionOfClass() { return QVLogSectionPolicy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVPolicyManager();
    void noteDanglingReference(std::string_view name, std::optional<std::string_view> referrer);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<QVAdapterFactory>> policies_;
    std::vector<std::string> policyOrder_;  // keys in registration order
    std::shared_ptr<QVAdapterFactory> tailscale_;
    std::shared_ptr<QVAdapterFactory> builtinProxy_;
    std::shared_ptr<QVAdapterFactory> selectPolicyFactory_;
    std::unordered_set<std::string> danglingReferences_;
    std::atomic<uint64_t> outboundMode_{0};
    std::unordered_set<std::string> policyServerHosts_;  // lower case
};
