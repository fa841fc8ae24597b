#pragma once
// Base of every outbound policy. The policy registry makes one factory per
// proxy line, per policy group and per built-in name; for every proxied
// connection the tunnel asks the rule's factory for its outbound TCP leg (an
// adapter socket) and the UDP relay asks it for a UDP adapter.
//
// The base supplies what all protocols share: resolving the server name
// before a socket is made, attaching an underlying proxy (the upstream the
// server is reached through), refusing fail-closed the chains a protocol
// cannot carry, deciding whether UDP can be carried at all, and measuring the
// TCP connect latency of the server. A protocol overrides `getAdapterSocket`
// (and its UDP operations); a group overrides `applyFactory` and forwards the
// making operations to the member it resolves to.
//
// Terms: the applied factory is what `applyFactory` answers (the factory
// itself for a protocol, the chosen member for a group); the leaf is what
// repeated `applyFactory` reaches; the upstream is `underlyingProxyFactory`.
// No refusal anywhere falls back to a direct connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVAdapterFactoryNotifications.h"
#include "QVAdapterFactoryProtocol.h"
#include "QVLogManager.h"

class QVAdapterSocket;
class QVAdapterTestTunnel;
struct QVAdapterTestTunnelResult;
class QVBaseUDPAdapter;
class QVMuxFramer;
class QVPolicyTransferOptions;
class QVUDPAdapterFactoryDelegate;

using QVAdapterSocketCompletion = std::function<void(std::shared_ptr<QVAdapterSocket>)>;
using QVUDPAdapterCompletion = std::function<void(std::shared_ptr<QVBaseUDPAdapter>)>;

