#pragma once
// The policy registry: turns the running profile's policies, policy groups
// and proxy providers into adapter factories, one per name, and answers for
// any policy name the engine uses which factory serves it.
//
// Lookup order: the built-in names ("DIRECT", the REJECT family, "TAILSCALE"
// while a Tailscale factory is registered), then the profile's policies and
// groups by policy key (`qv_policy_clean_value`: quotes and spaces do not
// count), then "PROXY" (a profile policy of that name, else the built-in
// PROXY that follows the global selection). Every other name fails closed: it
// answers the shared REJECT factory and is reported once per generation,
// referrer and name ("QVPolicyDanglingReferenceNotification").
//
// The registry holds one generation at a time. A reload unloads the previous
// one (`cleanAll`), registers the policies, the providers' policies and then
// the groups in dependency order, wires the underlying-proxy chains once, and
// keeps the global selection, the select groups' chosen members and the
// outbound mode by name. Connections that hold a factory keep using it; a
// reload only changes what later lookups answer.
//
// Chains: a policy reaches its server through its own "underlying-proxy",
// through the group's (every proxy member is replaced by a derived copy
// "Member (via Upstream)"), or through the profile's
// "global-underlying-proxy". A chain that cannot be built (unknown upstream,
// cycle, a multi-value upstream) gets REJECT as its upstream, with a warning
// naming the policy: nothing is dialled directly in its place.
//
// Proxy providers yield policy lists inline, from a file, or downloaded
// (cached in "qv_proxy_providers" of the per-user temporary folder and
// refreshed in the background; a refresh with new content asks the run
// manager, through `proxyProvidersDidRefresh`, to apply the profile again).
//
// One recursive lock guards the registry; lookups come from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QVEngineState.h"
#include "QVLogManager.h"

class QVAdapterFactory;
class QVPolicy;
class QVPolicyGroup;
class QVPolicyTransferOptions;
class QVProxyProvider;
struct QVProviderPayloadResult;
class QVTailscaleConfig;
class QVTCPSocketProtocol;

// Posted synchronously when a policy name that nothing serves is referenced
// for the first time in a generation. Object: nlohmann::json
// {"policy": name, "referrer": referrer} (empty texts when absent).
inline constexpr const char* QVPolicyDanglingReferenceNotification =
    "QVPolicyDanglingReferenceNotification";

// Outbound modes.
enum : uint64_t {
    QVOutboundModeRule = 0,
    QVOutboundModeDirect = 1,
    QVOutboundModeGlobal = 2,
};

class QVPolicyManager : public QVLogProtocol, public QVPolicyDirectory {
public:
    using Factories = std::vector<std::shared_ptr<QVAdapterFactory>>;
    using Policies = std::vector<std::shared_ptr<QVPolicy>>;
    using PolicyGroups = std::vector<std::shared_ptr<QVPolicyGroup>>;
    using ProxyProviders = std::vector<std::shared_ptr<QVProxyProvider>>;
    // (group name, member names in order) -> index of the member to select.
    using SelectionResolver =
        std::function<int64_t(const std::string& group, const std::vector<std::string>& members)>;
    // Makes a new stream socket for a download; `tls` wraps it in TLS. The
    // same type as QVURLSessionSocketProvider.
    using SocketProvider = std::function<std::shared_ptr<QVTCPSocketProtocol>(bool tls)>;

    static QVPolicyManager& sharedInstance();

    // ---- Generations ------------------------------------------------------
    // Replaces the whole generation; a null Tailscale configuration clears it.
    void reloadWithPolicies(const Policies& policies, const PolicyGroups& policyGroups,
                            const ProxyProviders& proxyProviders = {},
                            const std::shared_ptr<QVTailscaleConfig>& tailscaleConfig = nullptr);
    // Unloads the generation; its probing groups stop probing. Kept: the
    // built-in factories, the global underlying proxy, the UDP switch, both
    // callbacks.
    void cleanAll();

    // ---- Registration -----------------------------------------------------
    // One policy (its factory made by the type's table row) or group. Outside
    // a reload each policy registration rewires the chains at once.
    void registerPolicy(const std::shared_ptr<QVPolicy>& policy);
    void registerPolicyGroup(const std::shared_ptr<QVPolicyGroup>& group);
    // Stores a ready factory under the policy key of `name` and gives it that
    // name unless it has one. The first registration of a key stays (false
    // for a duplicate, an empty key or no factory).
    bool registerFactory(std::string_view name, std::shared_ptr<QVAdapterFactory> factory);
    // Makes the TAILSCALE factory from a usable section; none clears it.
    void registerTailscaleConfig(const std::shared_ptr<QVTailscaleConfig>& config);
    bool tailscaleRegistered() const;
    std::shared_ptr<QVAdapterFactory> registeredTailscaleFactory() const;
    // A ready Tailscale factory serves "TAILSCALE" while registered; nullptr removes it.
    void setTailscaleFactory(std::shared_ptr<QVAdapterFactory> factory);

