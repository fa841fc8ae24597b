#pragma once
// What the engine knows at run time and the layers below it act on: the
// switches the run manager applies from the profile, the policy registry's
// switches and lookups, and the stamping of sessions with the network
// identity. The engine writes the switches here and installs the lookups
// (its policy registry and its system network manager implement the
// interfaces below); rules, the resolver, adapters, protocols and the relay
// read them here, so none of them reaches up into an engine manager.
//
// Each switch has one home: the engine's own accessors read and write the
// values kept here. The engine also names, before main runs, where each
// lookup comes from, so that the first lookup makes the engine's manager as
// it always did; without an engine in the program a lookup answers no
// factory, no policy server, nothing stamped. Thread-safe: lookups come from
// any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "QVAdapterFactoryProtocol.h"

class QVConnectSession;

// The policy registry as the layers below the engine see it.
class QVPolicyDirectory {
public:
    // The factory serving `name`; the registry's answer for a name nothing
    // serves (REJECT, reported once per generation under `referrer`).
    virtual std::shared_ptr<QVAdapterFactoryProtocol> policyFactoryNamed(
        std::string_view name, std::optional<std::string_view> referrer) = 0;
    // The global selection ("PROXY", global mode); null when nothing is selectable.
    virtual std::shared_ptr<QVAdapterFactoryProtocol> selectedPolicyFactory() const = 0;
    // Whether some policy of the generation has this server host, ignoring case.
    virtual bool isPolicyServerHost(std::string_view host) const = 0;

protected:
    ~QVPolicyDirectory() = default;
};

// Fills a session's network fields (type, Wi-Fi SSID and BSSID, router)
// from the current network identity, leaving those already set.
class QVSessionStamper {
public:
    virtual void populateSession(QVConnectSession* session) const = 0;

protected:
    ~QVSessionStamper() = default;
};

class QVEngineState {
public:
    static QVEngineState& shared();

    // ---- The run manager's switches ------------------------------------------
    // (Whether TUN mode is on is an engine fact of the socket layer:
    // QVEngineFacts::tunActive.)
    // "show-error-page-for-reject": REJECT answers HTTP-proxy clients with a page.
    bool showErrorPageForReject() const { return showErrorPageForReject_.load(); }
    void setShowErrorPageForReject(bool show) { showErrorPageForReject_ = show; }
    // Existing connections close when a policy group switches its member.
    bool interruptExistConnections() const { return interruptExistConnections_.load(); }
    void setInterruptExistConnections(bool on) { interruptExistConnections_ = on; }
    // New connections race the first resolved addresses.
    bool optimisticDNS() const { return optimisticDNS_.load(); }
    void setOptimisticDNS(bool on) { optimisticDNS_ = on; }
    // URL, header and body rewrites and mocks act; while off their managers
    // select no line and count no hit. Kept inverted so that the default is on.
    bool rewriteEnabled() const { return !rewriteDisabled_.load(); }
    void setRewriteEnabled(bool on) { rewriteDisabled_ = !on; }
    // The active configuration generation stamped on new connections; 0: none.
    uint64_t activeGeneration() const { return activeGeneration_.load(); }
    void setActiveGeneration(uint64_t generation) { activeGeneration_ = generation; }

    // ---- The policy registry's switches --------------------------------------
    // Outbound mode: 0 rule, 1 direct, 2 global.
    uint64_t outboundMode() const { return outboundMode_.load(); }
    void setOutboundMode(uint64_t mode) { outboundMode_ = mode; }
    int64_t blockQUIC() const { return blockQUIC_.load(); }
    void setBlockQUIC(int64_t value) { blockQUIC_ = value; }
    bool udpUnsupportedPolicyFallsBackToDirect() const { return udpFallsBackToDirect_.load(); }
    void setUdpUnsupportedPolicyFallsBackToDirect(bool value) { udpFallsBackToDirect_ = value; }

    // ---- Lookups the engine installs -----------------------------------------
    // Each must live as long as it stays installed; the previous one is
    // returned, so that a test can put it back.
    QVPolicyDirectory* installPolicyDirectory(QVPolicyDirectory* directory) {
        return policies_.exchange(directory);
    }
    const QVSessionStamper* installSessionStamper(const QVSessionStamper* stamper) {
        return stamper_.exchange(stamper);
    }
    // Where a lookup goes while nothing is installed: makes (once) and
    // answers the engine's manager, which installs itself as it is made.
    using PolicyDirectorySource = QVPolicyDirectory* (*)();
    using SessionStamperSource = const QVSessionStamper* (*)();
    void setPolicyDirectorySource(PolicyDirectorySource source) { policySource_.store(source); }
    void setSessionStamperSource(SessionStamperSource source) { stamperSource_.store(source); }

    std::shared_ptr<QVAdapterFactoryProtocol> getFactoryOfPolicy(
        std::string_view name, std::optional<std::string_view> referrer = std::nullopt) const;
    std::shared_ptr<QVAdapterFactoryProtocol> selectPolicyFactory() const;
    bool isPolicyServerHost(std::string_view host) const;
    void populateSession(QVConnectSession* session) const;

private:
    QVEngineState() = default;
    QVPolicyDirectory* policyDirectory() const;
    const QVSessionStamper* sessionStamper() const;

    std::atomic<bool> showErrorPageForReject_{false};
    std::atomic<bool> interruptExistConnections_{false};
    std::atomic<bool> optimisticDNS_{false};
    std::atomic<bool> rewriteDisabled_{false};
    std::atomic<uint64_t> activeGeneration_{0};
    std::atomic<uint64_t> outboundMode_{0};
    std::atomic<int64_t> blockQUIC_{0};
    std::atomic<bool> udpFallsBackToDirect_{false};
    std::atomic<QVPolicyDirectory*> policies_{nullptr};
    std::atomic<const QVSessionStamper*> stamper_{nullptr};
    std::atomic<PolicyDirectorySource> policySource_{nullptr};
    std::atomic<SessionStamperSource> stamperSource_{nullptr};
};