class QVAdapterFactory : public QVLogProtocol,
                         public QVAdapterFactoryProtocol,
                         public std::enable_shared_from_this<QVAdapterFactory> {
public:
    QVAdapterFactory();
    QVAdapterFactory(const QVAdapterFactory&) = delete;
    QVAdapterFactory& operator=(const QVAdapterFactory&) = delete;
    ~QVAdapterFactory() override;

    // ---- Configuration, set by the constructor and the registry before the
    // factory is handed out, read-only afterwards ------------------------
    std::string name;  // policy or group name; may be empty
    int64_t serverPort = 0;
    bool udpRelayDisabled = false;       // UDP relaying switched off for the policy
    bool usesConnectionPool = false;     // sockets are streams of pooled connections
    bool proxyChainingSupported = true;  // sockets may ride on an upstream
    // The protocol builds its own transport and takes the upstream itself.
    bool chainsOwnTransport = false;
    bool udpChainingSupported = false;       // UDP may ride on an upstream
    bool transportNeedsUpstreamUDP = false;  // the transport itself is datagram-based
    bool udpRelayNeedsUpstreamUDP = false;   // the UDP relay needs the upstream's UDP
    // When the egress interface is missing, sockets may leave through another.
    bool allowOtherInterface = false;
    // The TLS client fingerprint the options asked for and this protocol refused.
    std::string refusedFingerprint;
    // Probe URL the latency-testing groups use for this member when non-empty.
    std::string latencyTestURL;
    // Pool identity of the configuration; empty: `connectionPoolGeneration`.
    std::string connectionPoolConfigDigest;
    // Interface sockets of this policy must leave through; empty: any.
    std::string egressInterfaceName;

    // Unique per factory instance, never 0.
    uint64_t connectionPoolGeneration() const { return connectionPoolGeneration_; }

    // The server host; replaced by its address after the first successful
    // resolution, so readers on other queues see the old or the new text.
    std::string serverHost() const;
    void setServerHost(std::string host);

    // Last TCP connect latency to the server in seconds; -1 when not
    // measured or failed.
    double ping() const;
    void setPing(double ping);

    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory() const;
    virtual void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory);

    // ---- Making and configuring -----------------------------------------
    // Every protocol constructor calls it last: notes whether the policy is
    // reached through an upstream or a relay and whether it waits for the
    // global underlying proxy, then runs `afterInit`.
    void afterInitWithTransferOptions(const QVPolicyTransferOptions& options);
    // Starts the latency probe (unless deferred) and re-runs it on every
    // change of the system network type.
    void afterInit();
    // Runs the deferred first probe; the registry calls it once the global
    // underlying proxy is applied.
    void resumeDeferredPing();

    // ---- End-to-end check -------------------------------------------------
    // A new HTTPS probe (one GET) through this policy, not started; null when
    // the text is no URL. Time-out in seconds (0 or less: 10).
    std::shared_ptr<QVAdapterTestTunnel> testTunnelWithHTTPSURL(
        const std::string& url, double timeout,
        std::function<void(const QVAdapterTestTunnelResult&)> completion);
    // The same, started.
    std::shared_ptr<QVAdapterTestTunnel> startTestTunnelWithHTTPSURL(
        const std::string& url, double timeout,
        std::function<void(const QVAdapterTestTunnelResult&)> completion);

    // ---- Overridable operations -----------------------------------------
    virtual bool udpAvailable();
    // Base: a new DIRECT adapter socket named "DIRECT".
    virtual std::shared_ptr<QVAdapterSocket> getAdapterSocket();
    // Resolves the server name when needed, then hands `getAdapterSocket` to
    // the completion (on the caller's thread when nothing is resolved).
    virtual void getAdapterSocketAsync(QVAdapterSocketCompletion completion);
    virtual std::string endpointName();
    virtual std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter();
    // A new UDP adapter whose transport travels through `upstream`; null for
    // protocols whose UDP cannot ride an upstream.
    virtual std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    // Gates on UDP availability, resolves the server name, then hands
    // `getUDPAdapter` (or null) to the completion.
    virtual void getUDPAdapterAsync(QVUDPAdapterCompletion completion);
    virtual std::shared_ptr<QVAdapterFactory> applyFactory();
    virtual std::shared_ptr<QVAdapterFactory> applyFactoryForSessionHost(const std::string& host);
    virtual bool effectiveUDPAvailable();
    // Attaches the upstream to a freshly made socket, or refuses the chain
    // with an inert fail socket.
    virtual std::shared_ptr<QVAdapterSocket> prepareAdapterSocket(
        std::shared_ptr<QVAdapterSocket> socket);
    virtual bool effectiveProxyChainingSupported();
    virtual bool effectiveConnectionChainingSupported();
    virtual void prepareForSessionHost(const std::string& host);
    virtual std::vector<std::shared_ptr<QVAdapterFactory>> memberFactoriesForWalk();
    virtual std::shared_ptr<QVAdapterFactory> relayEntryMemberForWalk();
    virtual std::shared_ptr<QVAdapterFactory> relayMemberForWalk();
    // With `usesConnectionPool`, a new socket is wrapped into a multiplexed
    // adapter socket (the engine's own framing here; VLESS and VMess pick
    // theirs) whose connection the pool can share; otherwise, and for a
    // socket already wrapped, it is returned as it is.
    virtual std::shared_ptr<QVAdapterSocket> wrapMuxAdapterIfNeeded(
        std::shared_ptr<QVAdapterSocket> socket);

    // ---- What the rule engine and the resolver see -----------------------
    const std::string& policyName() const override { return name; }
    std::shared_ptr<QVAdapterFactoryProtocol> appliedPolicyFactory() override {
        return applyFactory();
    }
    // DIRECT and the REJECT family override these.
    bool isDirectPolicy() const override { return false; }
    bool isRejectPolicy() const override { return false; }
    bool relaysUDP() override;
    // A QVPolicyTCPSocket at chain depth 1.
    std::shared_ptr<QVTCPSocketProtocol> newPolicyTCPSocket() override;
    // A QVPolicyUDPSocket.
    std::shared_ptr<QVUDPSocketProtocol> newPolicyUDPSocket(
        std::weak_ptr<QVUDPSocketDelegate> delegate, qv::dispatch::QueuePtr delegateQueue,
        int64_t routeChange) override;
    // The factory behind a policy handed out by the registry or the rule
    // engine; null for none (or a handle that is no adapter factory).
    static std::shared_ptr<QVAdapterFactory> fromPolicy(
        const std::shared_ptr<QVAdapterFactoryProtocol>& policy) {
        return std::dynamic_pointer_cast<QVAdapterFactory>(policy);
    }

    // ---- Helpers for protocols ------------------------------------------
    // Protocols whose transport is not a plain TCP stream call it first in
    // `getAdapterSocket`: null when they may proceed, else an inert fail
    // socket named after the factory.
    std::shared_ptr<QVAdapterSocket> adapterSocketRefusingUnsupportedChain();
    // Whether UDP of this factory can be carried through its upstream.
    bool _udpRidesUpstream();
    // The route signature of the upstream; nothing without one.
    std::optional<std::string> upstreamRouteSignature();

    static int64_t logSectionOfClass() { return QVLogSectionPolicy; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    // The wrapping of `wrapMuxAdapterIfNeeded` with the given framing (none:
    // the engine's own).
    std::shared_ptr<QVAdapterSocket> wrapMuxAdapter(std::shared_ptr<QVAdapterSocket> socket,
                                                    std::shared_ptr<QVMuxFramer> framer);
    // For groups: the member's socket passed through the member's own
    // `prepareAdapterSocket`, so the member keeps its own upstream.
    static std::shared_ptr<QVAdapterSocket> preparedSocketOf(
        const std::shared_ptr<QVAdapterFactory>& member);
    static void preparedSocketOfAsync(const std::shared_ptr<QVAdapterFactory>& member,
                                      QVAdapterSocketCompletion completion);
    // Posts QVFactoryPrimaryAdapterChange for this group.
    void postPrimaryAdapterChange(const char* type, const std::shared_ptr<QVAdapterFactory>& from,
                                  const std::shared_ptr<QVAdapterFactory>& to);
    // Probes the server's TCP connect latency into `ping`.
    void _pingService();
    // The applied factory when it is another factory than this one.
    std::shared_ptr<QVAdapterFactory> appliedOther();
    // Resolves the server name when it is a name and there is no upstream,
    // then runs `next` (also when resolution failed).
    void resolveServerThen(std::function<void()> next);

private:
    const uint64_t connectionPoolGeneration_;
    mutable std::mutex mutex_;  // guards serverHost_ and upstream_
    std::string serverHost_;
    std::shared_ptr<QVAdapterFactory> upstream_;
    std::atomic<double> ping_{-1.0};
    std::atomic<bool> declaresUnderlyingProxy_{false};
    std::atomic<bool> initialPingDeferred_{false};
    std::atomic<qv::NotificationCenter::Token> networkObserver_{0};
};