    // ---- Lookups ------------------------------------------------------------
    // The factory serving `name`; REJECT for a name nothing serves. The
    // referrer names who holds the reference, for the dangling-name report.
    std::shared_ptr<QVAdapterFactory> getFactoryOfPolicy(std::string_view name,
                                                         std::optional<std::string_view> referrer);
    std::shared_ptr<QVAdapterFactory> getFactoryOfPolicy(std::string_view name);
    // The same two lookups as the layers below see them (QVPolicyDirectory).
    std::shared_ptr<QVAdapterFactoryProtocol> policyFactoryNamed(
        std::string_view name, std::optional<std::string_view> referrer) override;
    std::shared_ptr<QVAdapterFactoryProtocol> selectedPolicyFactory() const override;
    // Whether some policy of the generation (built or not) has this server
    // host, ignoring case.
    bool isPolicyServerHost(std::string_view host) const override;
    // Sockets for downloads through a policy; none (a direct download) for an
    // empty name or DIRECT. An unknown name gives REJECT's sockets.
    SocketProvider socketProviderForDownloadPolicy(std::string_view name);

    // ---- Proxy providers ----------------------------------------------------
    // The provider's current policies, filtered and modified.
    Policies policiesForProxyProvider(const std::shared_ptr<QVProxyProvider>& provider);
    // A downloaded provider's cached policies (or, when the cache cannot be
    // read, those of its last download in memory); starts a refresh when due.
    Policies httpPoliciesForProxyProvider(const std::shared_ptr<QVProxyProvider>& provider);
    bool shouldRefreshProxyProvider(const std::shared_ptr<QVProxyProvider>& provider) const;
    Policies cachedPoliciesForProxyProvider(const std::shared_ptr<QVProxyProvider>& provider);
    // Writes atomically, creating the folder; an empty text writes nothing.
    void writeProxyProviderCacheContent(const std::string& content,
                                        const std::shared_ptr<QVProxyProvider>& provider);
    std::string cachePathForProxyProvider(const std::shared_ptr<QVProxyProvider>& provider) const;
    Policies filteredPolicies(const Policies& policies,
                              const std::shared_ptr<QVProxyProvider>& provider) const;
    QVProviderPayloadResult _convertProxyProviderPayload(
        const std::string& payload, const std::shared_ptr<QVProxyProvider>& provider) const;
    void _refreshProxyProviderAsync(const std::shared_ptr<QVProxyProvider>& provider,
                                    uint64_t generation);
    void _scheduleProxyProviderReapplyForGeneration(uint64_t generation);
    // The providers' cache folder (tests point it elsewhere).
    std::string proxyProviderCachePath() const;
    void setProxyProviderCachePath(std::string path);
    // The policies a provider yielded in this generation.
    Policies proxyProviderPolicies(std::string_view providerName) const;

    // ---- State read and set by the engine and the application ---------------
    Policies oriPolicies() const;
    PolicyGroups oriPolicyGroups() const;
    // These three live in QVEngineState, where the layers below read them.
    uint64_t outboundMode() const { return QVEngineState::shared().outboundMode(); }
    void setOutboundMode(uint64_t mode) { QVEngineState::shared().setOutboundMode(mode); }
    int64_t blockQUIC() const { return QVEngineState::shared().blockQUIC(); }
    void setBlockQUIC(int64_t value) { QVEngineState::shared().setBlockQUIC(value); }
    bool udpUnsupportedPolicyFallsBackToDirect() const {
        return QVEngineState::shared().udpUnsupportedPolicyFallsBackToDirect();
    }
    void setUdpUnsupportedPolicyFallsBackToDirect(bool value) {
        QVEngineState::shared().setUdpUnsupportedPolicyFallsBackToDirect(value);
    }
    std::string globalUnderlyingProxy() const;
    void setGlobalUnderlyingProxy(std::string name);
    // Proxies (not derived chain copies) and groups other than select ones,
    // in registration order: what the global selection can be.
    Factories selectablePolicyFactories() const;
    void setSelectablePolicyFactories(Factories factories);
    // The global selection (the PROXY selection) that the built-in "PROXY"
    // follows and global mode uses; nullptr when nothing is selectable.
    std::shared_ptr<QVAdapterFactory> selectPolicyFactory() const;
    void setSelectPolicyFactory(std::shared_ptr<QVAdapterFactory> factory);
    // Select and random groups, in profile order after a reload.
    Factories selectablePolicyGroupFactories() const;
    void setSelectablePolicyGroupFactories(Factories factories);
    SelectionResolver selectionResolver() const;
    void setSelectionResolver(SelectionResolver resolver);
    std::function<void()> proxyProvidersDidRefresh() const;
    void setProxyProvidersDidRefresh(std::function<void()> callback);
    // "referrer\x1Fname" of every dangling reference reported in this generation.
    std::vector<std::string> danglingReferences() const;

    static int64_t logSectionOfClass() { return QVLogSectionPolicy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    using WeakFactorySet =
        std::set<std::weak_ptr<QVAdapterFactory>, std::owner_less<std::weak_ptr<QVAdapterFactory>>>;

    QVPolicyManager();
    void _cleanAllLocked();
    void noteDanglingReference(std::string_view name, std::optional<std::string_view> referrer);
    std::shared_ptr<QVAdapterFactory> registeredFactoryLocked(const std::string& key) const;
    std::shared_ptr<QVAdapterFactory> makeFactoryForPolicy(const QVPolicy& policy,
                                                           QVPolicyTransferOptions& options);
    std::shared_ptr<QVAdapterFactory> makeGroupFactory(const QVPolicyGroup& group,
                                                       const Factories& members,
                                                       const std::string& referrer);
    Factories providerMembersOfGroup(const QVPolicyGroup& group, const std::string& referrer);
    std::optional<int64_t> _initialSelectedIndexForGroup(const QVPolicyGroup& group,
                                                         const Factories& members);
    void registerGroupsInDependencyOrder(const PolicyGroups& groups);

    // Underlying-proxy chaining.
    void _resolveUnderlyingProxyFactories();
    Factories _membersOfGroup(const QVPolicyGroup& group, const Factories& members);
    void _applyGlobalUnderlyingProxy();
    bool _globalUnderlyingProxyConfigured() const;
    bool _globalFrontMayChainFactory(const std::shared_ptr<QVAdapterFactory>& factory) const;
    std::unordered_set<const QVAdapterFactory*> _factoriesReachableFrom(
        const std::shared_ptr<QVAdapterFactory>& factory) const;

    // The cache folder in the per-user temporary folder.
    void setDefaultProxyProviderCachePath();
    // The cache folder when it exists and only this user can change it
    // (made when `create`); empty otherwise.
    std::string usableProxyProviderCacheFolder(bool create) const;

    mutable std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<QVAdapterFactory>> policies_;
    std::vector<std::string> policyOrder_;  // keys in registration order
    std::unordered_map<std::string, Policies> proxyProviderPolicies_;
    std::string proxyProviderCachePath_;
    std::string proxyProviderCacheRoot_;  // the per-user folder holding it; empty when set
    // The last good download of each provider of the generation, by cache
    // path, with its time: what a reapply reads when the cache file cannot
    // be written or read, so a first download is used without a cache.
    struct DownloadedProviderText {
        std::string text;
        double downloadedAt = 0;
    };
    std::unordered_map<std::string, DownloadedProviderText> downloadedProviderTexts_;
    std::shared_ptr<QVAdapterFactory> tailscale_;
    std::shared_ptr<QVAdapterFactory> builtinProxy_;
    std::unordered_set<std::string> danglingReferences_;
    uint64_t proxyProviderGeneration_ = 0;
    uint64_t proxyProviderReapplyToken_ = 0;
    std::optional<std::map<std::string, std::string>> pendingGroupSelections_;
    // Policy key -> underlying-proxy text, in registration order.
    std::vector<std::pair<std::string, std::string>> pendingUnderlyingProxies_;
    bool bulkRegistering_ = false;
    bool registeringDerived_ = false;
    WeakFactorySet explicitUpstreamFactories_;
    WeakFactorySet globallyChainedFactories_;

    Policies oriPolicies_;
    std::unordered_set<std::string> policyServerHosts_;  // lower case, of oriPolicies_
    PolicyGroups oriPolicyGroups_;
    std::string globalUnderlyingProxy_;
    Factories selectablePolicyFactories_;
    std::shared_ptr<QVAdapterFactory> selectPolicyFactory_;
    Factories selectablePolicyGroupFactories_;
    SelectionResolver selectionResolver_;
    std::function<void()> proxyProvidersDidRefresh_;
};
